// Moved to base/TaskQueue.h; kept only for bench/, which still names it here.
#pragma once

#include "base/TaskQueue.h"
