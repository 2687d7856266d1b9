// The minute statistics record.
#include "common/host/rrdstats.h"

#include <cinttypes>
#include <iterator>

#include "common/base/errorlog.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/host/global.h"
#include "platform/files.h"

namespace {

// The database's step, its data sources and archives.
constexpr const char kStepSeconds[] = "60";
// Each entry reads name, kind, heartbeat, minimum, maximum. rrdtool turns an ABSOLUTE count into a
// rate per second, so 120 requests in a 60-second minute are stored as 2, while a GAUGE is stored
// as given. More than 300 seconds without an update make the values unknown.
constexpr const char* kDataSources[] = {
    "DS:requests:ABSOLUTE:300:0:U",   "DS:cache_hits:ABSOLUTE:300:0:U", "DS:parsed_reqs:ABSOLUTE:300:0:U",
    "DS:concur_reqs:GAUGE:300:0:U",   "DS:queued_reqs:GAUGE:300:0:U",   "DS:walltime:GAUGE:300:0:U",
    "DS:kerneltime:ABSOLUTE:300:0:U", "DS:usertime:ABSOLUTE:300:0:U",
};
// The fourth field counts 60-second steps per row and the last one the rows, so the spans are 14
// days for 20160 x 1 and 2016 x 10 minutes, 90 days for 2160 hours and 1800 days for the daily
// rows.
constexpr const char* kArchives[] = {
    "RRA:AVERAGE:0.9999:1:20160",  "RRA:AVERAGE:0.9999:10:2016", "RRA:MIN:0.9999:10:2016",
    "RRA:MAX:0.9999:10:2016",      "RRA:AVERAGE:0.9999:60:2160", "RRA:MIN:0.9999:60:2160",
    "RRA:MAX:0.9999:60:2160",      "RRA:AVERAGE:0.9999:1440:1800", "RRA:MIN:0.9999:1440:1800",
    "RRA:MAX:0.9999:1440:1800",
};
// The template of an update: the data sources in the values' order.
constexpr const char kUpdateTemplate[] = "requests:cache_hits:parsed_reqs:concur_reqs:queued_reqs:walltime:kerneltime:usertime";
// How long rrdtool may take (seconds).
constexpr int kCreateSeconds = 60;
constexpr int kUpdateSeconds = 10;

// Whether the database file is there.
bool Exists(const std::string& file) {
  int64_t mtime = 0;
  return platform::IsRegularFile(file, &mtime);
}

// Runs a command line; rrdtool's error text, empty on success.
GStr Run(const std::vector<std::string>& command, int seconds) {
  // The pointers borrow the text of command, which must stay unchanged until ExecProgram returns;
  // the closing null ends the list.
  std::vector<const char*> arguments;
  for (const std::string& argument : command) arguments.push_back(argument.c_str());
  arguments.push_back(nullptr);
  return ExecProgram(arguments.data(), seconds);
}

constexpr int64_t kMinuteSeconds = 60;
// The queue length is weighted per minute of milliseconds.
constexpr double kMinuteMs = 60000.0;

}  // namespace

// A time of 125 gives 125 - 5 + 60 = 180. A time exactly on a minute, such as 120, also gives 180,
// because it opens a new minute.
RRDStatsRecord::RRDStatsRecord(int64_t now, int32_t busy_threads, int32_t length, int64_t clock)
    : end(now - now % kMinuteSeconds + kMinuteSeconds),
      concurrent_peak(busy_threads),
      last_change(clock),
      queue_length(length) {}

// A length of 3 held for 20000 ms adds 3 x 20000 / 60000 = 1, so the sum over a full minute is the
// average length. A clock that went backwards adds nothing but still becomes the new starting
// point.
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

std::vector<std::string> RRDCreateCommand(const std::string& program, const std::string& file, int64_t start) {
  std::vector<std::string> command = {program, "create", file, "-b", std::to_string(start), "-s", kStepSeconds};
  command.insert(command.end(), std::begin(kDataSources), std::end(kDataSources));
  command.insert(command.end(), std::begin(kArchives), std::end(kArchives));
  return command;
}

std::vector<std::string> RRDUpdateCommand(const std::string& program, const std::string& file,
                                          const RRDStatsRecord& record) {
  // Three requests with 450 ms in total give "150.0"; the test also keeps a minute without
  // requests from dividing by zero.
  const GStr wall_time =
      record.requests > 0 ? GStr::Printf("%.1f", record.wall_time / record.requests) : GStr("U");
  // The values after the time stamp must keep the order of kUpdateTemplate, since rrdtool matches
  // them by position alone.
  const GStr values = GStr::Printf("%" PRId64 ":%d:%d:%d:%d:%.3f:%s:%.1f:%.1f", record.end, record.requests,
                                   record.cache_hits, record.parsed_requests, record.concurrent_peak, record.queued,
                                   wall_time.c_str(), record.kernel_time, record.user_time);
  return {program, "update", file, "-t", kUpdateTemplate, values.c_str()};
}

void FlushRRD(GGlobal* engine, GTracer* tracer) {
  // The chain belongs to this function from here on, so each return below has to free it first.
  RRDStatsRecord* records = engine->TakeFinishedStats();
  if (!records) return;
  const std::string program = engine->GetRRDTool().c_str();
  const std::string directory = platform::NativePath(engine->GetLogDirectory().c_str());
  if (program.empty() || directory.empty()) {
    FreeChain(records);
    return;
  }
  GTraceScope trace(tracer, "BackgroundThread::FlushRRD");
  const std::string file = directory + "/" + kRRDFileName;
  // The start is the beginning of the oldest minute: a record ending at 180 creates the database
  // from 120, so its own update at 180 comes after the start as rrdtool demands.
  if (!Exists(file)) {
    const GStr failure = Run(RRDCreateCommand(program, file, records->end - kMinuteSeconds), kCreateSeconds);
    if (!failure.IsEmpty()) LogError(GStr::Printf("Cannot create RRD database: %s", failure.c_str()));
  }
  // The file is looked for again before each update, so a failed creation skips the loop. A record
  // is deleted whether its update succeeded or not; nothing is tried twice.
  while (records && Exists(file)) {
    const std::vector<std::string> command = RRDUpdateCommand(program, file, *records);
    trace.Printf("RRD update: %s", command.back().c_str());
    const GStr failure = Run(command, kUpdateSeconds);
    if (!failure.IsEmpty()) LogError(GStr::Printf("Cannot update RRD database: %s", failure.c_str()));
    RRDStatsRecord* next = records->next;
    delete records;
    records = next;
  }
  // Frees what is left when the file was not there; after a complete run records is null and this
  // does nothing.
  FreeChain(records);
}
