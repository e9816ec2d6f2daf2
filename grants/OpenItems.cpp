// The backend may ask the host to show an item, but only items inside the folders granted in this
// launch are opened, so the backend can never make the host open arbitrary files.
#include "base/HostLog.h"
#include "base/Paths.h"
#include "host/QuarnHost.h"

std::optional<std::string> QuarnHost::_openValidated(const std::string& path)
{
    assertMain("open on main only");
    // Containment is only meaningful between canonical paths: a link or ".." inside a granted
    // folder may lead anywhere. A granted folder replaced since the grant grants nothing.
    auto item = _realpath(path);
    auto output = _grantedFolder(grantedOutput, grantedOutputIdentity);
    auto run = _grantedFolder(grantedRun, grantedRunIdentity);
    bool allowed = item && (pathIsInside(item, output) || pathIsInside(item, run));
    if (!allowed) {
        hostLog("open refused: item is outside the granted output and run folders");
        return std::string("Open refused: that item is outside the granted output and run folders.");
    }
    if (desktop)
        desktop->openPath(*item);
    hostLog("opened item inside the granted folders");
    return std::nullopt;
}
