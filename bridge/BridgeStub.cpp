// Placeholder until the page bridge lands: messages are dropped.
#include "host/QuarnHost.h"

void QuarnHost::didReceiveScriptMessage(const std::string&, bool) { }
bool QuarnHost::_isValidRequestId(const Json&) { return false; }
void QuarnHost::_completeRequest(const std::optional<std::string>&, bool, Json) { }
void QuarnHost::_deliverObject(const Json&) { }
