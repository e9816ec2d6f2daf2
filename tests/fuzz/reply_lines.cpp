// The backend's reply stream, cut into reads of arbitrary sizes: the lines handed out are the
// stream's lines in order whatever the cuts, a line longer than the limit stops the channel at
// that line, and a reply taken is the same JSON value as the line, which can always be written
// again compactly on one line.
#include "backend/ReplyLines.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const size_t limit = in.ConsumeIntegralInRange<size_t>(0, 512);

    ReplyLineReader reader;
    std::string stream; // everything fed so far
    std::vector<std::string> lines;
    bool tooLong = false;
    while (in.remaining_bytes() > 0 && !tooLong) {
        size_t cut = in.ConsumeIntegralInRange<size_t>(0, 96);
        std::string piece = in.ConsumeBytesAsString(cut);
        stream += piece;
        if (in.ConsumeBool())
            reader.append(piece);
        else {
            // The way the channel reads: room for more than the pipe gives.
            char* room = reader.reserve(piece.size() + 7);
            piece.copy(room, piece.size());
            reader.commit(piece.size());
        }
        for (;;) {
            std::string line;
            auto next = reader.next(line, limit);
            if (next == ReplyLineReader::Next::More)
                break;
            if (next == ReplyLineReader::Next::TooLong) {
                tooLong = true;
                break;
            }
            lines.push_back(line);
        }
    }

    // The same stream cut at its line feeds in one go.
    std::vector<std::string> expected;
    size_t from = 0;
    bool expectTooLong = false;
    for (;;) {
        size_t feed = stream.find('\n', from);
        size_t length = (feed == std::string::npos ? stream.size() : feed) - from;
        if (length > limit) {
            expectTooLong = true;
            break;
        }
        if (feed == std::string::npos) {
            if (!tooLong && reader.held() != length)
                std::abort();
            break;
        }
        expected.push_back(stream.substr(from, length));
        from = feed + 1;
    }
    if (tooLong != expectTooLong || lines != expected)
        std::abort();

    for (const auto& line : lines) {
        ExchangeResult reply = parseReply(line);
        if (!reply.reply) {
            if (!reply.error)
                std::abort();
            continue;
        }
        auto original = nlohmann::json::parse(line, nullptr, false);
        if (!(reply.reply->is_object() || reply.reply->is_array()) || *reply.reply != original)
            std::abort();
        // The page gets the reply as compact text: that must never fail for a reply the channel took.
        auto text = compactDump(*reply.reply);
        if (!text || text->find('\n') != std::string::npos)
            std::abort();
        auto again = parseReply(*text);
        if (!again.reply || *again.reply != original)
            std::abort();
    }
    return 0;
}
