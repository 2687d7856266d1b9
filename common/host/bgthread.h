// BackgroundThread: the engine's housekeeping thread. It watches the engine
// key, the source directory and the shared directory, marks the cached
// objects of changed files dirty, hands over between an old and a new
// process of the same module, notices an updated application data file and
// re-reads the table lists when the database layer asks for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/gstr.h"
#include "platform/dirwatch.h"
#include "platform/namedevent.h"
#include "platform/registry.h"
#include "platform/waitable.h"

class GGlobal;
class GThread;

// One object per engine generation, made and started by
// GGlobal::GetBackgroundThread. Other threads only set flags and signal the
// wake event; everything else runs on the thread itself.
class BackgroundThread {
 public:
  explicit BackgroundThread(GGlobal* engine);
  ~BackgroundThread();
  // The name of the hand-over event of the module: its name and a hash of
  // the registry file's path, so that only a newer process of the same
  // installation takes the application over.
  static std::string HandOverEventName(const GStr& module);
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // Starts the thread and returns once its thread context is alive and its
  // watches are in place.
  void Start();
  // Sets the exit flag, wakes the thread and waits for its end.
  void Stop();
  // Sets the exit flag and wakes the thread, without waiting.
  void RequestExit();
  // Wakes the thread for a pass.
  void Wake();
  // Wakes the thread when the request log holds bytes to write out and no
  // wake since the thread last began a pass has told it so already;
  // whether it woke the thread.
  bool WakeForRequestLog();
  // Asks the next pass to re-read the table lists of every database context.
  void RequestTableReinit();
  // Request objects count themselves in and out.
  void EnterRequest();
  void LeaveRequest();
  // Milliseconds since the current pass began, 0 while idle.
  int64_t GetRunTime() const;
  // Whether the thread's context exists and is alive.
  bool IsRunning() const;
  // Whether the thread has not collected for 300 s past its due time; a
  // stuck thread's trace is kept and renamed after its thread id.
  bool IsStuck();
  // Whether the thread has ended (its object can then be freed).
  bool HasEnded() const { return ended_.load(); }
  // Whether the caller is the thread itself.
  bool IsCallingThread() const;
  // Whether the thread holds a restart for its next pass (asked for by
  // GGlobal::RequestRestart, the engine's restart flag or a newer process
  // of the module).
  bool IsRestartPending() const { return restart_pending_.load(); }
  // The thread's engine context (null before it started).
  GThread* GetContext() const { return context_.load(); }

  // Request threads write the request log through the engine's writer:
  // with offset -1 text is appended and its file offset returned, else the
  // bytes at offset are replaced; -1 when the file cannot be opened.
  int64_t WriteRequestLog(const GStr& text, int64_t offset);
  // Writes and closes the request log file, then writes the finished
  // statistics minutes.
  void CloseLogfiles();
  // Writes the finished statistics minutes (rrdstats.h).
  void FlushRRD();
  // Asks the next pass to restart the engine.
  void RequestRestart();

  // The thread's niceness once it has started.
  int GetNiceness() const { return niceness_.load(); }
  // The seconds of the next collection (tests move the engine time past it).
  int64_t GetNextGC() const { return next_gc_.load(); }

  // Seconds a file must rest after its last write before it is reloaded.
  static constexpr int64_t kSettleSeconds = 4;

 private:
  // Where a directory watch stands.
  struct Watch {
    std::string path;
    bool recursive = false;
    const char* label = "";  // "source" or "shared"
    std::unique_ptr<platform::DirectoryWatch> watch;
    platform::UniqueWaitable event;
    std::vector<platform::DirectoryChange> changes;
    bool overflow = false;
    bool failed = false;  // the watch ended with an error
    uint32_t index = platform::kWaitFailed;  // in the wait set; none: kWaitFailed
  };

  void ThreadProc();
  void InitMonitoring();
  // Takes the module's hand-over event; at the start a holder found (an
  // older process of the module) is told to exit.
  void TakeExitEvent(bool first);
  // The thread runs as the engine's "run as" account when there is one.
  void Impersonate();
  void Run();
  // One pass for the wait result reason.
  void Process(uint32_t reason);
  void ReloadChangedFiles();
  void ProcessSharedFiles();
  // Opens the watch; a failure is logged once and the watch stays closed.
  void OpenWatch(Watch* watch);
  // Takes the records of a completed read into the pending list.
  void TakeChanges(Watch* watch, std::vector<std::string>* pending, bool source);
  // Marks dirty every cached object that has a file of its own.
  void DirtyFileObjects();
  // Deletes the week-old regular files of the shared directory, unless it
  // overlaps the source or log directory.
  void PurgeSharedDirectory();
  void ArmRegistry();
  // After a pass: closes the log files when no request is active and the
  // wait timed out or the hour is over, else writes the buffered bytes.
  void WriteOrCloseLogfiles(uint32_t reason);
  // Whether this object is still the engine's current background thread.
  bool IsCurrent() const;

  GGlobal* engine_;
  std::thread thread_;
  std::atomic<GThread*> context_{nullptr};
  std::atomic<bool> ended_{false};
  std::atomic<long> thread_id_{0};
  std::atomic<int> niceness_{0};
  std::atomic<bool> exit_{false};
  std::atomic<bool> restart_pending_{false};
  std::atomic<bool> table_reinit_{false};
  std::atomic<bool> log_wake_sent_{false};  // WakeForRequestLog woke the thread since its last pass began
  std::atomic<int64_t> run_start_{0};
  std::atomic<int64_t> next_gc_;
  int64_t next_hour_ = 0;  // when the request log is closed next
  std::mutex lock_;  // guards active_requests_
  int32_t active_requests_ = 0;

  platform::UniqueWaitable wake_event_;
  platform::UniqueWaitable registry_event_;
  platform::HKEY settings_key_ = nullptr;
  std::unique_ptr<platform::RegChangeNotification> notification_;
  uint64_t registry_input_ = 0;
  // The hand-over event: its name (empty: none), the named event once this
  // process holds it, the event of the wait set it signals, and the process
  // id of the last process that signalled it.
  std::string exit_name_;
  std::unique_ptr<platform::NamedEvent> exit_named_;
  platform::UniqueWaitable exit_event_;
  uint64_t exit_input_ = 0;
  std::atomic<int> newer_process_{0};
  // When the engine's restart flag was last looked at (clock_ms).
  int64_t restart_checked_ms_ = 0;
  Watch source_;
  Watch shared_;
  // The changed files waiting for a pass: paths below the directory, "/"
  // in front (a name may hold any byte but "/" and NUL, line breaks too).
  std::vector<std::string> changed_source_;
  std::vector<std::string> changed_shared_;
  GStr datafile_;
  int64_t datafile_time_ = 0;
};
