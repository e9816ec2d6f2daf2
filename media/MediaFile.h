// A read handle of a media file, and the open that refuses symbolic links.
#pragma once

#include "base/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Owns one descriptor, closed by close() or when the file goes. close() runs on the main thread only
// while no read of the file is pending.
class MediaFile {
public:
    explicit MediaFile(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

    void close() { m_fd.reset(); }
    bool isOpen() const { return static_cast<bool>(m_fd); }
    // Reads up to count bytes at offset: fewer near the end of the file, none at or past it.
    // None on an I/O error (or when the file is closed).
    std::optional<std::vector<uint8_t>> readAt(uint64_t offset, uint64_t count) const;

private:
    UniqueFd m_fd;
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
