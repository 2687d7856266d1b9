// GGlobal: the engine's one process object, reached through a process-wide
// pointer that is null before the engine exists and after its teardown.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/request/rates.h"

class GErrTextOverride;
class GHttpRequest;

class GGlobal : public RefBase_TS {
 public:
  // Creates the engine object for the named application and makes it the
  // process's engine; the built-in message tables are registered first.
  GGlobal(void* module, const GStr& app_name);
  ~GGlobal() override;

  // The engine object, or null.
  static GGlobal* Instance();

  const GStr& GetAppName() const { return _app_name; }

  // The error-log file setting (may hold strftime fields; empty: no file).
  const GStr& GetErrorLogSetting() const { return _error_log; }
  void SetErrorLogSetting(const GStr& path) { _error_log = path; }

  Rates& GetRates() { return _rates; }

  // The application's own error texts, or null when it has none.
  GErrTextOverride* GetErrorTexts() const { return _error_texts; }
  void SetErrorTexts(GErrTextOverride* texts) { _error_texts = texts; }

  // Appends "Unrecoverable error at <time> {thread <id>}" (and the request
  // URL) with the text to the failure text and marks the engine failed.
  void ReportUnrecoverableError(const GStr& text);
  bool HasFailed() const { return _failed.load(); }
  GStr GetFailureText() const;

  // Waits up to milliseconds in slices of at most one second; ends early when
  // the engine has failed. The waiting function can be replaced for tests.
  void Sleep(int milliseconds, GHttpRequest* request);
  using SleepFunction = std::function<void(int milliseconds)>;
  void SetSleepFunction(SleepFunction sleeper) { _sleeper = std::move(sleeper); }

 private:
  GStr _app_name;
  GStr _error_log;
  Rates _rates;
  GErrTextOverride* _error_texts = nullptr;
  std::atomic<bool> _failed{false};
  mutable std::mutex _failure_lock;
  GStr _failure_text;
  SleepFunction _sleeper;
};
