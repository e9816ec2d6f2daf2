// One request for a quarnmedia URL, as the web engine (or the loopback media server) presents it.
// All calls are made on the main thread. After didFinish() or didFailWithError(), or once the
// engine has stopped the request, nothing more may be sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The URL scheme the host serves local media under.
inline constexpr const char* kMediaScheme = "quarnmedia";

class SchemeTask {
public:
    virtual ~SchemeTask() = default;

    // The request URL as an absolute string.
    virtual std::string url() const = 0;
    // A request header looked up under exactly `name`; none when absent.
    virtual std::optional<std::string> header(const std::string& name) const = 0;

    // Sends the response head (version HTTP/1.1) with exactly these headers.
    virtual void didReceiveResponse(int status, const HeaderList& headers) = 0;
    virtual void didReceiveData(std::vector<uint8_t> bytes) = 0;
    // Runs `ready` on the main thread once the body data handed over so far has been taken up, so
    // that a request holds at most a chunk or two however slowly its reader drains it. The default
    // takes data up at once and runs `ready` before returning. A task that is stopped meanwhile may
    // drop `ready` without running it.
    virtual void whenDataConsumed(std::function<void()> ready) { ready(); }
    virtual void didFinish() = 0;
    virtual void didFailWithError(const std::string& domain, int code) = 0;
};

// What receives the scheme's requests (the host's media handler). Main thread.
class SchemeHandler {
public:
    virtual ~SchemeHandler() = default;
    virtual void startURLSchemeTask(const std::shared_ptr<SchemeTask>& task) = 0;
    // The engine has stopped the request: nothing more may be sent to it.
    virtual void stopURLSchemeTask(const SchemeTask* task) = 0;
};
