// Reading the backend's reply lines: the bytes a pipe gives in reads of any size, cut into lines,
// and each line judged as the one JSON value the host takes as a reply. No I/O here.
#pragma once

#include "backend/BackendChannel.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Collects what the backend wrote and hands it back one line at a time. What follows the last line
// feed is kept for the next exchange (a reply split over reads, or one that came after its
// deadline).
class ReplyLineReader {
public:
    enum class Next {
        Line, // `line` holds the next line, without its line feed
        More, // no complete line yet: read more
        TooLong, // the line already holds more than `limit` bytes: the channel cannot go on
    };
    Next next(std::string& line, size_t limit);

    // Room for `count` more bytes at the end; commit(n) keeps the first n of them.
    char* reserve(size_t count);
    void commit(size_t count);
    void append(std::string_view bytes);

    // Forgets everything held (the channel broke).
    void clear();
    // True when a whole line is held, so next() gives it without reading.
    bool holdsLine() const;
    // Bytes of a line started but not ended.
    size_t held() const { return m_buffer.size() - m_start; }

private:
    std::string m_buffer;
    size_t m_start { 0 }; // where the unread line begins
    size_t m_searched { 0 }; // bytes from m_start known to hold no line feed
    size_t m_reserved { 0 };
};

// Replies nested deeper than this are refused as malformed: serialising such a value again would
// recurse once per level and could exhaust the worker's stack.
inline constexpr size_t kMaxReplyDepth = 512;

// The reply a line carries, parsed once: one JSON object or array, or the channel error that refuses
// the line, "backend malformed reply" (it is not one JSON object or array, or nests deeper than
// kMaxReplyDepth). The parser takes only valid UTF-8, so a parsed reply can always be written again.
ExchangeResult parseReply(const std::string& line);

// The value as compact JSON text; none when it holds text that is not UTF-8.
std::optional<std::string> compactDump(const nlohmann::json& value);
