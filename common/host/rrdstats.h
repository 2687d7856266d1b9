// RRDStatsRecord: the statistics of one minute of the engine, kept in a
// chain of finished minutes until the background thread writes them to the
// statistics database.
#pragma once

#include <atomic>
#include <cstdint>

struct RRDStatsRecord {
  // A record for the minute of now (seconds since 1970): it ends at now
  // rounded down to a whole minute, plus a minute. The concurrent peak and
  // the queue length start with the figures given; clock is the processor
  // clock (milliseconds) of the queue length's start.
  RRDStatsRecord(int64_t now, int32_t busy_threads, int32_t queue_length, int64_t clock);
  RRDStatsRecord() = default;

  // Adds queue length x (clock - last change) / 60000 to queued when clock
  // is ahead of the last change; then the new length holds from clock on.
  void WeighQueue(int64_t clock, int32_t new_length);

  int64_t end = 0;                // end of the minute, seconds since 1970
  std::atomic<int32_t> holders{0};  // requests still adding to the record
  int32_t requests = 0;
  int32_t cache_hits = 0;
  int32_t parsed_requests = 0;
  int32_t concurrent_peak = 0;  // highest number of busy engine threads
  int64_t last_change = 0;      // processor clock of the last queue-length change
  int32_t queue_length = 0;
  double queued = 0;  // time-weighted queue length
  double wall_time = 0;    // milliseconds, summed over the requests
  double kernel_time = 0;  // milliseconds
  double user_time = 0;    // milliseconds
  RRDStatsRecord* next = nullptr;
};

// Deletes the chain that begins with record (null: none).
void FreeChain(RRDStatsRecord* record);
