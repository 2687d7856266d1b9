// The busy wait of still-executing ODBC calls.
#include "common/db/busywait.h"

#include <thread>

#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/db/dbenv.h"
#include "common/db/dbstmt.h"
#include "common/db/reqparam.h"
#include "platform/clock.h"
#include "platform/perfcounter.h"
#include "platform/winerror.h"

namespace {

// Default of the "db_max_busywait" setting, the call age up to which Wait spins instead of
// sleeping.
constexpr long kDefaultMaxBusyWaitMs = 15;
constexpr double kSpinStepMs = 0.1;
constexpr double kClientCheckAfterMs = 500;

// Sleeps by the age of the call: above each age the next sleep.
struct SleepStep {
  double above_ms;
  int sleep_ms;
};
// Ordered from the greatest age down, because NextSleep takes the first row that matches. The
// comparison is strict: a call 1500 ms old gets 200 ms, and one of exactly 1000 ms still gets 20.
constexpr SleepStep kSleepSteps[] = {{10000, 500}, {1000, 200}, {100, 20}, {20, 1}};

class SystemClock : public GDBWaitClock {
 public:
  double NowMs() override { return SystemNowMs(); }
  void Sleep(int milliseconds) override {
    if (milliseconds <= 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
  }
};

}  // namespace

GDBWaitClock& GDBWaitClock::System() {
  static SystemClock clock;
  return clock;
}

double GDBWaitClock::SystemNowMs() {
  // Milliseconds per count of the performance counter; 0 without one.
  static const double ms_per_tick = platform::QueryPerformanceFrequency() > 0
                                        ? 1000.0 / static_cast<double>(platform::QueryPerformanceFrequency())
                                        : 0;
  // Without a performance counter the platform's millisecond clock stands in, so the 0.1 ms spin
  // steps are only as fine as that clock.
  if (ms_per_tick <= 0) return static_cast<double>(platform::clock_ms());
  return static_cast<double>(platform::QueryPerformanceCounter()) * ms_per_tick;
}

GDBBusyWait::GDBBusyWait(GDBStmt* statement, GDBWaitClock& clock) : GDBBusyWait(statement, clock, clock.NowMs()) {}

GDBBusyWait::GDBBusyWait(GDBStmt* statement, GDBWaitClock& clock, double start_ms)
    : statement_(statement), clock_(clock), request_(nullptr), start_(start_ms) {
  // A thread without a state leaves request_ null; such a wait still spins and sleeps but never
  // checks for a client.
  GThreadState* thread = GThreadState::Current(false);
  request_ = thread ? thread->GetRequestLink() : nullptr;
}

int GDBBusyWait::NextSleep(double elapsed_ms, int sleep_ms) {
  for (const SleepStep& step : kSleepSteps) {
    if (elapsed_ms > step.above_ms) return step.sleep_ms;
  }
  // At 20 ms or younger no row matches and the sleep stays as it was, at first 0, which only
  // yields.
  return sleep_ms;
}

// Needs a non-null request_, which Wait tests before it calls this.
bool GDBBusyWait::RequestActive() const {
  if (request_->IsAborted()) return false;
  if (request_->GetOutputError() == platform::ERROR_CANCELLED) return false;
  if (!request_->IsConnected() && !request_->HasNoClient()) return false;
  return request_->IsClientConnected(false);
}

void GDBBusyWait::Wait() {
  // Most calls never wait: the setting is read by the first step.
  if (!max_busywait_read_) {
    max_busywait_ = RequestNumber(request_, "db_max_busywait", kDefaultMaxBusyWaitMs);
    max_busywait_read_ = true;
  }
  const double elapsed = ElapsedMs();
  if (elapsed < static_cast<double>(max_busywait_)) {
    const double until = clock_.NowMs() + kSpinStepMs;
    while (clock_.NowMs() < until) {
    }
    return;
  }
  // Cancelling does not end the wait: this step still sleeps and returns, and the caller's next
  // attempt meets the outcome.
  if (elapsed > kClientCheckAfterMs && request_ && !RequestActive()) {
    if (GTracer* tracer = DBTracer()) tracer->PrintLine("Request is no longer active - cancelling statement");
    statement_->Cancel();
  }
  // The sleep is the one the previous step chose, so each change takes effect a step late: a step
  // at 101 ms may still sleep 1 ms and then sets 20 for the next.
  clock_.Sleep(sleep_ms_);
  sleep_ms_ = NextSleep(elapsed, sleep_ms_);
}
