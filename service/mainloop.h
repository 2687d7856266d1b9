// The service's main loop: one thread that tests the network connection,
// lets the sections rescan and send, and sleeps until the next section is
// due, in alertable slices of at most one second in which (and only in
// which) the service's completion routines run. It also closes the log
// file before long waits and after each full hour, and reports the memory
// load when it rises.
//
// What the loop asks of the system (clock, connectivity, the wait on the
// stop event, drives, memory, the log file) goes through LoopSystem, so
// that tests can drive it with their own clock.
#pragma once

#include <cstdint>
#include <functional>

#include "common/base/gstr.h"
#include "platform/netstate.h"
#include "platform/volumes.h"
#include "platform/waitable.h"
#include "service/config.h"

// The system as the main loop sees it.
class LoopSystem {
 public:
  virtual ~LoopSystem() = default;

  // The wall clock in milliseconds since 1970.
  virtual int64_t NowMs() = 0;

  // The connected-state query: true when connected; *flags receives the
  // connection flags either way.
  virtual bool GetConnectedState(uint32_t* flags) = 0;

  // Waits on the stop event for at most timeout_ms, alertable: kWaitObject0
  // when the event is set, kWaitTimeout, or kWaitIoCompletion when
  // completion routines ran.
  virtual uint32_t WaitSlice(uint32_t timeout_ms) = 0;

  // Checks the removable drives after a slice that timed out: true when a
  // drive appeared or went and volume sections were started or stopped.
  virtual bool DrivesChanged() = 0;

  // The memory load in percent; false when it cannot be read.
  virtual bool GetMemoryLoad(uint32_t* percent) = 0;

  // Logs the memory status and the process list.
  virtual void LogMemoryStatus() = 0;

  // Closes the log file; the next line opens it again.
  virtual void CloseLogFile() = 0;
};

// The real system: the wall clock, the connectivity test (kept between the
// kernel's network change notifications), alertable waits on the given stop
// event (which must outlive it), the removable volumes of the mount table
// (platform/volumes), the memory status from /proc (read at most once a
// second) and the service log.
class SystemLoop : public LoopSystem {
 public:
  // A drive that is not ready is tried again at most this often.
  static constexpr int kMostDriveRetries = 300;

  // The drive mask starts empty and every retry counter at 0, so the first
  // drive check treats every present drive as new.
  explicit SystemLoop(platform::Waitable* stop_event) : stop_event_(stop_event) {}

  int64_t NowMs() override;
  bool GetConnectedState(uint32_t* flags) override;
  uint32_t WaitSlice(uint32_t timeout_ms) override;
  bool DrivesChanged() override;
  bool GetMemoryLoad(uint32_t* percent) override;
  void LogMemoryStatus() override;
  void CloseLogFile() override;

  // Compares a drive mask (bit 0 = A:) with the stored one: logs each drive
  // that appeared with its label and starts its volume sections, logs each
  // that went and stops the sections on it. A drive that is not ready (D:
  // and later) is left out of the stored mask, so the next check tries it
  // again, up to kMostDriveRetries times. True when a drive was detected
  // or removed.
  bool detect_drives(uint32_t mask);

  // The stored drive mask.
  uint32_t drive_mask() const { return drive_mask_; }

 private:
  static constexpr int kDriveLetters = 26;
  // The memory figures are read at most this often; between readings the
  // last load is given.
  static constexpr int64_t kMemoryReadIntervalMs = 1000;

  platform::Waitable* stop_event_;
  platform::ConnectivityWatch connectivity_;
  uint32_t memory_load_ = 0;
  int64_t memory_read_ms_ = 0;  // when memory_load_ was read (elapsed-time clock); 0: never
  platform::VolumeTable volumes_;
  uint32_t drive_mask_ = 0;
  int drive_retries_[kDriveLetters] = {};
  GStr drive_roots_[kDriveLetters];  // the root each present drive had when it was checked
};

