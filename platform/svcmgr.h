// The service control manager as the service program needs it, on systemd.
//
// Registration: a service is a unit file "<name>.service" in the unit
// directory (FENNOR_UNIT_DIR, by default /etc/systemd/system), enabled (by
// the unit file's full path, so that a directory outside systemd's search
// path is linked into it) and disabled with systemctl when systemctl is
// found on the search path.
// systemctl is run from an argument vector, never through a shell.
//
// Control: SIGTERM and SIGINT, taken by a thread of their own (sigwait on a
// blocked set), are the stop and shutdown controls of a service and the
// console events of a console program. Status reports go to systemd's
// notification socket (NOTIFY_SOCKET) when the service runs under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace platform {

// Service type, states, accepted controls and controls.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Console events.
constexpr uint32_t CTRL_C_EVENT = 0;
constexpr uint32_t CTRL_CLOSE_EVENT = 2;
constexpr uint32_t CTRL_SHUTDOWN_EVENT = 6;

// A service's status as it reports it.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
};

// Registration -----------------------------------------------------------------

// The unit directory: FENNOR_UNIT_DIR when set, else /etc/systemd/system.
std::string UnitDirectory();

// The running program's absolute path.
std::string ModuleFileName();

// The running program's module handle: a value, never null, that stands for
// the program where an interface asks for its module.
void* ProgramModule();

// Checks that the unit directory is a directory that takes new files.
// Returns "" or the error text, which names the directory.
std::string OpenServiceManager();

// What a unit file holds.
struct ServiceUnit {
  std::string name;          // unit "<name>.service": letters, digits, ":", "-", "_", "." ("." and "-" not first)
  std::string display_name;  // its description
  std::string command_line;  // the program and its arguments, a blank-holding program quoted
  std::vector<std::string> environment;  // "NAME=value" texts for the service's environment
  std::string working_directory;         // the service's working directory (absolute); empty: systemd's "/"
};

// Writes the unit file: started at boot by multi-user.target, restarted on
// failure, of type notify, in the working directory given; and enables it
// when systemctl is there (HasSystemctl). The command
// line's words and the environment assignments are written in systemd's
// syntax ("%" and "\" escaped, quoted when they hold a blank or a quote),
// the working directory with "%" escaped. A name that cannot name a unit
// (error 123, with the characters a name may hold), a text with a control
// character (error 87), or a unit that exists is refused; a failed enable
// removes the file again. Returns "" or the error text.
std::string CreateService(const ServiceUnit& unit);

// True when systemctl is on the search path.
bool HasSystemctl();

// The path of the unit file of name in the unit directory.
std::string UnitPath(const std::string& name);

// True when the unit file of name exists.
bool ServiceExists(const std::string& name);

// True when systemctl reports the unit active.
bool IsServiceActive(const std::string& name);

// Disables the unit (when systemctl is there) and removes its file.
// Returns "" or the error text.
std::string DeleteService(const std::string& name);

// The stop control of a registered service: "systemctl stop" running as a
// child while the caller watches it.
class ServiceStop {
 public:
  // Starts stopping the unit. False when the stop is not accepted: systemctl
  // is missing, the unit is not active, or the call cannot start.
  bool Start(const std::string& name);
  // Waits up to milliseconds for the stop call to end; true when it ended.
  bool Wait(int64_t milliseconds);

 private:
  ChildProcess child_;
};

// Control ----------------------------------------------------------------------

// Calls handler(signal) on a thread of its own for each of the signals
// received. The signals are blocked in the constructing thread, and so in
// every thread it starts afterwards: construct it before other threads
// exist. They stay blocked after the object is gone.
class ControlSignalThread {
 public:
  ControlSignalThread(std::vector<int> signals, std::function<void(int signal)> handler);
  ~ControlSignalThread();
  ControlSignalThread(const ControlSignalThread&) = delete;
  ControlSignalThread& operator=(const ControlSignalThread&) = delete;

 private:
  void Run();

  std::vector<int> signals_;
  std::function<void(int)> handler_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// The console event a signal stands for: SIGINT Ctrl-C, SIGHUP the console
// closed, SIGTERM shutdown.
uint32_t ConsoleEventOfSignal(int signal);

// The service control a signal stands for: SIGTERM stop, SIGINT shutdown.
uint32_t ServiceControlOfSignal(int signal);

// Sends one notification datagram ("READY=1", "STATUS=..." lines) to the
// socket named by NOTIFY_SOCKET (a path, or "@" for an abstract name).
// True when none is named or the datagram was sent; else false with the
// last error set.
bool NotifyServiceManager(const std::string& message);

// The name of a service state ("start pending", "running", "stop pending",
// "stopped"); "" for another number.
const char* ServiceStateName(uint32_t state);

// Reports a status to systemd: READY=1 for running, STOPPING=1 for
// stop-pending, a STATUS line naming the state, and EXTEND_TIMEOUT_USEC
// from a wait hint. True when sent (or no socket is named).
bool SetServiceStatus(const ServiceStatus& status);

}  // namespace platform
