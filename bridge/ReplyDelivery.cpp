// Every answer to the page goes through here: tracked completions are recorded in the request
// ledger so a repeated id never runs twice, repeats that arrived meanwhile are replayed, and each
// reply is handed to the page's receiveBridge. Main thread only.
#include "host/QuarnHost.h"

namespace {

// Older engines reject raw U+2028 and U+2029 inside a script's string literals; escaping them
// keeps the JSON text a valid script expression everywhere without changing its value.
std::string escapeLineSeparators(std::string text)
{
    static const std::string kLineSeparator = "\xE2\x80\xA8";
    static const std::string kParagraphSeparator = "\xE2\x80\xA9";
    if (text.find("\xE2\x80") == std::string::npos)
        return text;
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, kLineSeparator) == 0) {
            escaped += "\\u2028";
            i += 3;
        } else if (text.compare(i, 3, kParagraphSeparator) == 0) {
            escaped += "\\u2029";
            i += 3;
        } else {
            escaped += text[i++];
        }
    }
    return escaped;
}

} // namespace

void QuarnHost::_completeRequest(const std::optional<std::string>& requestId, bool tracked, Json reply)
{
    assertMain("complete on main only");
    uint64_t waiting = 0;
    if (tracked && requestId)
        waiting = ledger.recordDone(*requestId, reply);

    _deliverObject(reply);
    if (!waiting)
        return;
    Json repeat = std::move(reply);
    repeat["duplicate"] = true;
    for (uint64_t i = 0; i < waiting; ++i)
        _deliverObject(repeat);
}

void QuarnHost::_deliverObject(const Json& object)
{
    assertMain("deliver on main only");
    std::string text;
    try {
        // The strict handler throws on a string that is not valid UTF-8; such a reply is dropped.
        text = object.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return;
    }
    if (!web)
        return;
    web->evaluateScript("receiveBridge(" + escapeLineSeparators(std::move(text)) + ")");
}
