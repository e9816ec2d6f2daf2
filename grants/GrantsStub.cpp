// Placeholder until the folder grants land.
#include "host/QuarnHost.h"

// No dialog opens and nothing is sent; a BackendCompletion passed to these bodies is destroyed
// without being called.
void QuarnHost::_chooseFolderFor(const std::string&, const std::string&, bool) { }
void QuarnHost::_chooserResult(const std::string&, const std::optional<std::string>&, const std::string&, bool) { }
void QuarnHost::_hostGrantOutput(const std::optional<std::string>&, const std::optional<std::string>&, BackendCompletion) { }
void QuarnHost::_hostChooseRun(const std::optional<std::string>&, BackendCompletion) { }
// None is also the answer when no folder has been remembered.
std::optional<std::string> QuarnHost::_rememberedOutput() { return std::nullopt; }
void QuarnHost::_rememberOutput(const std::string&) { }
void QuarnHost::_grantRememberedAtStart() { }
