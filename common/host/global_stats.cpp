// The engine object's minute statistics: the record of the current minute,
// the chain of finished minutes and the load average of busy threads.
#include "common/host/global.h"
#include "platform/clock.h"

namespace {

// Gathers figures in one open record and chains finished records behind the list head
// _finished_stats. Updates run under _statscs, and GetCurrentStats moves the open record to the
// chain once its end is reached. TakeFinishedStats later detaches records that nobody holds.
constexpr double kMsPerSecond = 1000.0;

}  // namespace

// The caller must hold _statscs. It is not taken here because std::mutex is not recursive and the
// callers already own it.
RRDStatsRecord* GGlobal::GetCurrentStats() {
  const int64_t now = platform::NowSeconds();
  SetNow(now);
  if (_current_stats && now >= _current_stats->end) {
    _current_stats->WeighQueue(_stats_clock(), _queue_length);
    RRDStatsRecord* last = &_finished_stats;
    while (last->next) last = last->next;
    last->next = _current_stats;
    _current_stats = nullptr;
  }
  if (!_current_stats) _current_stats = new RRDStatsRecord(now, _busy_threads.load(), _queue_length, _stats_clock());
  return _current_stats;
}

// Counting the holder under the lock keeps TakeFinishedStats from handing the record out while it
// is in use, even after its minute ends.
RRDStatsRecord* GGlobal::HoldCurrentStats() {
  std::lock_guard<std::mutex> hold(_statscs);
  RRDStatsRecord* record = GetCurrentStats();
  record->holders.fetch_add(1);
  return record;
}

void GGlobal::AddStatsTimes(RRDStatsRecord* record, double kernel, double user) {
  std::lock_guard<std::mutex> hold(_statscs);
  record->kernel_time += kernel;
  record->user_time += user;
}

void GGlobal::AddRequestStats(int cache_hit, int parsed, double wall, double kernel, double user) {
  std::lock_guard<std::mutex> hold(_statscs);
  RRDStatsRecord* record = GetCurrentStats();
  ++record->requests;
  record->cache_hits += cache_hit;
  record->parsed_requests += parsed;
  record->wall_time += wall;
  record->kernel_time += kernel;
  record->user_time += user;
}

void GGlobal::SetQueueLength(int32_t length) {
  std::lock_guard<std::mutex> hold(_statscs);
  GetCurrentStats()->WeighQueue(_stats_clock(), length);
  _queue_length = length;
}

void GGlobal::SetBusyThreads(int32_t count) {
  std::lock_guard<std::mutex> hold(_statscs);
  RRDStatsRecord* record = GetCurrentStats();
  if (count > record->concurrent_peak) record->concurrent_peak = count;
  const int64_t clock = _stats_clock();
  if (_last_busy_clock < clock && _last_busy_count > 0) {
    // The previous count is used, as it applied during the elapsed time. Three busy threads over
    // 2000 ms give 6 thread-seconds, which a 60-second period turns into a load of 0.1.
    const double work = _last_busy_count * static_cast<double>(clock - _last_busy_clock) / kMsPerSecond;
    for (int period : kLoadRatePeriods) _rates.Update(kLoadRateContext, kLoadRateName, period, work / period, true);
  }
  _last_busy_count = count;
  _last_busy_clock = clock;
}

// fetch_add returns the old value, so delta is added again to pass on the new count.
void GGlobal::ChangeBusyThreads(int32_t delta) { SetBusyThreads(_busy_threads.fetch_add(delta) + delta); }

RRDStatsRecord* GGlobal::TakeFinishedStats() {
  std::lock_guard<std::mutex> hold(_statscs);
  GetCurrentStats();
  RRDStatsRecord* first = _finished_stats.next;
  // Records leave oldest first, up to the first one still held: with the second of three held,
  // only the first is returned.
  if (!first || first->holders.load() > 0) return nullptr;
  RRDStatsRecord* last = first;
  while (last->next && last->next->holders.load() == 0) last = last->next;
  _finished_stats.next = last->next;
  last->next = nullptr;
  return first;
}
