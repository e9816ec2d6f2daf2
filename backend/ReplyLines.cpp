/*
 * Cuts the bytes read from a pipe into lines and turns a finished line into a JSON reply or an
 * error. Bytes enter through reserve() and commit(), or through append(), and leave through
 * next(), which moves m_start past each line it hands out. m_searched counts from m_start, not
 * from the front of the buffer, so it stays right when reserve() drops the consumed front.
 * parseReply() touches none of this state.
 */
#include "backend/ReplyLines.h"

#include <cstring>

ReplyLineReader::Next ReplyLineReader::next(std::string& line, size_t limit)
{
    const char* unread = m_buffer.data() + m_start;
    size_t available = m_buffer.size() - m_start;
    const void* found = std::memchr(unread + m_searched, '\n', available - m_searched);
    if (!found) {
        // The next call scans only what is new: after 10 bytes without a line feed, 5 more cost a
        // scan of 5.
        m_searched = available;
        return available > limit ? Next::TooLong : Next::More;
    }
    size_t length = static_cast<size_t>(static_cast<const char*>(found) - unread);
    // A line of exactly `limit` bytes still passes. A longer one is left in the buffer, so next()
    // keeps refusing it until clear().
    if (length > limit)
        return Next::TooLong;
    line.assign(unread, length);
    m_start += length + 1;
    m_searched = 0;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    return Next::Line;
}

bool ReplyLineReader::holdsLine() const
{
    const char* unread = m_buffer.data() + m_start;
    size_t available = m_buffer.size() - m_start;
    return available > m_searched && std::memchr(unread + m_searched, '\n', available - m_searched);
}

char* ReplyLineReader::reserve(size_t count)
{
    // Lines already handed out are dropped before the buffer grows, so it holds at most one
    // partial line and the bytes of one read.
    if (m_start > 0) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    size_t before = m_buffer.size();
    m_buffer.resize(before + count);
    m_reserved = count;
    return m_buffer.data() + before;
}

void ReplyLineReader::commit(size_t count)
{
    if (count > m_reserved)
        count = m_reserved;
    // After reserve(4096), commit(100) cuts the 3996 unused bytes. Until then the filler counts as
    // content, so next() must not run between the two.
    m_buffer.resize(m_buffer.size() - (m_reserved - count));
    m_reserved = 0;
}

void ReplyLineReader::append(std::string_view bytes)
{
    char* room = reserve(bytes.size());
    if (!bytes.empty())
        std::memcpy(room, bytes.data(), bytes.size());
    commit(bytes.size());
}

void ReplyLineReader::clear()
{
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_start = 0;
    m_searched = 0;
    m_reserved = 0;
}

namespace {

// True when the nesting of arrays and objects in `text` stays within kMaxReplyDepth.
bool nestingWithinLimit(const std::string& text)
{
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside a string don't nest, and an escaped quote doesn't end it.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxReplyDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
}

} // namespace

std::optional<std::string> compactDump(const nlohmann::json& value)
{
    try {
        return value.dump();
    } catch (const std::exception&) {
        // dump() throws on text that is not UTF-8.
        return std::nullopt;
    }
}

ExchangeResult parseReply(const std::string& line)
{
    // Starting as discarded lets a line nested too deeply, which is never parsed, fail the same
    // check as bad JSON.
    nlohmann::json parsed(nlohmann::json::value_t::discarded);
    if (nestingWithinLimit(line))
        parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array()))
        return { std::nullopt, "backend malformed reply" };
    return { std::move(parsed), std::nullopt };
}
