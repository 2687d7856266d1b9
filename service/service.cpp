// The service host: commands, registration, status reports, control
// handlers and the service routine.
#include "service/service.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "common/base/exceptions.h"
#include "common/base/refptr.h"
#include "common/base/regkey.h"
#include "common/base/sha256.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/host/global.h"
#include "common/host/settings.h"
#include "platform/environment.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/instancelock.h"
#include "platform/lasterror.h"
#include "platform/regfile.h"
#include "platform/registry.h"
#include "platform/sqlitelogowner.h"
#include "platform/svcmgr.h"
#include "platform/transferstop.h"
#include "platform/waitable.h"
#include "service/config.h"
#include "service/ftp.h"
#include "service/internal.h"
#include "service/mainloop.h"
#include "service/scardmon.h"
#include "service/replaced_files.h"
#include "service/svclog.h"
#include "service/usage.h"

namespace {

constexpr size_t kMemoryReserveBytes = 262144;
constexpr uint32_t kStartWaitHintMs = 10000;
constexpr uint32_t kStopWaitHintMs = 5000;
constexpr int64_t kStopPollMs = 500;

// The status record and its report channel.
struct StatusState {
  std::mutex lock;
  platform::ServiceStatus status;
  bool registered = false;  // reports are made (service_main runs)
  uint32_t checkpoint = 1;  // the next checkpoint of a pending state
};

StatusState& Status() {
  static StatusState state;
  return state;
}

// The stop event, reached by the control handlers on their own thread, and
// a stop asked for before the event exists: the run honours it as soon as
// its main loop could start.
std::mutex g_stop_lock;
platform::UniqueWaitable g_stop_event;
bool g_stop_requested = false;
// The engine reported itself unhealthy: the run stops and the command
// exits with kExitUnhealthy.
bool g_unhealthy_stop = false;

std::atomic<char*> g_memory_reserve{nullptr};

void SetStopEvent() {
  std::lock_guard<std::mutex> hold(g_stop_lock);
  g_stop_requested = true;
  platform::RequestTransferStop();
  if (g_stop_event) platform::SetEvent(g_stop_event.get());
}

// Forgets a stop request (a new command starts, or a run honoured it).
void ForgetStopRequest() {
  std::lock_guard<std::mutex> hold(g_stop_lock);
  g_stop_requested = false;
  g_unhealthy_stop = false;
  platform::WithdrawTransferStop();
}

void ResetStatus() {
  StatusState& state = Status();
  std::lock_guard<std::mutex> hold(state.lock);
  state.status = platform::ServiceStatus();
  state.registered = false;
  state.checkpoint = 1;
}

void NewHandler() {
  if (!out_of_memory_handler(0)) throw std::bad_alloc();
}

// The simple error made of an engine exception: its class name, its full
// text and its stack text.
GStr ExceptionText(GFatalExc* exception) {
  GStr text = GStr::Printf("%s\n\t", exception->ClassName());
  text += exception->GetText();
  text += "\nStack dump:\n";
  text += exception->GetStackDump();
  return text;
}

// An error that ends the service routine: logged, and reported to the
// system log and standard error whatever the log settings.
void ReportFailure(const GStr& error) {
  log_message(kLogAlways, "Got exception: %s\n", error.c_str());
  report_to_system(platform::EVENTLOG_ERROR_TYPE, "Got exception: %s", error.c_str());
}

// The engine object for the application of the internal URLs, initialised.
// A failed initialisation is logged with its reason and the service runs
// on: the bridge answers the engine's requests 503 and starts it again
// later. An application without its key in the registry gets no engine:
// that configuration error is returned instead.
refptr<GGlobal> StartEngine(const GStr& application, GStr* configuration_error) {
  const GStr engine_key = EngineKeyPath(application);
  if (!GRegKey(platform::HKEY_LOCAL_MACHINE, engine_key, false).IsOpen()) {
    *configuration_error = GStr::Printf("the application '%s' of the internal URLs has no key HKEY_LOCAL_MACHINE\\%s",
                                        application.c_str(), engine_key.c_str());
    return {};
  }
  refptr<GGlobal> engine;
  try {
    engine = new GGlobal(platform::ProgramModule(), application);
  } catch (GFatalExc* exception) {
    GExcHolder hold(exception);
    exception->Handled();
    throw ExceptionText(exception);
  }
  // The engine's exit page stops the service in order, as a stop control
  // does: the request ends, the main loop sees the stop event, and the
  // teardown runs.
  engine->SetStopCallback(SetStopEvent);
  start_engine(engine.get());
  return engine;
}

// The environment variables that tell unixODBC where its drivers and data
// sources are: a unit carries them when they are set at install time.
constexpr const char* kOdbcPathVariables[] = {"ODBCSYSINI", "ODBCINI"};

// Hexadecimal digits of the digest that name a service's lock file.
constexpr size_t kLockNameDigits = 16;

// Takes the lock that keeps a second process off this service: one lock per
// service name (without regard to case, as the registry's keys compare) and
// registry file (by its resolved path), so that two processes never watch
// and empty the same folders. A refusal names the process that holds it and
// is reported as a failed start is. False when the lock was not taken.
bool TakeInstanceLock(const GStr& name, platform::InstanceLock* lock) {
  const std::string registry = platform::ResolvedPath(platform::RegistryPath());
  const std::string identity = platform::FoldedRegName(name.view()) + "\n" + registry;
  SHA256 digest;
  const std::string file_name =
      std::string(digest.Hash(identity.data(), static_cast<long>(identity.size())).HexDigest(), kLockNameDigits) +
      ".lock";
  long holder = 0;
  const unsigned error = lock->Take(file_name, &holder);
  if (error == 0) return true;
  GStr message;
  if (error == platform::ERROR_SHARING_VIOLATION) {
    message = GStr::Printf("%s is already running (pid %ld) with the registry '%s'; not starting it again",
                           name.c_str(), holder, registry.c_str());
  } else {
    message = GStr::Printf("%s cannot take its lock file '%s': %s", name.c_str(), lock->path().c_str(),
                           Win32ErrorText(error).c_str());
  }
  log_message(kLogAlways, "%s", message.c_str());
  report_to_system(platform::EVENTLOG_ERROR_TYPE, "%s", message.c_str());
  return false;
}

// The line that tells the start is done: the sections watched (a volume
// section still waiting for its volume so marked) and how to stop the
// service, in the console or as a unit. A configuration error that leaves
// the internal URLs unanswered takes its place.
void LogReady(const GStr& name, const GStr& configuration_error) {
  if (!configuration_error.IsEmpty()) {
    log_message(kLogAlways, "Configuration error: %s; its files are answered 503 until it is mended",
                configuration_error.c_str());
  }
  GStr sections;
  for (const SectionList* list : {&active_sections(), &waiting_sections()}) {
    for (const auto& section : *list) {
      if (!sections.IsEmpty()) sections += ", ";
      sections += PrintableLogText(section->name.view());
      if (list == &waiting_sections()) sections += " (waiting for its volume)";
      if (section->IsDirectoryMissing()) {
        sections += " (its directory " + PrintableLogText(section->directory.view()) + " is missing)";
      }
    }
  }
  bool as_unit = false;
  {
    StatusState& state = Status();
    std::lock_guard<std::mutex> hold(state.lock);
    as_unit = state.registered;
  }
  const GStr stop = as_unit ? GStr::Printf("systemctl stop %s", name.c_str()) : GStr("Ctrl-C");
  log_message(kLogMain, "Ready: watching %s; stop with %s", sections.c_str(), stop.c_str());
}

// The service routine's start steps from the configuration on, and the
// main loop.
void StartAndRun(const GStr& name, refptr<GGlobal>* engine) {
  const int count = read_config(name);
  replaced_files().UseStateFile(std::string((name + kReplacedFilesExtension).view()));
  log_message(kLogQueue, "Monitoring %d director%s", count, count == 1 ? "y" : "ies");
  // What the engine's SQLite file system does to a database's files on its
  // own (a log of another file moved aside) goes into the service log.
  platform::SetSqliteNoticeSink([](const std::string& text) { log_message(kLogMain, "%s", text.c_str()); });
  GStr configuration_error;
  if (const std::optional<GStr> application = internal_app_name()) {
    *engine = StartEngine(*application, &configuration_error);
  }
  set_internal_unavailable(configuration_error);

  platform::Waitable* event = platform::CreateEvent(true, false);
  if (!event) throw GStr::Printf("CreateEvent failed: %s", Win32ErrorText(platform::GetLastError()).c_str());
  {
    std::lock_guard<std::mutex> hold(g_stop_lock);
    g_stop_event.reset(event);
    if (g_stop_requested) platform::SetEvent(event);
  }
  set_service_status(platform::SERVICE_RUNNING, 0);

  SystemLoop system(event);
  MainLoop loop(&system);
  loop.Run([&name, &configuration_error] { LogReady(name, configuration_error); });
}

// "<program> running_as_service <name>", the program quoted when it holds
// a blank.
GStr ServiceCommandLine(const GStr& name) {
  const GStr program(platform::ModuleFileName());
  GStr line = program.Find(' ') >= 0 ? "\"" + program + "\"" : program;
  return line + " running_as_service " + name;
}

bool InstallCommand(const GStr& name) {
  install_service(name);
  return true;
}

bool HelpCommand(const GStr&) {
  print_usage(stdout);
  return true;
}

bool InteractiveCommand(const GStr& name) {
  platform::ControlSignalThread console({SIGINT, SIGTERM, SIGHUP}, [](int signal) {
    console_ctrl_handler(platform::ConsoleEventOfSignal(signal));
  });
  set_log_console(true);
  return run_service(name);
}

bool RunningAsServiceCommand(const GStr& name) {
  std::unique_ptr<platform::ControlSignalThread> dispatcher;
  try {
    dispatcher = std::make_unique<platform::ControlSignalThread>(std::vector<int>{SIGTERM, SIGINT}, [](int signal) {
      service_ctrl_handler(platform::ServiceControlOfSignal(signal));
    });
  } catch (const std::system_error& error) {
    throw GStr::Printf("Could not start service control dispatcher: %s",
                       Win32ErrorText(platform::ErrnoToWin32(error.code().value())).c_str());
  }
  return service_main(name);
}

// The commands by name.
struct Command {
  const char* name;
  bool (*run)(const GStr& name);
};
constexpr Command kCommands[] = {
    {"install", InstallCommand},
    {"uninstall", uninstall_service},
    {"interactive", InteractiveCommand},
    {"running_as_service", RunningAsServiceCommand},
    {"--help", HelpCommand},
};

}  // namespace

