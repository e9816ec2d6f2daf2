// The host's granted folders: canonical paths that must still name the very folders granted.
#include "base/Paths.h"
#include "grants/GrantReply.h"
#include "host/QuarnHost.h"

#include <unistd.h>

std::optional<std::string> QuarnHost::_realpath(const std::optional<std::string>& path) { return canonicalPath(path); }

std::optional<std::string> QuarnHost::_grantedFolder(
    const std::optional<std::string>& granted, const std::optional<FolderIdentity>& identity)
{
    auto canonical = _realpath(granted);
    // Resolving again on each use catches a folder moved away or a link now leading elsewhere; the
    // identity catches another folder put at the same path. A grant recorded without an identity
    // is never valid.
    if (!canonical || !identity || folderIdentity(canonical) != identity)
        return std::nullopt;
    return canonical;
}

void QuarnHost::_recordGrant(const std::string& output, const std::optional<FolderIdentity>& outputIdentity,
    const std::optional<std::string>& run, const std::optional<FolderIdentity>& runIdentity)
{
    grantedOutput = output;
    grantedOutputIdentity = outputIdentity;
    grantedRun = run;
    grantedRunIdentity = runIdentity;
}

void QuarnHost::_grantOutputAndRecord(const std::string& output, BackendCompletion done)
{
    auto runSent = _realpath(runRoot);
    // Identities are taken before sending, so what gets recorded describes the folders as they
    // were offered; one replaced while the backend decides fails the later check in
    // _grantedFolder.
    auto outputIdentity = folderIdentity(output);
    auto runIdentity = folderIdentity(runSent);
    std::weak_ptr<QuarnHost> weakHost = weak_from_this();
    _hostGrantOutput(output, runSent,
        [weakHost, output, runSent, outputIdentity, runIdentity, done = std::move(done)](
            std::optional<Json> reply, std::optional<std::string> error) {
            auto host = weakHost.lock();
            if (!host)
                return;
            // Recorded before done runs, so the callback already sees the new grant. On a refusal
            // the previous grant stays in force.
            if (!error && grantAccepted(reply))
                host->_recordGrant(output, outputIdentity, runSent, runIdentity);
            done(std::move(reply), std::move(error));
        });
}

bool QuarnHost::_isUsableOutput(const std::optional<std::string>& path)
{
    if (!path)
        return false;
    return isDirectoryPath(path) && ::access(path->c_str(), W_OK) == 0;
}
