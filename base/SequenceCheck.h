// The check that state a serial queue owns is touched only there, as assertMain() does for the main
// thread.
#pragma once

#include "base/TaskQueue.h"

// Aborts with "VelloraHost: <text>" unless called from `queue`'s worker.
void assertOn(const SerialQueue& queue, const char* text);
