// Page messages in: every message posted to the "quarn" handler is tested in a fixed order and is
// then ignored, refused, answered from the request ledger, handed to the folder chooser, or
// forwarded to the backend as a renderer request. Main thread only.
#include "base/HostLog.h"
#include "host/QuarnHost.h"

#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kPendingLimit = 32;
constexpr size_t kMinRequestIdLength = 8;
constexpr size_t kMaxRequestIdLength = 64;

constexpr const char* kInvalidIdError = "request id missing or invalid; not executed";
constexpr const char* kPayloadMissingError = "request payload missing";
constexpr const char* kPayloadNotAllowedError = "Payload not allowed";
constexpr const char* kChooserOpenError = "A folder dialog is already open";
constexpr const char* kQueueFullError = "request queue full";

// A request nested deeper than this cannot fit the channel's 8192-byte request line (every level
// adds at least two bytes), and serialising it recursively could exhaust the main thread's stack.
constexpr size_t kMaxForwardDepth = 4096;
constexpr const char* kRequestTooLargeError = "request too large";

bool isRequestIdCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

Json failure(const std::string& error, const std::string& requestId)
{
    return Json { { "ok", false }, { "error", error }, { "request_id", requestId } };
}

// The backend's answer to a forwarded request, on the main thread.
void rendererCompleted(
    QuarnHost& host, const std::string& rid, bool tracked, std::optional<Json> reply, std::optional<std::string> error)
{
    if (host.pendingCount > 0)
        --host.pendingCount;
    if (host.closing)
        return;

    if (error || !reply || !reply->is_object()) {
        host._completeRequest(rid, tracked, failure(error ? *error : std::string("no reply"), rid));
        return;
    }

    Json answer = std::move(*reply);
    if (auto openMember = answer.find("open_path"); openMember != answer.end()) {
        Json openPath = std::move(*openMember);
        answer.erase("open_path");
        if (openPath.is_string()) {
            if (auto refusal = host._openValidated(openPath.get<std::string>()))
                answer = Json { { "ok", false }, { "error", *refusal } };
        }
    }
    answer["request_id"] = rid;
    host._completeRequest(rid, tracked, std::move(answer));
}

// True when the value nests deeper than `limit` arrays and objects; walks without recursion.
bool nestsDeeperThan(const Json& value, size_t limit)
{
    std::vector<std::pair<const Json*, size_t>> stack { { &value, 1 } };
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured())
            continue;
        if (depth > limit)
            return true;
        for (const auto& child : *node)
            stack.emplace_back(&child, depth + 1);
    }
    return false;
}

} // namespace

bool QuarnHost::_isValidRequestId(const Json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < kMinRequestIdLength || text.size() > kMaxRequestIdLength)
        return false;
    for (char c : text) {
        if (!isRequestIdCharacter(c))
            return false;
    }
    return true;
}

namespace {

// The request object of a message that comes from the main frame, has the envelope's shape and
// carries the token; none otherwise.
std::optional<Json> admittedRequest(const QuarnHost& host, const std::string& bodyJson, bool fromMainFrame)
{
    if (!fromMainFrame) {
        hostLog("refused: bridge message from a non-main frame");
        return std::nullopt;
    }
    // Text that is not JSON counts as a body that is not an object.
    Json body = Json::parse(bodyJson, nullptr, false);
    if (!body.is_object() || body.size() != 2)
        return std::nullopt;
    auto tokenMember = body.find("token");
    if (!host.token || tokenMember == body.end() || !tokenMember->is_string()
        || tokenMember->get_ref<const std::string&>() != *host.token) {
        hostLog("refused: bridge token mismatch");
        return std::nullopt;
    }
    auto requestMember = body.find("request");
    if (requestMember == body.end() || !requestMember->is_object())
        return std::nullopt;
    return std::move(*requestMember);
}

// A tracked id the ledger knows: a pending one gains a waiter, a done one gets its reply again.
bool answeredFromLedger(QuarnHost& host, const std::string& rid)
{
    const LedgerEntry* entry = host.ledger.find(rid);
    if (!entry)
        return false;
    if (entry->state == LedgerEntry::State::Pending) {
        host.ledger.addWaiting(rid);
        return true;
    }
    Json repeat = entry->reply;
    repeat["duplicate"] = true;
    host._deliverObject(repeat);
    return true;
}

void forwardToBackend(QuarnHost& host, const std::string& rid, bool tracked, Json request)
{
    if (host.pendingCount >= kPendingLimit) {
        host._deliverObject(failure(kQueueFullError, rid));
        return;
    }
    ++host.pendingCount;
    if (tracked)
        host.ledger.recordPending(rid);

    std::weak_ptr<QuarnHost> weakHost = host.weak_from_this();
    BackendCompletion completion
        = [weakHost, rid, tracked](std::optional<Json> reply, std::optional<std::string> error) {
              auto strong = weakHost.lock();
              if (!strong)
                  return;
              rendererCompleted(*strong, rid, tracked, std::move(reply), std::move(error));
          };
    if (nestsDeeperThan(request, kMaxForwardDepth)) {
        // Answered as the channel answers any oversized request, and like it never from inside this call.
        host.mainQueue->post([completion] { completion(std::nullopt, std::string(kRequestTooLargeError)); });
        return;
    }
    Json envelope { { "kind", "renderer" }, { "request", std::move(request) } };
    host._ioSend(envelope, std::move(completion));
}

} // namespace

void QuarnHost::didReceiveScriptMessage(const std::string& bodyJson, bool fromMainFrame)
{
    assertMain("expected main thread");
    if (closing)
        return;
    std::optional<Json> request = admittedRequest(*this, bodyJson, fromMainFrame);
    if (!request)
        return;

    Json idValue;
    if (auto idMember = request->find("id"); idMember != request->end()) {
        idValue = std::move(*idMember);
        request->erase(idMember);
    }
    if (!_isValidRequestId(idValue)) {
        _deliverObject(Json { { "ok", false }, { "error", kInvalidIdError } });
        return;
    }
    std::string rid = idValue.get<std::string>();

    std::string action;
    if (auto actionMember = request->find("action"); actionMember != request->end() && actionMember->is_string())
        action = actionMember->get<std::string>();
    auto payloadMember = request->find("payload");
    if (payloadMember == request->end() || !payloadMember->is_object()) {
        _deliverObject(failure(kPayloadMissingError, rid));
        return;
    }

    bool tracked = action != "state";
    if (tracked && answeredFromLedger(*this, rid))
        return;

    if (action == "choose_output" || action == "choose_run") {
        if (!payloadMember->empty()) {
            _completeRequest(rid, false, failure(kPayloadNotAllowedError, rid));
            return;
        }
        if (chooserOpen) {
            _completeRequest(rid, false, failure(kChooserOpenError, rid));
            return;
        }
        if (tracked)
            ledger.recordPending(rid);
        _chooseFolderFor(action, rid, tracked);
        return;
    }
    forwardToBackend(*this, rid, tracked, std::move(*request));
}
