// Rates: the process-wide store of exponentially averaged rates, each named
// by a context, a name and a period. Callers feed values and read levels:
// exceptions per client, password checks, engine load; a sysinfo page lists
// them.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <string>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

// One averaged rate: an amount per period. A period below one second is
// taken as one: a negative one would make every update multiply the rate.
// Updates come under the store's lock; the rate is read without it (a
// request checking its client's abuse rate), so it is atomic.
class RateEntry : public RefBase_TS {
 public:
  RateEntry(const GStr& key, const GStr& context, const GStr& name, int period, double now, double value);

  // Feeds a value at time now (seconds); returns the new rate. A negative
  // value resets the rate to 0.
  double Update(double value, double now);

  const GStr& GetKey() const { return _key; }
  const GStr& GetContext() const { return _context; }
  const GStr& GetName() const { return _name; }
  int GetPeriod() const { return _period; }
  double GetRate() const { return _rate.load(std::memory_order_relaxed); }

 private:
  GStr _key;
  GStr _context;
  GStr _name;
  int _period;
  double _last_update;
  std::atomic<double> _rate;
};

class GRequestLink;

// The engine's load averages: the rate "sys::load"/"requests" over these
// periods (seconds), fed the busy threads times the seconds they were busy.
inline constexpr char kLoadRateContext[] = "sys::load";
inline constexpr char kLoadRateName[] = "requests";
inline constexpr int kLoadRatePeriods[] = {60, 300, 1800};

class Rates {
 public:
  // The clock gives seconds; the default is the engine time (the wall
  // clock while no engine runs).
  using Clock = std::function<double()>;
  Rates();
  explicit Rates(Clock clock);
  // Replaces the clock (tests drive the engine's store through it).
  void SetClock(Clock clock);

  // Finds the entry "context::name/period" and feeds it the value; a missing
  // entry is created with the value when create is set, else null.
  refptr<RateEntry> Update(const GStr& context, const GStr& name, int period, double value, bool create);
  // Feeds every entry 0 and drops those that decayed below 0.000001.
  void GC();
  // The load averages in the order of kLoadRatePeriods, each brought up to
  // now by feeding it 0; 0 for an entry not made yet.
  std::array<double, std::size(kLoadRatePeriods)> LoadAverages();
  size_t Count() const;
  // The sysinfo page of the store: its size, a link per context, and with
  // the input variable "context" a table of that context's entries, sorted
  // by up to four letters of "sort" (n name, p period, r rate; lower case
  // puts the larger first; "r" by default).
  void Display(GRequestLink& request);

 private:
  mutable std::mutex _lock;
  Clock _clock;
  std::unordered_map<std::string, refptr<RateEntry>> _entries;
};
