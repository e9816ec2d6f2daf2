// Media URLs as the web view hands them over: splitting never reads outside the text, every part
// comes from where its delimiter says, and a URL the handler takes names its media id and nothing
// else (no path, query or fragment can ride along).
#include "media/QuarnMediaSchemeHandler.h"

#include <cstdlib>
#include <string>

namespace {

bool isIdShape(const std::string& text)
{
    if (text.size() != 25 || text[0] != 'p')
        return false;
    return text.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string url(reinterpret_cast<const char*>(data), size);
    MediaURLParts parts = splitMediaURL(url);

    if (mediaIdShapeOK(url) != isIdShape(url))
        std::abort();

    std::string rest = url;
    if (parts.scheme) {
        if (url.compare(0, parts.scheme->size() + 1, *parts.scheme + ":") != 0)
            std::abort();
        rest = url.substr(parts.scheme->size() + 1);
    }
    if (parts.fragment && url.find('#') == std::string::npos)
        std::abort();
    if (parts.query && (url.find('?') == std::string::npos || parts.query->find('#') != std::string::npos))
        std::abort();
    if (parts.path.find_first_of("?#") != std::string::npos)
        std::abort();
    if (parts.host && rest.compare(0, 2, "//") != 0)
        std::abort();

    bool taken = parts.scheme == std::string(kMediaScheme) && parts.path.empty() && !parts.query && !parts.fragment
        && parts.host && mediaIdShapeOK(*parts.host);
    if (taken) {
        // Everything after "quarnmedia://" is the authority: no "/", "?" or "#" anywhere in it.
        std::string authority = url.substr(std::string(kMediaScheme).size() + 3);
        if (authority.find_first_of("/?#") != std::string::npos || authority.find(*parts.host) == std::string::npos)
            std::abort();
    }
    return 0;
}
