// The page is the only content the web view may show; every load of it gets the bridge token.
#include "base/HostLog.h"
#include "host/QuarnHost.h"

bool QuarnHost::decidePolicyForNavigationAction(const std::string& url, NavigationTarget target)
{
    bool mainRule = allowedURL && url == *allowedURL;
    bool subRule = url == "about:blank";
    bool allowed = false;
    switch (target) {
    case NavigationTarget::MainFrame:
        allowed = mainRule;
        break;
    case NavigationTarget::Subframe:
        allowed = subRule;
        break;
    case NavigationTarget::UnknownFrame:
        // Without the frame kind, only a URL that both rules accept may load.
        allowed = mainRule && subRule;
        break;
    case NavigationTarget::NoFrame:
        allowed = false;
        break;
    }
    if (!allowed)
        hostLog("refused navigation");
    return allowed;
}

void QuarnHost::createWebView() { hostLog("refused: window.open or new window"); }

void QuarnHost::didFinishNavigation()
{
    std::string json;
    try {
        json = Json::array({ token ? Json(*token) : Json() }).dump();
    } catch (const Json::exception&) {
        json.clear();
    }
    if (!token || json.empty()) {
        hostLog("token encoding failed");
        return;
    }
    if (web)
        web->evaluateScript("startProduction(" + json + "[0])");
}
