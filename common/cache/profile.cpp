// Profiles and their timer.
#include "common/cache/profile.h"

#include "common/base/enginelink.h"
#include "common/base/strutil.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "platform/perfcounter.h"

namespace {

// What a figure reads before the first run: prints as "-0.00".
constexpr double kNoRun = -0.000001;
// The calling thread's shares of kernel and user time per elapsed time.
struct ThreadCpuShares {
  // Until SetThreadCpuShares has run on a thread, the whole elapsed time of its runs counts as
  // user time.
  double kernel = 0;
  double user = 1;
};
thread_local ThreadCpuShares thread_cpu_shares;
// What the pages say of the kernel and user figures, which no run reads.
constexpr char kCpuEstimateNote[] =
    "Kernel and User times are estimates: each run's elapsed time split in the shares of kernel and user time "
    "that its thread's last request measured.";

// Returns 0 when there is no cache host; callers test for that before dividing by it.
int64_t Frequency() {
  const GCacheHost* host = GCacheHost::Get();
  return host ? host->GetQpcFrequency() : 0;
}

}  // namespace

// The caller holds _cs, since _runs is read here. An unknown frequency gives 0 even before the
// first run. At 10,000,000 ticks a second, 25,000 ticks make 2.5 ms.
double GProfile::TicksToMs(int64_t ticks) const {
  const int64_t frequency = Frequency();
  if (frequency == 0) return 0;
  if (_runs == 0) return kNoRun;
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
}

double GProfile::GetAverageRun() const {
  std::lock_guard<std::mutex> hold(_cs);
  const double total = TicksToMs(_total);
  // Before the first run total is already the placeholder figure (or 0) and is returned as it is,
  // which also avoids dividing by zero.
  return _runs == 0 ? total : total / _runs;
}

double GProfile::GetFastestRun() const {
  std::lock_guard<std::mutex> hold(_cs);
  return TicksToMs(_fastest);
}

double GProfile::GetSlowestRun() const {
  std::lock_guard<std::mutex> hold(_cs);
  return TicksToMs(_slowest);
}

double GProfile::GetTotalTime() const {
  std::lock_guard<std::mutex> hold(_cs);
  // Unlike the average, the total reads a plain 0 before the first run.
  return _runs == 0 ? 0 : TicksToMs(_total);
}

double GProfile::GetAverageKernel() const {
  std::lock_guard<std::mutex> hold(_cs);
  return RunAverage(_kernel);
}

double GProfile::GetAverageUser() const {
  std::lock_guard<std::mutex> hold(_cs);
  return RunAverage(_user);
}

double GProfile::GetAverageDBWait() const {
  std::lock_guard<std::mutex> hold(_cs);
  return _runs == 0 ? 0 : _dbwait / _runs;
}

double GProfile::GetCacheHitRatio() const {
  std::lock_guard<std::mutex> hold(_cs);
  // Adding as double keeps the sum of two 32-bit counts from wrapping. With 3 hits and 1 run the
  // ratio is 0.75; -1 means there was no request at all. GetHits is called with _cs held, so it
  // must not lock it.
  const double requests = static_cast<double>(_runs) + GetHits();
  return requests == 0 ? -1 : GetHits() / requests;
}

uint32_t GProfile::GetRuns() const {
  std::lock_guard<std::mutex> hold(_cs);
  return _runs;
}

// The byte counters are atomics updated without _cs, so a reader holding the lock may still see
// them a run ahead of or behind the other figures.
void GProfile::AddOutputBytes(uint32_t generated, uint32_t output) {
  _generated.fetch_add(generated, std::memory_order_relaxed);
  _output.fetch_add(output, std::memory_order_relaxed);
}

void GProfile::SetText(const GStr& text) {
  std::lock_guard<std::mutex> hold(_cs);
  _text = text;
}