int service_command(int argc, char** argv) {
  ResetStatus();
  ForgetStopRequest();
  if (argc < 2) {
    print_usage(stderr);
    return 1;
  }
  const GStr command(argv[1]);
  const GStr name(argc > 2 ? argv[2] : kDefaultServiceName);
  for (const Command& known : kCommands) {
    if (!command.EqualsNoCase(known.name)) continue;
    try {
      const bool ok = known.run(name);
      if (service_stopped_unhealthy()) return kExitUnhealthy;
      return ok ? 0 : 1;
    } catch (const GStr& error) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "Illegal command '%s' specified.\n", argv[1]);
  return 1;
}

void install_service(const GStr& name) {
  std::string error = platform::OpenServiceManager();
  if (!error.empty()) throw GStr::Printf("Could not open service manager: %s", error.c_str());

  platform::ServiceUnit unit;
  unit.name = std::string(name.view());
  unit.display_name = std::string(GStr::Printf("%s v %s", name.c_str(), kProgramVersion).view());
  unit.command_line = std::string(ServiceCommandLine(name).view());
  // The service reads the registry file the installing shell names, and
  // unixODBC the drivers and data sources it names.
  if (const std::string registry = platform::ConfiguredRegistryPath(); !registry.empty()) {
    unit.environment.push_back("FENNOR_REGISTRY=" + platform::AbsolutePath(registry));
  }
  for (const char* variable : kOdbcPathVariables) {
    if (const std::string path = platform::EnvironmentValue(variable); !path.empty()) {
      unit.environment.push_back(std::string(variable) + "=" + platform::AbsolutePath(path));
    }
  }
  // Relative paths of the registry (Directory, Logfile, ...) keep meaning
  // what they mean here: the service starts in the installing folder.
  unit.working_directory = platform::CurrentDirectory();
  error = platform::CreateService(unit);
  if (!error.empty()) throw GStr::Printf("Could not register service: %s", error.c_str());
  std::printf("%s v %s installed as a service!\n", name.c_str(), kProgramVersion);
  std::printf("Unit file: %s (working directory %s)\n", platform::UnitPath(unit.name).c_str(),
              unit.working_directory.empty() ? "/" : unit.working_directory.c_str());
  std::printf(platform::HasSystemctl() ? "Enabled: it starts at boot.\n" : "systemctl not found: not enabled.\n");
  std::printf("Start it now with: systemctl start %s\n", name.c_str());
}

