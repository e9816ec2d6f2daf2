// A read handle of a media file, and the open that refuses symbolic links.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Owns one descriptor. Closed at most once: close() marks it closed, and destruction closes it only
// if it is still open. close() runs on the main thread only while no read of the file is pending.
class MediaFile {
public:
    explicit MediaFile(int fd)
        : m_fd(fd)
    {
    }
    ~MediaFile() { close(); }
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    void close();
    bool isOpen() const { return m_fd >= 0; }
    // Reads up to count bytes at offset: fewer near the end of the file, none at or past it.
    // None on an I/O error (or when the file is closed).
    std::optional<std::vector<uint8_t>> readAt(uint64_t offset, uint64_t count) const;

private:
    int m_fd { -1 };
};

// How openMediaFile reached the file; tests force the fallback.
enum class MediaOpenMode { Automatic, NoFollowFallback };

// Opens a canonical path for reading without following a symbolic link in any of its components
// (openat2 with RESOLVE_NO_SYMLINKS where the kernel has it; otherwise a walk from "/" that opens
// each folder with O_NOFOLLOW),
// and only when the opened item is a regular file with the device and inode the caller just tested.
// A link or another file swapped in after the tests therefore cannot lead anywhere else.
std::shared_ptr<MediaFile> openMediaFile(
    const std::string& canonicalPath, dev_t device, ino_t inode, MediaOpenMode mode = MediaOpenMode::Automatic);