// Holds _cs throughout and therefore computes the figures through TicksToMs and RunAverage: the
// public getters lock the same non-recursive mutex and must not be called from here.
void GProfile::DisplayText(GRequestLink* request, bool text, bool cache_columns) const {
  std::lock_guard<std::mutex> hold(_cs);
  const uint32_t hits = GetHits();
  const unsigned long requests = static_cast<unsigned long>(_runs) + hits;
  const double average = _runs == 0 ? TicksToMs(_total) : TicksToMs(_total) / _runs;
  const double kernel = RunAverage(_kernel);
  const double user = RunAverage(_user);
  const double dbwait = _runs == 0 ? 0 : _dbwait / _runs;
  const double total_ms = _runs == 0 ? 0 : TicksToMs(_total);
  const double hit_percent = requests == 0 ? 0 : hits * 100.0 / requests;
  // Each hit is taken to save one average run: 200 hits at 15 ms give 3 s. The negative
  // placeholder average counts as 0.
  const double saved_seconds = hits * (average < 0 ? 0 : average) / 1000.0;
  GStr out;
  if (text) {
    // The text form writes nothing for a profile without requests, while the table form still has
    // to fill its columns.
    if (requests == 0) return;
    out += "\nProfile data:\n";
    out.AppendFormat("\t%-20s %8lu\n", "Requests:", requests);
    if (hits != 0 && cache_columns) {
      out.AppendFormat("\t%-20s %8.0lf%%\n", "Client cache hits:", hit_percent);
      out.AppendFormat("\t%-20s %11.2lf s\n", "Cache savings:", hits * average / 1000.0);
      out.AppendFormat("\t%-20s %8lu\n", "Times generated:", static_cast<unsigned long>(_runs));
    }
    out.AppendFormat("\t%-20s %11.2lf ms\n", "Fastest run:", TicksToMs(_fastest));
    out.AppendFormat("\t%-20s %11.2lf ms\n", "Average run:", average);
    out.AppendFormat("\t%-20s %11.2lf ms\n", "Slowest run:", TicksToMs(_slowest));
    if (_dbwait > 0) out.AppendFormat("\t%-20s %11.2lf ms\n", "Average DB wait:", dbwait);
    out.AppendFormat("\t%-20s %11.2lf ms\n", "Average Kernel time:", kernel);
    out.AppendFormat("\t%-20s %11.2lf ms\n", "Average User time:", user);
    out.AppendFormat("\t(%s)\n", kCpuEstimateNote);
    out.AppendFormat("\t%-20s %11.2lf ss\n", "Total time:", total_ms / 1000.0);
    const uint32_t generated = _generated.load(std::memory_order_relaxed);
    const uint32_t output = _output.load(std::memory_order_relaxed);
    if (generated != 0) {
      out.AppendFormat("\t%-20s %9s\n", "Bytes generated:", FormatSize(generated).c_str());
      out.AppendFormat("\t%-20s %9s\n", "Bytes output:", FormatSize(output).c_str());
      out.AppendFormat("\t%-20s %8.0lf%%\n", "Output ratio:", output * 100.0 / generated);
      const int64_t frequency = Frequency();
      if (frequency != 0 && _total > 0) {
        // Bytes times ticks per second over ticks: 1,000,000 bytes in 5,000,000 ticks at a
        // frequency of 10,000,000 give 2,000,000 bytes a second.
        const double speed = static_cast<double>(generated) * static_cast<double>(frequency) / static_cast<double>(_total);
        out.AppendFormat("\t%-20s %9sbytes/sec\n", "Generating speed:", FormatSize(speed).c_str());
      }
    }
    if (!_text.IsEmpty()) out += "\nLast ztag-level profiling data:\n" + _text;
  } else if (requests == 0) {
    // The spans match DisplayHeader: Requests and seven time columns make 8, and the three cache
    // columns make 11. A column added there changes the numbers here.
    out.Format("<td colspan=\"%d\">&nbsp;</td></tr>", cache_columns ? 11 : 8);
  } else if (_runs == 0) {
    // Hits without a run: the counts are known, but the seven time columns have nothing to show
    // and are spanned by one blank cell.
    if (cache_columns) {
      out.Format(
          "<td align=\"right\">%lu</td><td align=\"right\">%.0lf%%</td><td align=\"right\" nowrap>%.3lf s</td>"
          "<td align=\"right\">%lu</td><td colspan=\"7\">&nbsp;</td>\n",
          requests, hit_percent, saved_seconds, static_cast<unsigned long>(_runs));
    } else {
      out.Format("<td align=\"right\">%lu</td><td colspan=\"7\">&nbsp;</td>\n", requests);
    }
  } else {
    out.Format("<td align=\"right\">%lu</td>", requests);
    if (cache_columns) {
      out.AppendFormat(
          "<td align=\"right\">%3.0lf%%</td><td align=\"right\" nowrap>%.3lf s</td><td align=\"right\">%lu</td>",
          hit_percent, saved_seconds, static_cast<unsigned long>(_runs));
    }
    // The order must follow kTimeColumns in DisplayHeader. The seventh of those columns, the
    // total, is written after the loop because it is shown in seconds.
    for (double ms : {TicksToMs(_fastest), average, TicksToMs(_slowest), dbwait, kernel, user}) {
      out.AppendFormat("<td align=\"right\" nowrap>%.2lf ms</td>", ms);
    }
    out.AppendFormat("<td align=\"right\" nowrap>%.3lf s</td></tr>\n", total_ms / 1000.0);
  }
  // The lock is still held during the write, so WriteText must not lead back into a method of this
  // profile that takes _cs.
  request->WriteText(out);
}

