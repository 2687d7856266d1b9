// The "com" table: creating, attaching and inspecting automation objects,
// loading type libraries and making GUIDs (called as com::name).
#pragma once

#include "common/page/zenfuncs.h"

extern const FuncTableRow kComFunctions[];
