// Exponentially averaged rates and their sysinfo page.
#include "common/request/rates.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/enginelink.h"
#include "common/base/strutil.h"
#include "common/cache/sysinfo_page.h"
#include "common/request/inputtext.h"

namespace {

// Stands in for an interval of zero or less, so that Update never divides by zero.
constexpr double kMinInterval = 0.000000001;
// GC drops entries below this. A rate of 1 with a period of 60 seconds gets there after about 829
// seconds without input (60 times ln 1000000).
constexpr double kDecayedRate = 0.000001;

// The engine time, which requests and the housekeeping stamp; the wall
// clock while no engine runs.
double EngineSeconds() {
  if (const GEngineLink* engine = GEngineLink::Get()) return static_cast<double>(engine->GetNow());
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One entry of the page, copied under the store's lock.
struct ShownRate {
  GStr name;
  int period;
  double rate;
};

// -1, 0 or 1 as a sorts before b by the sort letters; lower case puts the
// larger value first, upper case the smaller; unknown letters are skipped.
// Rates count as equal within a millionth.
int CompareRates(const ShownRate& a, const ShownRate& b, std::string_view sort) {
  for (const char letter : sort) {
    int order = 0;
    // Setting this bit turns an upper-case ASCII letter into its lower-case form, so both cases
    // share one branch; the case is looked at again below.
    switch (letter | 0x20) {
      case 'n':
        order = a.name.view().compare(b.name.view());
        break;
      case 'p':
        // Cannot overflow, because the RateEntry constructor keeps periods at 1 or more.
        order = a.period - b.period;
        break;
      case 'r': {
        const double millionths = (a.rate - b.rate) * 1000000;
        order = millionths >= 1 ? 1 : (millionths <= -1 ? -1 : 0);
        break;
      }
      default:
        continue;
    }
    // A tie under this letter leaves the decision to the next one.
    if (order == 0) continue;
    const bool larger_first = letter >= 'a';
    // With 'r' and rates 5 and 2, order is 1 and larger_first is true, so the result is -1 and the
    // 5 comes first; with 'R' the result is 1.
    return (order > 0) == larger_first ? -1 : 1;
  }
  return 0;
}

}  // namespace

// The first value becomes the rate as it stands, since there is no earlier update to measure an
// interval from. The key keeps the period as the caller gave it, even when _period is raised to 1.
RateEntry::RateEntry(const GStr& key, const GStr& context, const GStr& name, int period, double now, double value)
    : _key(key),
      _context(context),
      _name(name),
      _period(std::max(period, 1)),
      _last_update(now),
      _rate(value < 0 ? 0 : value) {}

// Mixes the rate of the last interval, value / u per period, with the old rate, which fades by
// e^-u. With period 60, an old rate of 10 and 10 more after 60 seconds, u is 1 and gain 0.632:
// 6.32 + 3.68 = 10, so a steady feed keeps its level. Feeding 0 instead leaves 3.68. For very
// short intervals gain / u is close to 1 and the value is nearly added to the rate.
double RateEntry::Update(double value, double now) {
  double dt = now - _last_update;
  if (dt <= 0) dt = kMinInterval;
  const double u = dt / _period;
  // 1 - e^-u without the cancellation that loses the short intervals.
  const double gain = -std::expm1(-u);
  // Set even when the clock went back, so the next interval is measured from the new time.
  _last_update = now;
  const double rate = value < 0 ? 0 : gain * value / u + (1 - gain) * GetRate();
  _rate.store(rate, std::memory_order_relaxed);
  return rate;
}

Rates::Rates() : Rates(EngineSeconds) {}

void Rates::SetClock(Clock clock) {
  // Update and GC call _clock under this lock, so it must not be replaced while they run.
  std::lock_guard<std::mutex> hold(_lock);
  _clock = std::move(clock);
}

Rates::Rates(Clock clock) : _clock(std::move(clock)) {}

refptr<RateEntry> Rates::Update(const GStr& context, const GStr& name, int period, double value, bool create) {
  const GStr key = GStr::Printf("%s::%s/%d", context.c_str(), name.c_str(), period);
  std::lock_guard<std::mutex> hold(_lock);
  // Read inside the lock, so the updates of an entry are stamped in the order in which they are
  // applied.
  const double now = _clock();
  auto it = _entries.find(std::string(key.view()));
  if (it != _entries.end()) {
    it->second->Update(value, now);
    // The caller gets a reference of its own: the entry stays readable even if GC drops it from
    // the store later.
    return it->second;
  }
  if (!create) return nullptr;
  refptr<RateEntry> entry = new RateEntry(key, context, name, period, now, value);
  _entries.emplace(std::string(key.view()), entry);
  return entry;
}

std::array<double, std::size(kLoadRatePeriods)> Rates::LoadAverages() {
  std::array<double, std::size(kLoadRatePeriods)> load{};
  for (size_t i = 0; i < load.size(); ++i) {
    // Each period takes the lock by itself. The extra zero does not disturb the decay, because
    // fading over two short intervals equals fading over their sum.
    const refptr<RateEntry> rate = Update(kLoadRateContext, kLoadRateName, kLoadRatePeriods[i], 0.0, false);
    load[i] = rate ? rate->GetRate() : 0.0;
  }
  return load;
}

void Rates::GC() {
  std::lock_guard<std::mutex> hold(_lock);
  const double now = _clock();
  for (auto it = _entries.begin(); it != _entries.end();) {
    // Update fades the rate up to now before the test. An entry that a negative value reset to 0
    // therefore goes at the next run.
    if (it->second->Update(0, now) < kDecayedRate) {
      it = _entries.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Rates::Count() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _entries.size();
}

void Rates::Display(GRequestLink& request) {
  // Held until the page is written. The mutex is not recursive, so nothing called from here may
  // use Update, GC, Count, LoadAverages or SetClock.
  std::lock_guard<std::mutex> hold(_lock);
  request.HttpOK("200 OK", "Content-Type: text/html", false);
  request.WriteText(GStr::Printf("<html><head><title>Sysinfo: Avgrate Entries</title>\n%s<h1><a "
                                 "href=\"%s/sysinfo\">Sysinfo</a>: Rate Entries</h1>\n",
                                 kSysinfoStyle, HtmlEscapeText(request.GetScriptName()).c_str()));
  request.WriteText(GStr::Printf("  Hash has %d entries in %d buckets.<br>\n", static_cast<int>(_entries.size()),
                                 static_cast<int>(_entries.bucket_count())));
  std::set<std::string> contexts;
  // The set gives each context once and in sorted order, which the hash map does not.
  for (const auto& [key, entry] : _entries) contexts.insert(std::string(entry->GetContext().view()));
  request.WriteText("Contexts:<br>\n");
  for (const std::string& context : contexts) {
    GStr encoded(context.c_str(), context.size());
    UrlEncode(encoded);
    request.WriteText(GStr::Printf("- <a href=\"?context=%s\">%s</a><br>\n", encoded.c_str(),
                                   HtmlEscapeText(GStr(context.c_str(), context.size())).c_str()));
  }
  bool chosen = false;
  // The flag matters because an empty context may be chosen too: it then lists the entries whose
  // context is empty.
  const GStr context = InputText(request, "input::context", &chosen);
  if (chosen) {
    request.WriteText(
        GStr::Printf("Showing entries for context <b>%s</b><br><br>", HtmlEscapeText(context).c_str()));
    GStr sort = InputText(request, "input::sort").Left(4);
    if (sort.IsEmpty()) sort = "r";
    // The sort text and the context go back into the column links.
    GStr link_sort = sort;
    UrlEncode(link_sort);
    GStr encoded_context = context;
    UrlEncode(encoded_context);
    const GStr extra = "&context=" + encoded_context;
    std::vector<ShownRate> rows;
    for (const auto& [key, entry] : _entries) {
      // Shows the rate as of the entry's last update; unlike LoadAverages, the page does not bring
      // it up to now.
      if (entry->GetContext() == context) rows.push_back({entry->GetName(), entry->GetPeriod(), entry->GetRate()});
    }
    std::stable_sort(rows.begin(), rows.end(), [&sort](const ShownRate& a, const ShownRate& b) {
      return CompareRates(a, b, sort.view()) < 0;
    });
    request.WriteText(GStr::Printf("<br><table cellspacing=\"0\" cellpadding=\"2\">\n"
                                   "<tr><th>%s</th><th>%s</th><th>%s</th></tr>\n",
                                   MakeSortLink("Name", 'n', link_sort.c_str(), extra.c_str()).c_str(),
                                   MakeSortLink("Period", 'p', link_sort.c_str(), extra.c_str()).c_str(),
                                   MakeSortLink("Rate", 'r', link_sort.c_str(), extra.c_str()).c_str()));
    for (const ShownRate& row : rows) {
      request.WriteText(GStr::Printf("<tr><td>%s</td><td align=\"right\">%d</td><td align=\"right\">%.6lf</td></tr>\n",
                                     HtmlEscapeText(row.name).c_str(), row.period, row.rate));
    }
    request.WriteText("</table>\n");
  }
  request.WriteText("<br>\n<hr></body></html>\n");
}
