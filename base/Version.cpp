#include "base/Version.h"

#ifndef VELLORA_VERSION
#error "VELLORA_VERSION is given by the build (CMakeLists.txt)"
#endif

const char* appVersion() { return VELLORA_VERSION; }