void GProfile::DisplayHeader(GRequestLink* request, const char* sort, const char* extra, bool cache_columns) {
  struct Column {
    const char* label;
    char letter;
  };
  // The cells under Output hold the number of runs, not a number of bytes.
  static const Column kCacheColumns[] = {{"CHit", 'h'}, {"Saved", 'g'}, {"Output", 'o'}};
  static const Column kTimeColumns[] = {{"Fastest", 'f'}, {"Average", 'a'}, {"Slowest", 's'}, {"DB wait", 'w'},
                                        {"Kernel", 'k'},  {"User", 'u'},    {"Total", 'z'}};
  GStr out;
  out.Format("<th>%s</th>", MakeSortLink("Requests", 'r', sort, extra).c_str());
  if (cache_columns) {
    for (const Column& column : kCacheColumns) {
      out.AppendFormat("<th>%s</th>", MakeSortLink(column.label, column.letter, sort, extra).c_str());
    }
  }
  for (const Column& column : kTimeColumns) {
    out.AppendFormat("<th>%s</th>", MakeSortLink(column.label, column.letter, sort, extra).c_str());
  }
  out += "</tr>\n";
  request->WriteText(out);
}

void GProfile::DisplayEstimateNote(GRequestLink* request) {
  request->WriteText(GStr::Printf("<p>%s</p>\n", kCpuEstimateNote));
}

refptr<ZenItem> GProfile::GetInfo() const {
  std::lock_guard<std::mutex> hold(_cs);
  const uint32_t hits = GetHits();
  const double requests = static_cast<double>(_runs) + hits;
  // The caller gets a null pointer, not an empty list, for a profile without requests.
  if (requests == 0) return nullptr;
  const double average = _runs == 0 ? TicksToMs(_total) : TicksToMs(_total) / _runs;
  // precision is passed to ZenItem::Number with the value. The times here are all milliseconds,
  // total_time included, whereas DisplayText shows the total in seconds.
  struct Figure {
    const char* name;
    double value;
    int precision;
  } figures[] = {
      {"requests", requests, 0},
      {"cache_hits", static_cast<double>(hits), 0},
      {"generated", static_cast<double>(_runs), 0},
      {"fastest_run", TicksToMs(_fastest), 2},
      {"average_run", average, 2},
      {"slowest_run", TicksToMs(_slowest), 2},
      {"average_db_wait", _runs == 0 ? 0 : _dbwait / _runs, 2},
      {"average_kernel_time", RunAverage(_kernel), 2},
      {"average_user_time", RunAverage(_user), 2},
      {"bytes_generated", static_cast<double>(_generated.load(std::memory_order_relaxed)), 0},
      {"bytes_output", static_cast<double>(_output.load(std::memory_order_relaxed)), 0},
      {"total_time", _runs == 0 ? 0 : TicksToMs(_total), 3},
  };
  refptr<ZenItem> list = ZenItem::List();
  for (const Figure& figure : figures) list->ListAdd(*ZenItem::Number(figure.value, figure.precision), figure.name, true);
  return list;
}

