// The folder chooser and the grants sent to the backend. The backend never picks folders itself:
// the user picks one in the desktop's folder dialog, the host judges it on its canonical path, and
// only then tells the backend which folders it may use.
#include "base/Paths.h"
#include "grants/GrantReply.h"

#include "base/HostLog.h"
#include "host/QuarnHost.h"

namespace {

constexpr const char* kChooseOutput = "choose_output";
constexpr const char* kAcceptLabel = "Choose";
constexpr const char* kOutputMessage = "Choose the folder for proxies and dailies.";
constexpr const char* kRunMessage = "Choose a saved run folder to resume or retry.";
constexpr const char* kCancelledText = "Folder choice cancelled";
constexpr const char* kOutputRefusedText = "That folder cannot be used. Choose an existing, writable folder.";
constexpr const char* kRunRefusedText = "That folder cannot be used. Choose a saved run folder inside the run root.";

Json refusal(const std::string& error, const std::string& rid)
{
    return Json { { "ok", false }, { "error", error }, { "request_id", rid } };
}

} // namespace

// A reply can be present and still refuse: only "ok" decides, and its type is checked before its
// value is read, so get never meets a type it cannot convert.
bool grantAccepted(const std::optional<Json>& reply)
{
    if (!reply || !reply->is_object())
        return false;
    auto ok = reply->find("ok");
    if (ok == reply->end())
        return false;
    if (ok->is_boolean())
        return ok->get<bool>();
    // Any non-zero number accepts: 1 and 0.5 pass, 0 and 0.0 refuse.
    if (ok->is_number())
        return ok->get<double>() != 0.0;
    // Strings, null, arrays and objects are refusals.
    return false;
}

std::string grantFailureReason(
    const std::optional<Json>& reply, const std::optional<std::string>& error, const std::string& fallback)
{
    // The error text wins even when a reply came as well; pageAnswer ranks them the other way and
    // prefers a reply object.
    if (error)
        return *error;
    if (reply && reply->is_object()) {
        auto member = reply->find("error");
        // A null "error" counts as absent, so the fallback is used. The replace handler keeps dump
        // from throwing on invalid UTF-8.
        if (member != reply->end() && !member->is_null())
            return member->is_string() ? member->get<std::string>()
                                       : member->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return fallback;
}

Json pageAnswer(const std::optional<Json>& reply, const std::optional<std::string>& error, const std::string& rid)
{
    Json answer;
    if (reply && reply->is_object())
        answer = *reply;
    else
        answer = Json { { "ok", false }, { "error", error.value_or("no reply") } };
    answer.erase("open_path");
    // Set last, so an id the backend put in its reply is overwritten and the page gets back the id
    // it asked with.
    answer["request_id"] = rid;
    return answer;
}

// Trailing slashes are skipped first: for "/a/b//" end drops from 6 to 4, the slash before "b" is
// found at 2, and the result is "b". Both "/" and "//" stop at end 1 and give "/"; an empty path
// gives an empty string.
std::string lastPathComponent(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    if (end == 1 && path[0] == '/')
        return "/";
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

void QuarnHost::_chooseFolderFor(const std::string& action, const std::string& rid, bool tracked)
{
    assertMain("choose on main only");
    chooserOpen = true;
    // Each dialog gets its own number, captured below: if dialog 1 answers after dialog 2 opened,
    // 1 no longer matches chooserTicket and the answer is dropped. A second answer from the same
    // dialog is caught by chooserOpen instead.
    uint64_t ticket = ++chooserTicket;

    // The callback holds only a weak reference, so a pending dialog does not keep the host alive,
    // and an answer that comes after the host is gone does nothing.
    std::weak_ptr<QuarnHost> weakHost = weak_from_this();
    auto done = [weakHost, action, rid, tracked, ticket](std::optional<std::string> path) {
        auto host = weakHost.lock();
        if (!host)
            return;
        // Only the open dialog may answer, once: a second or late answer from an earlier dialog would
        // otherwise close the chooser under the dialog that is showing and answer for it.
        if (!host->chooserOpen || host->chooserTicket != ticket) {
            hostLog("folder dialog answer dropped: that dialog is no longer the open one");
            return;
        }
        host->_chooserResult(action, path, rid, tracked);
    };
    const char* message = action == kChooseOutput ? kOutputMessage : kRunMessage;
    desktop->chooseFolder(window, message, kAcceptLabel, std::move(done));
}

void QuarnHost::_chooserResult(
    const std::string& action, const std::optional<std::string>& path, const std::string& rid, bool tracked)
{
    assertMain("chooser result on main only");
    // Cleared before any of the exits below, so a cancel, a refusal and a grant still in progress
    // all leave the chooser closed.
    chooserOpen = false;

    if (!path) {
        _completeRequest(rid, tracked, refusal(kCancelledText, rid));
        return;
    }

    bool isOutput = action == kChooseOutput;
    auto canonical = _realpath(path);
    bool usable = false;
    if (isOutput)
        usable = _isUsableOutput(canonical);
    else {
        // The run root must itself still be a valid grant: with none recorded, or the folder
        // replaced, canonicalRun is empty and every run choice is refused. The root itself passes,
        // since pathIsInside accepts equality.
        auto canonicalRun = _grantedFolder(grantedRun, grantedRunIdentity);
        usable = canonical && isDirectoryPath(canonical) && pathIsInside(canonical, canonicalRun);
    }

    if (!usable) {
        hostLog(action + " refused: folder is not an existing writable folder in the allowed root (name "
            + lastPathComponent(*path) + ")");
        _completeRequest(rid, tracked, refusal(isOutput ? kOutputRefusedText : kRunRefusedText, rid));
        return;
    }

    std::weak_ptr<QuarnHost> weakHost = weak_from_this();
    if (!isOutput) {
        _hostChooseRun(
            canonical, [weakHost, rid, tracked](std::optional<Json> reply, std::optional<std::string> error) {
                if (auto host = weakHost.lock())
                    host->_completeRequest(rid, tracked, pageAnswer(reply, error, rid));
            });
        return;
    }

    std::string output = *canonical;
    _grantOutputAndRecord(
        output, [weakHost, output, rid, tracked](std::optional<Json> reply, std::optional<std::string> error) {
            auto host = weakHost.lock();
            if (!host)
                return;
            // By now _grantOutputAndRecord has recorded an accepted grant for this launch; here
            // the folder is also saved for the next start. A refusal saves nothing.
            if (!error && grantAccepted(reply)) {
                host->_rememberOutput(output);
                hostLog("output folder granted (name " + lastPathComponent(output) + ")");
            } else
                hostLog("output grant refused by backend: " + grantFailureReason(reply, error, "unknown"));
            host->_completeRequest(rid, tracked, pageAnswer(reply, error, rid));
        });
}

// A missing folder is sent as an empty string, so both payload members are present in each
// request.
void QuarnHost::_hostGrantOutput(
    const std::optional<std::string>& output, const std::optional<std::string>& run, BackendCompletion completion)
{
    Json request { { "kind", "grant" },
        { "payload", { { "output_dir", output.value_or("") }, { "run_root", run.value_or("") } } } };
    _ioSend(request, std::move(completion));
}

// Unlike an output grant, this records nothing in the host: the granted folders stay as they were.
void QuarnHost::_hostChooseRun(const std::optional<std::string>& run, BackendCompletion completion)
{
    Json request { { "kind", "choose_run" }, { "payload", { { "run_dir", run.value_or("") } } } };
    _ioSend(request, std::move(completion));
}
