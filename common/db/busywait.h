// GDBBusyWait: the wait between two attempts of an ODBC call that is still
// executing. For the first "db_max_busywait" milliseconds (15 by default)
// it spins in steps of 0.1 ms; after that it sleeps 0, 1, 20, 200 and
// finally 500 ms as the call grows older, and after 500 ms it cancels the
// statement once the request's client has gone.
#pragma once

class GDBStmt;
class GRequestLink;

// The clock and sleep of the busy wait; tests put their own in.
class GDBWaitClock {
 public:
  virtual ~GDBWaitClock() = default;
  // Milliseconds of a monotonic clock.
  virtual double NowMs() = 0;
  // Gives the processor up for milliseconds (0: yields once).
  virtual void Sleep(int milliseconds) = 0;
  // The clock of the performance counter.
  static GDBWaitClock& System();
  // System()'s NowMs without the virtual call, for the reads every
  // statement call makes.
  static double SystemNowMs();
};

class GDBBusyWait {
 public:
  // Starts the wait for the statement's call, under the calling thread's
  // request.
  explicit GDBBusyWait(GDBStmt* statement, GDBWaitClock& clock = GDBWaitClock::System());
  // The same for a call that started at start_ms of the clock (its first
  // attempt already made).
  GDBBusyWait(GDBStmt* statement, GDBWaitClock& clock, double start_ms);

  // One step between two attempts.
  void Wait();
  // Milliseconds since the start.
  double ElapsedMs() { return clock_.NowMs() - start_; }
  // The sleep before the next step, after a step at elapsed milliseconds.
  static int NextSleep(double elapsed_ms, int sleep_ms);

 private:
  // Whether the request is still there to take the statement's answer.
  bool RequestActive() const;

  GDBStmt* statement_;
  GDBWaitClock& clock_;
  GRequestLink* request_;
  long max_busywait_ = 0;
  bool max_busywait_read_ = false;
  int sleep_ms_ = 0;
  double start_;
};
