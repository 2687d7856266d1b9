// The engine object's initialisation: the start-up steps in their order and
// the failure text that a failed start leaves for the error page.

#include <cmath>
#include <exception>

#include "common/base/blowfish.h"
#include "common/base/engineversion.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/com/comclass.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "platform/perfcounter.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace {

constexpr char kWindowsVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kUnknownProductName[] = "(unknown product name)";
constexpr char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Morvance";
constexpr uint32_t kEventTypesSupported = 7;
constexpr char kLongPathPrefix[] = "\\\\?\\";

// The bcrypt measurement: "password" with a zero salt at cost 80, which is
// 2^10 expansion rounds.
constexpr int kBcryptCost = 80;
constexpr double kBcryptRounds = 1024.0;
constexpr size_t kBcryptSaltSize = 16;

// The head of the failure text for an exception of the class.
GStr FailureHead(const char* class_name) {
  return GStr::Printf("Global::Init() caught exception '%.128s':\n", class_name);
}

// The failure text of an engine exception: its full text, its message's
// details (the reason a data file was refused, say) and its stack.
GStr EngineFailureText(GFatalExc* exception) {
  GStr text = FailureHead(exception->ClassName()) + exception->GetText();
  if (GErrMsg* message = exception->GetMessage(); message && !message->GetDetails().IsEmpty()) {
    text += "\n" + message->GetDetails();
  }
  return text + "\n" + exception->GetStackDump();
}

// The one-line reason of an engine exception: its code, title and the
// first line of its text.
GStr EngineFailureReason(GFatalExc* exception) {
  GErrMsg* message = exception->GetMessage();
  if (!message) return exception->ClassName() + GStr(": ") + FirstLine(exception->GetText());
  return message->GetCode() + " " + message->GetTitle() + ": " + FirstLine(message->GetText());
}

}  // namespace

bool GGlobal::Init() {
  if (_initialized.load()) return true;
  GMutex::GLock hold(*this, _init_timeout_ms);
  if (!hold.GetHandle()) return _initialized.load();
  if (_initialized.load()) return true;
  try {
    InitSteps();
    std::lock_guard<std::mutex> hold_failure(_failure_lock);
    _failure_reason.Empty();
  } catch (GFatalExc* exception) {
    GExcHolder caught(exception);
    exception->Handled();
    SetInitFailure(EngineFailureText(exception), EngineFailureReason(exception));
  } catch (const GOutOfMemory& out_of_memory) {
    // The allocation failure becomes the engine's W004 once the failed
    // steps have unwound.
    try {
      out_of_memory.Raise();
    } catch (GFatalExc* exception) {
      GExcHolder caught(exception);
      exception->Handled();
      SetInitFailure(EngineFailureText(exception), EngineFailureReason(exception));
    }
  } catch (const std::exception& exception) {
    const GStr class_name = StdExceptionClassName(exception);
    SetInitFailure(FailureHead(class_name.c_str()) + GStr(exception.what()),
                   class_name + ": " + FirstLine(GStr(exception.what())));
  }
  return _initialized.load();
}

void GGlobal::SetInitFailure(const GStr& text, const GStr& reason) {
  {
    std::lock_guard<std::mutex> hold(_failure_lock);
    _failure_text = text;
    _failure_reason = reason;
  }
  LogError(text);
}