// The loop's state and its passes.
class MainLoop {
 public:
  // The longest and shortest waits, the wait while offline, and the memory
  // report levels.
  static constexpr uint32_t kShortestWaitMs = 300;
  static constexpr uint32_t kLongestWaitMs = 600000;
  static constexpr uint32_t kOfflineWaitMs = 60000;
  static constexpr uint32_t kSliceMs = 1000;
  static constexpr int64_t kIdleDueSeconds = 600;
  static constexpr uint32_t kLogCloseWaitMs = 5000;
  static constexpr uint32_t kMemoryReportStart = 95;
  static constexpr uint32_t kMemoryCalmLoad = 80;

  // system must outlive the loop. Online at start.
  explicit MainLoop(LoopSystem* system) : system_(system) {}

  // Runs passes until the stop event is seen (the pass that sees it is
  // completed). A simple error raised by a section ends it. started, when
  // given, runs once after the first pass's scans and sends, before its
  // wait.
  void Run(const std::function<void()>& started = nullptr);

  // One pass: connectivity, poll_sections, the wait (none after a pass that
  // sent a file), the memory check.
  void RunPass();

  // The wait for a due time: 300 ms when due (seconds) is not later than
  // now_ms, otherwise the time left, raised to 300 ms and cut to 600 s;
  // 60 s while offline, whatever the due time.
  static uint32_t WaitTime(int64_t due, int64_t now_ms, bool online);

  bool online() const { return online_; }
  bool running() const { return continue_; }
  uint32_t memory_report_level() const { return memory_report_level_; }

 private:
  // A pass's first half: connectivity and poll_sections; true when it sent
  // a file.
  bool Poll();
  // A pass's second half: the wait and the memory check.
  void Finish(bool sent);
  void CheckConnectivity();
  // Waits until the next section is due, the stop event is set or a drive
  // changed; after a pass that sent a file (sent), only one slice of no
  // time.
  void Wait(bool sent);
  // Waits in slices until the deadline (whole seconds), the stop event, a
  // completion routine or a drive change; returns the last wait result and
  // the reason the wait ended.
  uint32_t WaitUntil(int64_t deadline, uint32_t wait_ms, GStr* reason);
  void CheckMemory();
  // The start of the local hour after now (seconds since 1970).
  static int64_t NextHour(int64_t now);

  LoopSystem* system_;
  bool online_ = true;
  bool continue_ = true;
  int64_t log_hour_mark_ = 0;
  uint32_t memory_report_level_ = kMemoryReportStart;
};

// A section's effective priority at now (seconds): its priority, less the
// time to its next process time divided by its wait-lowers-priority (whole
// seconds, truncating signed division), when both are set; else its
// priority.
int effective_priority(const Section& section, int64_t now);

// A section's connections count as idle when its next due time is at least
// this far ahead (seconds).
inline constexpr int64_t kIdleConnectionSeconds = 300;

// Closes the section's idle connections at now (seconds): when the earlier
// of its next process time (when set) and its next scan time is
// kIdleConnectionSeconds or more away, the WinHTTP connection and session
// and the FTP source connection; the FTP connection also when it is lost.
void close_idle_connections(Section& section, int64_t now);

// One pass over the active sections, with clock giving the time (seconds;
// read once at the start and again after each section's queue run):
// rescans the sections that are due (a scan interval of 0 means never
// again), then runs the queue of the sections with the best effective
// priority until one run returns true, and closes the idle connections of
// each section it walks. The best starts at 0 and only counts sections
// with an active queue entry that may send now (offline: only internal and
// "null" URLs that are no FTP source). The walk goes in list order, but
// starts after the section whose run ended the last pass that tried a
// file (wrapping round), so that sections of one priority take turns.
// True when the pass sent a file.
bool poll_sections(bool online, const std::function<int64_t()>& clock);

// The earliest next process time and next scan time (those set and not
// negative) of the active sections; offline, process times only of the
// sections that may send offline. 0 when none is set.
int64_t next_due_time(bool online);