bool uninstall_service(const GStr& name) {
  std::string error = platform::OpenServiceManager();
  if (!error.empty()) throw GStr::Printf("Could not open service manager: %s", error.c_str());
  const std::string unit(name.view());
  if (!platform::ServiceExists(unit)) {
    std::printf("Cannot find service '%s' to uninstall!\n", name.c_str());
    return false;
  }
  platform::ServiceStop stop;
  if (stop.Start(unit)) {
    std::printf("Stopping service");
    std::fflush(stdout);
    while (!stop.Wait(kStopPollMs)) {
      std::printf(".");
      std::fflush(stdout);
    }
    std::printf(platform::IsServiceActive(unit) ? "\nService failed to stop.\n" : "\nService stopped.\n");
  }
  error = platform::DeleteService(unit);
  if (!error.empty()) throw GStr::Printf("Could not delete service: %s", error.c_str());
  std::printf("%s is no longer running as a service!\n", name.c_str());
  return true;
}

bool service_main(const GStr& name) {
  {
    StatusState& state = Status();
    std::lock_guard<std::mutex> hold(state.lock);
    state.registered = true;
    state.status.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
    state.status.service_specific_exit_code = 0;
  }
  set_service_status(platform::SERVICE_START_PENDING, kStartWaitHintMs);
  const bool ok = run_service(name);
  set_service_status(platform::SERVICE_STOPPED, 0);
  return ok;
}

