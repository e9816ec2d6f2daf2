// The application's version: the build's project version, the one its package and man page carry.
#pragma once

// "0.1.0"; set when the build is configured, so the about box never lags the package.
const char* appVersion();
