// The minute statistics record.
#include "common/host/rrdstats.h"

namespace {

constexpr int64_t kMinuteSeconds = 60;
// The queue length is weighted per minute of milliseconds.
constexpr double kMinuteMs = 60000.0;

}  // namespace

RRDStatsRecord::RRDStatsRecord(int64_t now, int32_t busy_threads, int32_t length, int64_t clock)
    : end(now - now % kMinuteSeconds + kMinuteSeconds),
      concurrent_peak(busy_threads),
      last_change(clock),
      queue_length(length) {}

void RRDStatsRecord::WeighQueue(int64_t clock, int32_t new_length) {
  if (last_change < clock) queued += queue_length * static_cast<double>(clock - last_change) / kMinuteMs;
  last_change = clock;
  queue_length = new_length;
}

void FreeChain(RRDStatsRecord* record) {
  while (record) {
    RRDStatsRecord* next = record->next;
    delete record;
    record = next;
  }
}