void service_ctrl_handler(uint32_t control) {
  if (control != platform::SERVICE_CONTROL_STOP && control != platform::SERVICE_CONTROL_SHUTDOWN) return;
  set_service_status(platform::SERVICE_STOP_PENDING, kStopWaitHintMs);
  SetStopEvent();
}

void stop_service_unhealthy(const GStr& reason) {
  {
    std::lock_guard<std::mutex> hold(g_stop_lock);
    if (g_unhealthy_stop) return;
    g_unhealthy_stop = true;
  }
  log_message(kLogMain, "The engine reported itself unhealthy: %s", reason.c_str());
  SetStopEvent();
}

bool service_stopped_unhealthy() {
  std::lock_guard<std::mutex> hold(g_stop_lock);
  return g_unhealthy_stop;
}

bool console_ctrl_handler(uint32_t) {
  SetStopEvent();
  return true;
}

void set_service_status(uint32_t state, uint32_t wait_hint) {
  platform::ServiceStatus status;
  {
    StatusState& shared = Status();
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.status.current_state = state;
    shared.status.win32_exit_code = 0;
    shared.status.wait_hint = wait_hint;
    shared.status.controls_accepted = state == platform::SERVICE_START_PENDING
                                          ? 0
                                          : platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
    const bool settled = state == platform::SERVICE_RUNNING || state == platform::SERVICE_STOPPED;
    shared.status.checkpoint = settled ? 0 : shared.checkpoint++;
    if (!shared.registered) return;
    status = shared.status;
  }
  log_message(kLogDetails, "Service status: %s (checkpoint %u, wait hint %u ms)",
              platform::ServiceStateName(status.current_state), status.checkpoint, status.wait_hint);
  if (!platform::SetServiceStatus(status)) {
    log_message(kLogMain, "Could not set service status: %s", Win32ErrorText(platform::GetLastError()).c_str());
  }
}

platform::ServiceStatus current_service_status() {
  StatusState& state = Status();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.status;
}

bool run_service(const GStr& requested_name) {
  {
    std::lock_guard<std::mutex> hold(g_stop_lock);
    g_stop_event.reset();
  }
  const GStr name = requested_name.IsEmpty() ? GStr(kDefaultServiceName) : requested_name;
  set_log_source(name);
  platform::InstanceLock instance;
  if (!TakeInstanceLock(name, &instance)) return false;
  const std::new_handler previous_handler = std::set_new_handler(NewHandler);
  reserve_memory();

  refptr<GGlobal> engine;
  bool stopped_cleanly = true;
  try {
    StartAndRun(name, &engine);
  } catch (const GStr& error) {
    ReportFailure(error);
    stopped_cleanly = false;
  } catch (GFatalExc* exception) {
    GExcHolder hold(exception);
    exception->Handled();
    ReportFailure(ExceptionText(exception));
    stopped_cleanly = false;
  } catch (const std::bad_alloc& error) {
    ReportFailure(error.what());
    stopped_cleanly = false;
  }

  free_scard_monitor();
  free_sections();
  close_internet_session();
  {
    std::lock_guard<std::mutex> hold(g_stop_lock);
    g_stop_event.reset();
    g_stop_requested = false;
  }
  engine.reset();
  free_memory_reserve();
  std::set_new_handler(previous_handler);
  log_message(kLogMain, "### %s exits ###", name.c_str());
  return stopped_cleanly;
}

bool out_of_memory_handler(size_t size) {
  char* reserve = g_memory_reserve.exchange(nullptr);
  delete[] reserve;
  log_message(kLogAlways, "Out of memory error when trying to allocate %ld bytes", static_cast<long>(size));
  log_memory_status();
  return reserve != nullptr;
}

void reserve_memory() {
  char* reserve = new char[kMemoryReserveBytes];
  char* expected = nullptr;
  if (!g_memory_reserve.compare_exchange_strong(expected, reserve)) delete[] reserve;
}

void free_memory_reserve() { delete[] g_memory_reserve.exchange(nullptr); }
