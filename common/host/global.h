// GGlobal: the engine's one process object, reached through a process-wide
// pointer that is null before the engine exists and after its teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/db/dbenv.h"
#include "common/request/rates.h"

class GErrTextOverride;

// The engine object is the engine the foundation sees (GEngineLink) and the
// owner of the database environment (GDBEnvSource): it registers itself in
// both roles when made and withdraws when it ends.
class GGlobal : public RefBase_TS, public GEngineLink, public GDBEnvSource {
 public:
  // Creates the engine object for the named application and makes it the
  // process's engine; the built-in message tables are registered first.
  GGlobal(void* module, const GStr& app_name);
  ~GGlobal() override;

  // The engine object, or null.
  static GGlobal* Instance();

  const GStr& GetAppName() const { return _app_name; }

  // The error-log file setting (may hold strftime fields; empty: no file).
  const GStr& GetErrorLogSetting() const override { return _error_log; }
  void SetErrorLogSetting(const GStr& path) { _error_log = path; }

  // The request-log file setting (may hold strftime fields; empty: no file).
  const GStr& GetRequestLogSetting() const override { return _request_log; }
  void SetRequestLogSetting(const GStr& path) { _request_log = path; }

  // The last-activity time (seconds since 1970), which every error-log line
  // stamps, as requests and database use do.
  int64_t GetLastActivity() const { return _last_activity.load(); }
  void SetLastActivity(int64_t seconds) override { _last_activity.store(seconds); }

  // The directory of the trace files (empty: no tracing to files).
  const GStr& GetLogDirectory() const override { return _log_directory; }
  void SetLogDirectory(const GStr& path) { _log_directory = path; }

  // The trace options (GTracer option bits): the override when it is not
  // negative, else the setting. Read by every thread's tracer.
  uint32_t GetTraceOptions() const override {
    const long override_options = _trace_options_override.load();
    return override_options >= 0 ? static_cast<uint32_t>(override_options) : _trace_options.load();
  }
  void SetTraceOptions(uint32_t options) { _trace_options.store(options); }
  // A negative override gives the setting back its effect.
  void SetTraceOptionsOverride(long options) { _trace_options_override.store(options); }

  Rates& GetRates() { return _rates; }
  double CountRate(const char* context, const GStr& name, int period) override;

  // The application's own error texts, or null when it has none.
  GErrTextOverride* GetErrorTexts() const override { return _error_texts; }
  void SetErrorTexts(GErrTextOverride* texts) { _error_texts = texts; }

  // A new engine context (GThread) for a thread that enters the engine.
  GThreadState* NewThreadContext() override;

  // Appends "Unrecoverable error at <time> {thread <id>}" (and the request
  // URL) with the text to the failure text and marks the engine failed.
  void ReportUnrecoverableError(const GStr& text) override;
  bool HasFailed() const override { return _failed.load(); }
  GStr GetFailureText() const;
  // Marks the engine failed with the text, unless it has failed already.
  void SetFailed(const GStr& text) override;

  // The process's ODBC environment, made on first use.
  GDBEnv& GetDBEnv() override;

  // The registry path of the database contexts (below HKEY_LOCAL_MACHINE).
  const GStr& GetDBContextsPath() const override { return _db_contexts_path; }
  void SetDBContextsPath(const GStr& path) { _db_contexts_path = path; }

  // Waits up to milliseconds in slices of at most one second; ends early when
  // the engine has failed. The waiting function can be replaced for tests.
  void Sleep(int milliseconds, GRequestLink* request) override;
  using SleepFunction = std::function<void(int milliseconds)>;
  void SetSleepFunction(SleepFunction sleeper) { _sleeper = std::move(sleeper); }

 private:
  GStr _app_name;
  GStr _error_log;
  GStr _request_log;
  std::atomic<int64_t> _last_activity{0};
  GStr _log_directory;
  std::atomic<uint32_t> _trace_options{0};
  std::atomic<long> _trace_options_override{-1};
  Rates _rates;
  GErrTextOverride* _error_texts = nullptr;
  std::atomic<bool> _failed{false};
  mutable std::mutex _failure_lock;
  GStr _failure_text;
  std::mutex _db_env_lock;
  std::unique_ptr<GDBEnv> _db_env;
  GStr _db_contexts_path;
  SleepFunction _sleeper;
};