void GGlobal::InitSteps() {
  GetProductName();
  if (_module) RegisterEventSource();
  _settings_changed.store(false);
  LoadSettings();
  const char* datafile = _datafile.IsEmpty() ? "(null)" : _datafile.c_str();
  if (_restart_count == 0) {
    RecoverCrashTraces();
    if (_module) {
      LogError(GStr::Printf("started %.128s version %.128s, pid %d\n\tsourcedir \"%.256s\", datafile \"%.256s\"\n"
                            "\trunning as: %.256s / %.256s",
                            _module_path.c_str(), kEngineVersion, platform::ProcessId(), _source_dir.c_str(),
                            datafile, GetTokenUserName(false, false).c_str(), GetTokenUserName(true, false).c_str()));
    }
  } else if (_module) {
    LogError(GStr::Printf("restarted %.128s version %.128s, pid %d\n\tsourcedir \"%.256s\", datafile \"%.256s\"",
                          _module_path.c_str(), kEngineVersion, platform::ProcessId(), _source_dir.c_str(),
                          datafile));
  }
  GThread* thread = GThread::Current(true);
  GTraceScope trace(thread->GetTracer(), "GGlobal::Init");
  if (_restart_count == 0) MeasureBcrypt(trace);
  _datafile_changed.store(false);
  // Without a module the engine serves no application file.
  if (_module) LoadAppData();
  trace.Printf("Initializing common database objects");
  InitComponents();
  ZenFuncPtr();
  InitAllTables();
  GetBackgroundThread(true);
  InitIdentities();
  InitParameters();
  InitGroupMembersAndRights();
  InitErrorTexts();
  InitTranslations();
  InitLogsAndSessions();
  InitAppScope();
  FindMSXMLClass("FreeThreadedDOMDocument");
  FindMSXMLClass("XSLTemplate");
  OnInitialized();
  _initialized.store(true);
}

void GGlobal::MeasureBcrypt(GTraceScope& trace) {
  // The machine's speed does not change with the engine object: an engine
  // made again in the same process (a restart of its host, a test) takes
  // the first measurement instead of hashing once more.
  static const double measured_rate = [&trace] {
    trace.Printf("Benchmarking bcrypt speed");
    const unsigned char salt[kBcryptSaltSize] = {};
    Blowfish blowfish;
    const int64_t start = platform::QueryPerformanceCounter();
    blowfish.BCryptHash("password", salt, kBcryptCost);
    const int64_t ticks = platform::QueryPerformanceCounter() - start;
    const int64_t frequency = platform::QueryPerformanceFrequency();
    if (frequency <= 0 || ticks <= 0) return 0.0;
    return std::floor(kBcryptRounds / (static_cast<double>(ticks) / static_cast<double>(frequency)));
  }();
  if (measured_rate > 0) _bcrypt_rate = measured_rate;
  trace.Printf("BCrypt can do about %.0lf iterations per second", _bcrypt_rate.load());
}

void GGlobal::RaiseBcryptSpeed(double achieved) {
  double measured = _bcrypt_rate.load();
  // A failed exchange reloads measured; a raise of another thread that
  // went higher ends the loop once achieved no longer beats it.
  while (achieved > measured && !_bcrypt_rate.compare_exchange_weak(measured, (achieved + 3 * measured) / 4)) {
  }
}

void GGlobal::LowerRFSUsage(uint32_t bytes) {
  uint32_t usage = _rfs_usage.load();
  while (!_rfs_usage.compare_exchange_weak(usage, usage > bytes ? usage - bytes : 0)) {
  }
}

void GGlobal::GetProductName() {
  GRegKey key(platform::HKEY_LOCAL_MACHINE, kWindowsVersionKey, false);
  GStr name = key.GetString("ProductName", "");
  if (name.IsEmpty()) name = GStr(platform::OperatingSystemName());
  if (name.IsEmpty()) name = kUnknownProductName;
  if (platform::NativeArchitectureIsX64()) name += " x64";
  const GStr service_pack = key.GetString("CSDVersion", "");
  if (!service_pack.IsEmpty()) name += ", " + service_pack;
  _os_name = name;
}

void GGlobal::RegisterEventSource() {
  GRegKey key(platform::HKEY_LOCAL_MACHINE, kEventSourceKey, true);
  GStr path = _module_path;
  if (path.view().substr(0, sizeof kLongPathPrefix - 1) == kLongPathPrefix) path = path.Mid(sizeof kLongPathPrefix - 1);
  if (path.Find(' ') >= 0) path = "\"" + path + "\"";
  key.SetString("EventMessageFile", path.c_str(), platform::REG_EXPAND_SZ, true);
  key.SetDWORD("TypesSupported", kEventTypesSupported, platform::REG_DWORD, true);
}
