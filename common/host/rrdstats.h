// RRDStatsRecord: the statistics of one minute of the engine, kept in a
// chain of finished minutes until the background thread writes them to the
// statistics database "stats.rrd" in the log directory with the rrdtool
// program (FlushRRD).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class GGlobal;
class GTracer;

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

// The name of the statistics database in the log directory.
inline constexpr const char kRRDFileName[] = "stats.rrd";

// The command line that creates the statistics database: one-minute steps
// from start on (an update must come after it), the eight data sources
// and the archives of minutes, 10 minutes, hours and days.
std::vector<std::string> RRDCreateCommand(const std::string& program, const std::string& file, int64_t start);
// The command line that writes one finished minute; the average wall time
// is "U" (unknown) for a minute without requests.
std::vector<std::string> RRDUpdateCommand(const std::string& program, const std::string& file,
                                          const RRDStatsRecord& record);

// Writes the finished minutes that no request holds, oldest first, into
// the statistics database, creating it when it is missing (from a minute
// before the oldest record on). Without an rrdtool or log directory
// setting the minutes are discarded; rrdtool's failures (missing, failing,
// timed out) are logged and the minutes discarded. Traces on tracer (null:
// none).
void FlushRRD(GGlobal* engine, GTracer* tracer);
