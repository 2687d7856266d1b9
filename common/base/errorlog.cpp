// The engine's error log: one time-stamped entry per report.
#include "common/base/errorlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/host/global.h"

namespace {

std::mutex g_error_log_lock;

GStr TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

void LogError(const GStr& text) {
  const GStr line = "[" + TimeStamp() + "] " + text + "\n";
  std::lock_guard<std::mutex> hold(g_error_log_lock);
  GGlobal* global = GGlobal::Instance();
  if (global && !global->GetErrorLogSetting().IsEmpty()) {
    if (std::FILE* file = std::fopen(global->GetErrorLogSetting().c_str(), "ab")) {
      const bool written = std::fwrite(line.c_str(), 1, line.GetLength(), file) == line.GetLength();
      if (std::fclose(file) == 0 && written) return;
    }
  }
  std::fwrite(line.c_str(), 1, line.GetLength(), stderr);
}
