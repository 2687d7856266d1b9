// How long the smart-card monitor's tests let a stop take.
#pragma once

#include <chrono>

#include "service/scardmon.h"

namespace testing_support {

// A stop the monitor did not hear would sit out the readers' longest wait
// (ten minutes); one it heard ends far sooner than this, however busy the
// machine.
constexpr auto kStopBound = std::chrono::milliseconds(SCardMonitorTimes{}.wait_ms / 20);

}  // namespace testing_support
