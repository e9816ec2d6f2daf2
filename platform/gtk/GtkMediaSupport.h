// Small pieces shared by the two ways quarnmedia requests reach the handler on WebKitGTK: the custom
// scheme and the loopback media server.
#pragma once

#include "platform/SchemeTask.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

// The page's origin is "null": without these two, fetch() and XHR can neither use a media response
// nor read its range headers. Added on both paths; the handler's own header sets stay as they are.
// Works around the opaque origin of a page loaded from a string; would go if the page were served
// from the same origin as its media.
inline const HeaderList& gtkMediaCorsHeaders()
{
    static const HeaderList headers = {
        { "Access-Control-Allow-Origin", "*" },
        { "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length" },
    };
    return headers;
}

// The value of the Content-Length header among `headers`, when there is one.
inline std::optional<uint64_t> gtkMediaContentLength(const HeaderList& headers)
{
    for (auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0 && !value.empty())
            return std::strtoull(value.c_str(), nullptr, 10);
    }
    return std::nullopt;
}
