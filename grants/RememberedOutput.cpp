// The remembered output folder: "settings.json" in the data directory holds the last output folder
// the backend accepted, so that it is granted again at the next start without asking the user.
#include "grants/RememberedOutput.h"

#include "grants/GrantReply.h"

#include "base/FileText.h"
#include "base/HostLog.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"
#include "base/Utf8.h"
#include "host/QuarnHost.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kSettingsName = "settings.json";

std::string settingsPath(const std::string& dataDir) { return joinPath(dataDir, kSettingsName); }

// Replaces `path` by a file holding `text` in one step: a reader sees either the old file or the
// complete new one, never a half-written file, also after a crash or power loss.
bool replaceFileAtomically(const std::string& path, const std::string& text)
{
    std::string temp = path + ".XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd)
        return false;
    bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (!fd.close())
        written = false;
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    UniqueFd dir(::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
    return true;
}

} // namespace

std::optional<std::string> QuarnHost::_rememberedOutput()
{
    auto contents = readWholeFile(settingsPath(dataDir));
    if (!contents)
        return std::nullopt;
    return rememberedOutputIn(*contents);
}

std::optional<std::string> rememberedOutputIn(const std::string& settingsText)
{
    Json settings = Json::parse(settingsText, nullptr, false);
    if (settings.is_discarded() || !settings.is_object())
        return std::nullopt;
    auto member = settings.find("output_dir");
    if (member == settings.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

void QuarnHost::_rememberOutput(const std::string& path)
{
    if (auto text = settingsTextFor(path))
        replaceFileAtomically(settingsPath(dataDir), *text);
}

std::optional<std::string> settingsTextFor(const std::string& path)
{
    // A path that is not UTF-8 text cannot be written as JSON without changing it.
    if (!isValidUtf8(path))
        return std::nullopt;
    Json settings = Json::object();
    settings["output_dir"] = path;
    return settings.dump();
}

void QuarnHost::_grantRememberedAtStart()
{
    auto remembered = _rememberedOutput();
    auto canonical = _realpath(remembered);
    if (!canonical) {
        hostLog("no remembered output folder");
        return;
    }
    if (!_isUsableOutput(canonical)) {
        hostLog("remembered output folder not re-granted (missing or not writable)");
        return;
    }

    _grantOutputAndRecord(*canonical, [](std::optional<Json> reply, std::optional<std::string> error) {
        if (!error && grantAccepted(reply))
            hostLog("remembered output folder re-granted at start");
        else
            hostLog("remembered output not re-granted: " + grantFailureReason(reply, error, "refused"));
    });
}
