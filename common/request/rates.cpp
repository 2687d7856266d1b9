// Exponentially averaged rates.
#include "common/request/rates.h"

#include <chrono>
#include <cmath>

namespace {

constexpr double kMinInterval = 0.000000001;
constexpr double kDecayedRate = 0.000001;

double WallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

RateEntry::RateEntry(const GStr& key, const GStr& context, const GStr& name, int period, double now, double value)
    : _key(key), _context(context), _name(name), _period(period), _last_update(now), _rate(value < 0 ? 0 : value) {}

double RateEntry::Update(double value, double now) {
  double dt = now - _last_update;
  if (dt <= 0) dt = kMinInterval;
  const double u = dt / _period;
  const double k = std::exp(-u);
  _last_update = now;
  _rate = value < 0 ? 0 : (1 - k) * value / u + k * _rate;
  return _rate;
}

Rates::Rates() : Rates(WallSeconds) {}

Rates::Rates(Clock clock) : _clock(std::move(clock)) {}

refptr<RateEntry> Rates::Update(const GStr& context, const GStr& name, int period, double value, bool create) {
  const GStr key = GStr::Printf("%s::%s/%d", context.c_str(), name.c_str(), period);
  std::lock_guard<std::mutex> hold(_lock);
  const double now = _clock();
  auto it = _entries.find(std::string(key.view()));
  if (it != _entries.end()) {
    it->second->Update(value, now);
    return it->second;
  }
  if (!create) return nullptr;
  refptr<RateEntry> entry = new RateEntry(key, context, name, period, now, value);
  _entries.emplace(std::string(key.view()), entry);
  return entry;
}

void Rates::GC() {
  std::lock_guard<std::mutex> hold(_lock);
  const double now = _clock();
  for (auto it = _entries.begin(); it != _entries.end();) {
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