// A null profile makes the timer inert: the request is dropped as well, no counter is read and
// Stop returns at once.
GProfileTimer::GProfileTimer(GProfile* profile, const GRequestLink* request)
    : _profile(profile), _request(profile ? request : nullptr) {
  if (!_profile) return;
  _start = platform::QueryPerformanceCounter();
  // The request's counters cover more than this run, so their values now are kept and Stop takes
  // the differences. The request must stay alive until then.
  if (_request) {
    _dbwaitStart = _request->GetDBWaitTime();
    _generatedStart = _request->GetBytesGenerated();
    _outputStart = _request->GetBytesOutput();
  }
}

// When profile is null, also takes its place and is not recorded a second time as _also. The two
// must be different profiles, or Stop would count the run twice in the same one.
GProfileTimer::GProfileTimer(GProfile* profile, GProfile* also, const GRequestLink* request)
    : GProfileTimer(profile ? profile : also, request) {
  if (profile) _also = also;
}

void GProfileTimer::Stop() {
  if (!_profile) return;
  // The clock is read before anything else, so waiting for the profiles' locks below does not
  // count as run time.
  const int64_t elapsed = platform::QueryPerformanceCounter() - _start;
  const int64_t frequency = Frequency();
  const double elapsed_ms = frequency == 0 ? 0 : static_cast<double>(elapsed) * 1000.0 / static_cast<double>(frequency);
  // With shares of 0.1 and 0.9, a run of 20 ms adds 2 ms of kernel and 18 ms of user time.
  const double kernel = elapsed_ms * thread_cpu_shares.kernel;
  const double user = elapsed_ms * thread_cpu_shares.user;
  const double dbwait = _request ? _request->GetDBWaitTime() - _dbwaitStart : 0;
  // Most runs of a built-in write nothing: they skip the shared counters.
  const uint32_t generated = _request ? _request->GetBytesGenerated() - _generatedStart : 0;
  const uint32_t output = _request ? _request->GetBytesOutput() - _outputStart : 0;
  // Each profile is locked by itself and released before the next, so timers that name the same
  // two profiles in opposite order cannot deadlock.
  for (GProfile* profile : {_profile, _also}) {
    if (!profile) continue;
    {
      std::lock_guard<std::mutex> hold(profile->_cs);
      profile->_total += elapsed;
      profile->_kernel += kernel;
      profile->_user += user;
      if (elapsed > profile->_slowest) profile->_slowest = elapsed;
      // The first run sets _fastest whatever it held before, so this test has to come before _runs
      // is incremented.
      if (profile->_runs == 0 || elapsed < profile->_fastest) profile->_fastest = elapsed;
      ++profile->_runs;
      profile->_dbwait += dbwait;
    }
    if (generated != 0 || output != 0) profile->AddOutputBytes(generated, output);
  }
  // Clearing the pointers makes a second Stop do nothing, so a run is recorded once.
  _also = nullptr;
  _profile = nullptr;
  _request = nullptr;
}

// Takes fractions of elapsed time, not percentages: 0.25 for a quarter. They apply to runs stopped
// later on the calling thread, and being thread-local they need no lock.
void GProfileTimer::SetThreadCpuShares(double kernel, double user) {
  thread_cpu_shares.kernel = kernel;
  thread_cpu_shares.user = user;
}
