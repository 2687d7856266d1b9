// GProfile: the timing and counting part of everything whose cost the engine
// reports (cached objects, the engine object, functions and procedures): how
// often output was generated and how often a client's copy was used instead,
// the elapsed, kernel, user and database-wait times of the generations, the
// fastest and slowest run and the bytes generated and sent.
// GProfileTimer: the stack object that measures one generation.
// Every run is counted and its elapsed time summed from the performance
// counter. A run reads no CPU times of its own (a system call each, which
// would cost more than most runs): its kernel and user times are its
// elapsed time in the shares of the clock that the thread's last request
// spent in kernel and user mode, from the request's own two readings.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GRequestLink;
class ZenItem;

class GProfile {
 public:
  GProfile() = default;
  GProfile(const GProfile&) = delete;
  GProfile& operator=(const GProfile&) = delete;

  // Every reader takes the lock (a torn pair would be a data race).
  // Run times in milliseconds: 0 when the engine has no counter frequency;
  // fastest, slowest and average are -0.000001 before the first run.
  double GetAverageRun() const;
  double GetFastestRun() const;
  double GetSlowestRun() const;
  // 0 also before the first run.
  double GetTotalTime() const;
  // Averages per run in milliseconds, 0 before the first run.
  double GetAverageKernel() const;
  double GetAverageUser() const;
  double GetAverageDBWait() const;
  // Hits over requests; -1 without requests.
  double GetCacheHitRatio() const;

  // Counts a client cache hit (a request answered without generating).
  void AddHit() { _hits.fetch_add(1, std::memory_order_relaxed); }
  uint32_t GetHits() const { return _hits.load(std::memory_order_relaxed); }
  uint32_t GetRuns() const;
  // Adds byte counts (the static-file server charges its files this way).
  void AddOutputBytes(uint32_t generated, uint32_t output);
  uint32_t GetGeneratedBytes() const { return _generated.load(std::memory_order_relaxed); }
  uint32_t GetOutputBytes() const { return _output.load(std::memory_order_relaxed); }

  // Replaces the last detailed profiling text.
  void SetText(const GStr& text);

  // Writes the profile to request: a text block with text set, else the
  // cells of one table row; cache_columns adds the hit columns.
  void DisplayText(GRequestLink* request, bool text, bool cache_columns) const;
  // Writes the header cells matching the row, as sort links.
  static void DisplayHeader(GRequestLink* request, const char* sort, const char* extra, bool cache_columns);
  // Writes, below a table of profiles, that their kernel and user times
  // are estimates (the text block says so itself).
  static void DisplayEstimateNote(GRequestLink* request);
  // The figures as a list of named numbers; null without requests.
  refptr<ZenItem> GetInfo() const;

 private:
  friend class GProfileTimer;

  // Milliseconds of ticks, or the placeholders described above; callers
  // hold _cs where a consistent pair is needed.
  double TicksToMs(int64_t ticks) const;
  // The average of a sum over the runs; callers hold _cs.
  double RunAverage(double sum) const { return _runs == 0 ? 0 : sum / _runs; }

  mutable std::mutex _cs;
  uint32_t _runs = 0;
  std::atomic<uint32_t> _hits{0};
  int64_t _total = 0;
  int64_t _fastest = 0;
  int64_t _slowest = 0;
  double _dbwait = 0;
  double _kernel = 0;
  double _user = 0;
  std::atomic<uint32_t> _generated{0};
  std::atomic<uint32_t> _output{0};
  GStr _text;
};

class GProfileTimer {
 public:
  // Starts measuring for profile (null: the timer does nothing), with the
  // request's database wait and byte counts when a request is given.
  GProfileTimer(GProfile* profile, const GRequestLink* request);
  // Measures one run for two profiles with the same readings (a page and
  // its component, whose runs are one span); either may be null.
  GProfileTimer(GProfile* profile, GProfile* also, const GRequestLink* request);
  ~GProfileTimer() { Stop(); }
  GProfileTimer(const GProfileTimer&) = delete;
  GProfileTimer& operator=(const GProfileTimer&) = delete;

  // Charges the run to the profile once; later calls do nothing.
  void Stop();

  // The shares of its elapsed time that the calling thread's last finished
  // request spent in kernel and user mode (each 0 to 1, together at most 1),
  // by which the thread's later runs are charged. A thread that has set
  // none charges a run's whole elapsed time as user time.
  static void SetThreadCpuShares(double kernel, double user);

 private:
  GProfile* _profile;
  GProfile* _also = nullptr;
  const GRequestLink* _request;
  int64_t _start = 0;
  double _dbwaitStart = 0;
  uint32_t _generatedStart = 0;
  uint32_t _outputStart = 0;
};
