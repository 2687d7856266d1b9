// PartCheckRun: marks a page run of the calling thread, so that the page
// parts and scopes a run reaches check themselves once per run.
#pragma once

#include <cstdint>

// Marks a page run of the calling thread for its lifetime, so that the
// parts of the walk check themselves once per run (CheckOnEntry) and the
// request reads what stays for a run once. Every run
// has a number of its own across threads; a nested run (an included page)
// gives the outer run's number back when it ends.
class PartCheckRun {
 public:
  PartCheckRun();
  ~PartCheckRun();
  PartCheckRun(const PartCheckRun&) = delete;
  PartCheckRun& operator=(const PartCheckRun&) = delete;

  // The calling thread's run number, 0 outside a run: what the request
  // reads once per run keys on it. (Asked on every part and lookup, so read
  // in place.)
  static uint64_t Current() { return Slot(); }

 private:
  static uint64_t& Slot() {
    static thread_local uint64_t run = 0;
    return run;
  }

  uint64_t outer_;
};
