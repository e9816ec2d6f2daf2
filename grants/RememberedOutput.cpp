// The remembered output folder: "settings.json" in the data directory holds the last output folder
// the backend accepted, so that it is granted again at the next start without asking the user.
#include "grants/RememberedOutput.h"

#include "grants/GrantReply.h"

#include "base/FileText.h"
#include "base/HostLog.h"
#include "base/Paths.h"
#include "base/Utf8.h"
#include "host/QuarnHost.h"

namespace {

constexpr const char* kSettingsName = "settings.json";

std::string settingsPath(const std::string& dataDir) { return joinPath(dataDir, kSettingsName); }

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
