// The sort keys of the cache page and the order they give.
#include "common/cache/sortkeys.h"

#include <cmath>

#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "platform/charclass.h"

namespace {

// What the computed keys need of one object.
struct Figures {
  // A reference only, so a Figures must not outlive the object; the constructor below uses it as a
  // local.
  const GCacheObj& obj;
  int64_t age;        // engine time minus creation
  int64_t refreshes;  // builds after the first
  int64_t requests;   // runs and client cache hits
};

double RefreshesPerHour(const Figures& f) {
  // Four refreshes in 7200 seconds give 4 * 3600 / 7200 = 2 per hour. Objects aged 300 seconds or
  // less, or never rebuilt, get -1 and so sort behind those with a rate.
  return f.refreshes >= 1 && f.age > 300 ? static_cast<double>(f.refreshes) * 3600.0 / static_cast<double>(f.age) : -1;
}
double DeltaTime(const Figures& f) {
  // The inverse view of the same figures: 7200 seconds with 4 refreshes give 1800 seconds between
  // them.
  return f.refreshes >= 1 && f.age > 300 ? static_cast<double>(f.age) / static_cast<double>(f.refreshes) : -1;
}
double RefreshesPerRequest(const Figures& f) {
  return f.requests >= 1 ? static_cast<double>(f.refreshes / f.requests) : -1;
}
double RequestsPerRefresh(const Figures& f) {
  return f.requests >= 1 && f.refreshes > 1 ? static_cast<double>(f.requests / f.refreshes) : -1;
}

// The numeric keys by letter.
struct NumericKey {
  char letter;
  double (*value)(const Figures&);
};
// Letters must be lower case, as each one is also the slot in numbers_, and must differ from those
// of the text keys, or the numeric result would replace the text one in CompareForDisplay.
constexpr NumericKey kNumericKeys[] = {
    {'a', [](const Figures& f) { return f.obj.GetAverageRun(); }},
    {'c', RefreshesPerHour},
    {'d', DeltaTime},
    {'f', [](const Figures& f) { return f.obj.GetFastestRun(); }},
    {'g', [](const Figures& f) { return f.obj.GetHits() * f.obj.GetAverageRun(); }},
    {'h', [](const Figures& f) { return f.obj.GetCacheHitRatio(); }},
    {'i', RefreshesPerRequest},
    {'k', [](const Figures& f) { return f.obj.GetAverageKernel(); }},
    {'m', [](const Figures& f) { return static_cast<double>(f.obj.GetUpdated()); }},
    {'o', [](const Figures& f) { return static_cast<double>(f.obj.GetRuns()); }},
    {'p', [](const Figures& f) { return static_cast<double>(f.obj.GetFlushes()); }},
    {'q', RequestsPerRefresh},
    {'r', [](const Figures& f) { return static_cast<double>(f.requests); }},
    {'s', [](const Figures& f) { return f.obj.GetSlowestRun(); }},
    {'u', [](const Figures& f) { return f.obj.GetAverageUser(); }},
    {'w', [](const Figures& f) { return f.obj.GetAverageDBWait(); }},
    {'z', [](const Figures& f) { return f.obj.GetTotalTime(); }},
};

// The text keys by letter.
struct TextKey {
  char letter;
  GStr GCacheSortKeys::*member;
};

// -1, 0 or 1 as a sorts before, with or after b, ascending.
int Order(double a, double b) { return a < b ? -1 : (b < a ? 1 : 0); }
int Order(const GStr& a, const GStr& b) {
  const int c = a.view().compare(b.view());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

GCacheSortKeys::GCacheSortKeys(const GCacheObj& obj, int64_t now)
    : name_(obj.GetKey()), class_name_(obj.ClassName()), expires_(obj.GetExpiresText()) {
  class_name_.MakeLower();
  // The counters are widened before the arithmetic. An object never built gets -1 refreshes, which
  // fails the tests in the computed keys.
  const Figures figures{obj, now - obj.GetCreated(), static_cast<int64_t>(obj.GetFlushes()) - 1,
                        static_cast<int64_t>(obj.GetRuns()) + obj.GetHits()};
  for (const NumericKey& key : kNumericKeys) {
    // A NaN would compare equal to everything and break the ordering.
    const double value = key.value(figures);
    // 'a' fills slot 0 and 'z' slot 25. Slots of letters without a key stay 0 and are not
    // compared.
    numbers_[static_cast<size_t>(key.letter - 'a')] = std::isnan(value) ? -1 : value;
  }
}

bool GCache::CompareForDisplay(const GCacheSortKeys& a, const GCacheSortKeys& b, std::string_view sort) {
  // The table sits inside this function because the members are private and GCache is the friend
  // that may name them.
  static constexpr TextKey kTextKeys[] = {
      {'e', &GCacheSortKeys::expires_}, {'n', &GCacheSortKeys::name_}, {'t', &GCacheSortKeys::class_name_}};
  // At most four characters count, skipped ones included: "a,n,t" sorts by a and n only. Earlier
  // letters take precedence, so "tN" sorts by class name and then by name in reverse.
  for (const char letter : sort.substr(0, 4)) {
    if (!charclass::IsAlpha(letter)) continue;
    const char lower = charclass::IsUpper(letter) ? static_cast<char>(letter - 'A' + 'a') : letter;
    const bool reversed = lower != letter;
    int order = 0;
    bool is_key = false;
    for (const TextKey& key : kTextKeys) {
      if (key.letter != lower) continue;
      is_key = true;
      order = Order(a.*key.member, b.*key.member);
    }
    for (const NumericKey& key : kNumericKeys) {
      if (key.letter != lower) continue;
      is_key = true;
      const size_t index = static_cast<size_t>(lower - 'a');
      // Numbers run from the largest down.
      order = -Order(a.numbers_[index], b.numbers_[index]);
    }
    // An unknown letter or a tie passes the decision to the next letter.
    if (!is_key || order == 0) continue;
    // For 'a' with averages 5 and 3, the negated order is -1 and the 5 comes first; 'A' turns this
    // round.
    return reversed ? order > 0 : order < 0;
  }
  // Objects equal in all keys used give false both ways round, as a sort's strict ordering
  // requires.
  return false;
}
