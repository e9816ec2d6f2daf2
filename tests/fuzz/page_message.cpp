// Page messages as the web process hands them over (the body's JSON text and whether the main frame
// sent it), in bursts, through the host's real intake on the doubles with no backend behind it.
// Every message that reaches the request id test gets exactly one reply carrying its id (or, with
// an id that is not valid, one reply without one); every other message gets none. Folder dialogs
// are cancelled once the burst is in.
#include "base/HostLog.h"
#include "host/QuarnHost.h"
#include "tests/doubles/FakePlatform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

const std::string kToken = "fuzz-token-0";

bool isValidId(const Json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() >= 8 && text.size() <= 64
        && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-")
        == std::string::npos;
}

// The key a message's reply is counted under: its id, "" for one answered without an id, none for
// a message that must go unanswered.
std::optional<std::string> replyKey(const std::string& bodyText, bool mainFrame)
{
    if (!mainFrame)
        return std::nullopt;
    Json body = Json::parse(bodyText, nullptr, false);
    if (!body.is_object() || body.size() != 2)
        return std::nullopt;
    auto token = body.find("token");
    if (token == body.end() || *token != kToken)
        return std::nullopt;
    auto request = body.find("request");
    if (request == body.end() || !request->is_object())
        return std::nullopt;
    auto id = request->find("id");
    if (id == request->end() || !isValidId(*id))
        return std::string();
    return id->get<std::string>();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    markMainThread();
    // The log is written as the host writes it, into a file of its own that is removed at the end.
    static char path[] = "/tmp/vellora-fuzz-log.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0)
        ::close(fd);
    gLogPath = path;
    std::atexit([] { ::unlink(path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    auto queue = std::make_shared<FakeMainQueue>();
    FakeDesktop desktop;
    FakeWebView web;
    auto host = QuarnHost::create(queue, &desktop);
    host->web = &web;
    host->token = kToken;

    std::map<std::string, int> expected;
    for (int count = 0; count < 64 && in.remaining_bytes() > 0; ++count) {
        uint8_t shape = in.ConsumeIntegral<uint8_t>();
        bool mainFrame = (shape & 1) == 0;
        std::string text = in.ConsumeRandomLengthString(2048);
        // Most messages carry the right token around the fuzzed request, so that the tests after
        // the token are reached too.
        if (shape & 2)
            text = "{\"token\":\"" + kToken + "\",\"request\":" + text + "}";
        if (auto key = replyKey(text, mainFrame))
            ++expected[*key];
        host->didReceiveScriptMessage(text, mainFrame);
        if (shape & 4)
            queue->drain();
    }

    // Let every forwarded request come back, then cancel the dialogs (each may be followed by more).
    for (;;) {
        if (!queue->runUntil([&] { return host->pendingCount == 0; }))
            std::abort();
        queue->drain();
        if (desktop.folderRequests.empty())
            break;
        auto requests = std::move(desktop.folderRequests);
        desktop.folderRequests.clear();
        for (auto& request : requests)
            request.done(std::nullopt);
    }

    std::map<std::string, int> answered;
    for (const auto& script : web.scripts) {
        const std::string prefix = "receiveBridge(";
        if (script.rfind(prefix, 0) != 0 || script.back() != ')')
            std::abort();
        Json reply = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1), nullptr, false);
        if (!reply.is_object() || !reply.contains("ok"))
            std::abort();
        auto id = reply.find("request_id");
        ++answered[id == reply.end() ? std::string() : id->get<std::string>()];
    }
    if (answered != expected) {
        for (const auto& [key, n] : expected)
            std::fprintf(stderr, "expected %d repl%s for \"%s\"\n", n, n == 1 ? "y" : "ies", key.c_str());
        for (const auto& [key, n] : answered)
            std::fprintf(stderr, "answered %d time%s for \"%s\"\n", n, n == 1 ? "" : "s", key.c_str());
        std::abort();
    }

    host.reset();
    queue->drain();
    return 0;
}
