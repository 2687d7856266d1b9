// Unit files, systemctl calls, the control signal thread and systemd's
// notification socket.
#include "platform/svcmgr.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/charclass.h"
#include "platform/lasterror.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"


namespace platform {
namespace {

constexpr const char kDefaultUnitDirectory[] = "/etc/systemd/system";
constexpr const char kUnitSuffix[] = ".service";
constexpr size_t kLongestUnitName = 255;

// Windows numbers of the refusals.
constexpr unsigned kServiceExists = 1073;

// Names of the states in the STATUS line.
struct StateName {
  uint32_t state;
  const char* name;
  const char* line;  // the state's own notification line, or null
};
constexpr StateName kStateNames[] = {
    {SERVICE_STOPPED, "stopped", nullptr},
    {SERVICE_START_PENDING, "start pending", nullptr},
    {SERVICE_STOP_PENDING, "stop pending", "STOPPING=1"},
    {SERVICE_RUNNING, "running", "READY=1"},
};

// "text (number)", as the system's error texts read.
std::string ErrorTextOf(unsigned code) { return ErrorText(code) + " (" + std::to_string(code) + ")"; }

std::string ErrnoTextOf(int error) { return ErrorTextOf(ErrnoToWin32(error)); }

bool IsUnitNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.';
}

// A name systemctl can take: not empty, not starting with "." (hidden) or
// "-" (systemctl would read it as an option), short enough for a unit.
bool IsValidUnitName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name[0] == '-' || name.size() + sizeof kUnitSuffix - 1 > kLongestUnitName) {
    return false;
  }
  for (char c : name) {
    if (!IsUnitNameCharacter(c)) return false;
  }
  return true;
}

std::string UnitFileName(const std::string& name) { return name + kUnitSuffix; }

// The path of systemctl on the search path, or "".
std::string FindSystemctl() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string directories = path;
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(start, end - start);
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/systemctl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return environment;
}

// Starts systemctl with the arguments; false when systemctl is missing or
// cannot start.
bool StartSystemctl(ChildProcess* child, const std::vector<std::string>& arguments) {
  const std::string systemctl = FindSystemctl();
  if (systemctl.empty()) return false;
  std::vector<std::string> command{systemctl};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return child->Start(command, CurrentEnvironment()) == 0;
}

// Runs systemctl to its end. Returns "" when it exited with 0, else the
// error text.
std::string RunSystemctl(const std::vector<std::string>& arguments) {
  ChildProcess child;
  if (!StartSystemctl(&child, arguments)) return "cannot run systemctl";
  child.Wait(-1);
  if (child.ExitCode() == 0) return "";
  std::string call = "systemctl";
  for (const std::string& argument : arguments) call += " " + argument;
  return call + " exited with status " + std::to_string(child.ExitCode());
}

// Whether a text can go into a unit file line: no control character (a
// line feed would start a line of the writer's choosing).
bool IsUnitText(const std::string& text) {
  for (char c : text) {
    if (charclass::IsControl(c)) return false;
  }
  return true;
}

// A text for a unit file line: "%" doubled (systemd's specifiers) and "\"
// doubled (its escapes).
std::string UnitEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%' || c == '\\') escaped += c;
    escaped += c;
  }
  return escaped;
}

// A path setting's value: systemd takes it as it stands (blanks, quotes
// and "\" included) but for its specifiers, so only "%" is doubled.
std::string UnitPathValue(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += c;
    escaped += c;
  }
  return escaped;
}

// One word of a command or assignment in systemd's syntax: escaped, and
// in double quotes (with "\"" for a quote) when it holds a blank or a quote
// character, which systemd would otherwise split at or take away.
std::string UnitWord(const std::string& word) {
  const std::string escaped = UnitEscaped(word);
  if (!word.empty() && word.find_first_of(" \"'") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (char c : escaped) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The words of a command line: separated by blanks outside double quotes,
// the quotes taken away.
std::vector<std::string> CommandWords(const std::string& command_line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string UnitText(const ServiceUnit& unit) {
  std::string text = "[Unit]\nDescription=" + UnitEscaped(unit.display_name) + "\n\n";
  text += "[Service]\nType=notify\nExecStart=";
  const std::vector<std::string> words = CommandWords(unit.command_line);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += UnitWord(words[i]);
  }
  text += "\n";
  for (const std::string& assignment : unit.environment) text += "Environment=" + UnitWord(assignment) + "\n";
  if (!unit.working_directory.empty()) text += "WorkingDirectory=" + UnitPathValue(unit.working_directory) + "\n";
  text += "Restart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

// Writes the unit file; it must not exist yet.
std::string WriteUnitFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? ErrorTextOf(kServiceExists) : ErrnoTextOf(errno);
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (written) return "";
  ::unlink(path.c_str());
  return ErrnoTextOf(error);
}

// The socket address of NOTIFY_SOCKET; false when it is unset or unusable.
bool NotifyAddress(struct sockaddr_un* address, socklen_t* length) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return false;
  const size_t size = std::strlen(name);
  if (size >= sizeof address->sun_path || (name[0] != '/' && name[0] != '@')) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, name, size);
  if (name[0] == '@') address->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + size + (name[0] == '@' ? 0 : 1));
  return true;
}

}  // namespace

std::string UnitDirectory() {
  const char* configured = std::getenv("FENNOR_UNIT_DIR");
  return configured && *configured ? configured : kDefaultUnitDirectory;
}

std::string UnitPath(const std::string& name) { return UnitDirectory() + "/" + UnitFileName(name); }

std::string ModuleFileName() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

void* ProgramModule() {
  // A program has one module; any address of its own stands for it.
  static char module;
  return &module;
}

std::string OpenServiceManager() {
  const std::string directory = UnitDirectory();
  const std::string place = "the unit directory '" + directory + "': ";
  struct stat status;
  if (::stat(directory.c_str(), &status) != 0) return place + ErrnoTextOf(errno);
  if (!S_ISDIR(status.st_mode)) return place + ErrnoTextOf(ENOTDIR);
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return place + ErrnoTextOf(errno);
  return "";
}

std::string CreateService(const ServiceUnit& unit) {
  if (!IsValidUnitName(unit.name)) {
    return ErrorTextOf(ERROR_INVALID_NAME) + ": a service name holds only letters, digits, ':', '-', '_' and '.', " +
           "starts with neither '.' nor '-' and is at most " +
           std::to_string(kLongestUnitName - (sizeof kUnitSuffix - 1)) + " characters long";
  }
  bool clean = IsUnitText(unit.display_name) && IsUnitText(unit.command_line) && IsUnitText(unit.working_directory);
  for (const std::string& assignment : unit.environment) clean = clean && IsUnitText(assignment);
  if (!clean) return ErrorTextOf(ERROR_INVALID_PARAMETER);
  const std::string path = UnitPath(unit.name);
  std::string error = WriteUnitFile(path, UnitText(unit));
  if (!error.empty() || FindSystemctl().empty()) return error;
  // A system without a running systemd has nothing to reload; enabling
  // works on the files alone. The unit is enabled by its file's full path,
  // so that a unit directory outside systemd's search path (FENNOR_UNIT_DIR)
  // is linked into it rather than not found.
  RunSystemctl({"daemon-reload"});
  error = RunSystemctl({"enable", path});
  if (!error.empty()) ::unlink(path.c_str());
  return error;
}

bool HasSystemctl() { return !FindSystemctl().empty(); }

bool ServiceExists(const std::string& name) {
  if (!IsValidUnitName(name)) return false;
  struct stat status;
  return ::lstat(UnitPath(name).c_str(), &status) == 0;
}

bool IsServiceActive(const std::string& name) {
  return IsValidUnitName(name) && RunSystemctl({"is-active", "--quiet", UnitFileName(name)}).empty();
}

std::string DeleteService(const std::string& name) {
  if (!FindSystemctl().empty()) {
    const std::string error = RunSystemctl({"disable", UnitFileName(name)});
    if (!error.empty()) return error;
  }
  if (::unlink(UnitPath(name).c_str()) != 0) return ErrnoTextOf(errno);
  if (!FindSystemctl().empty()) RunSystemctl({"daemon-reload"});
  return "";
}

bool ServiceStop::Start(const std::string& name) {
  if (!IsServiceActive(name)) return false;
  return StartSystemctl(&child_, {"stop", UnitFileName(name)});
}

bool ServiceStop::Wait(int64_t milliseconds) { return child_.Wait(milliseconds); }

ControlSignalThread::ControlSignalThread(std::vector<int> signals, std::function<void(int)> handler)
    : signals_(std::move(signals)), handler_(std::move(handler)) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals_) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Run(); });
}

ControlSignalThread::~ControlSignalThread() {
  ending_.store(true);
  pthread_kill(thread_.native_handle(), signals_.front());
  thread_.join();
}

void ControlSignalThread::Run() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals_) sigaddset(&set, signal);
  for (;;) {
    int received = 0;
    if (sigwait(&set, &received) != 0) continue;
    if (ending_.load()) return;
    handler_(received);
  }
}

uint32_t ConsoleEventOfSignal(int signal) {
  if (signal == SIGINT) return CTRL_C_EVENT;
  if (signal == SIGHUP) return CTRL_CLOSE_EVENT;
  return CTRL_SHUTDOWN_EVENT;
}

uint32_t ServiceControlOfSignal(int signal) {
  return signal == SIGINT ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP;
}

bool NotifyServiceManager(const std::string& message) {
  struct sockaddr_un address;
  socklen_t length = 0;
  if (!NotifyAddress(&address, &length)) return true;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const struct sockaddr*>(&address), length);
  if (sent < 0) SetLastErrorFromErrno();
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

const char* ServiceStateName(uint32_t state) {
  for (const StateName& row : kStateNames) {
    if (row.state == state) return row.name;
  }
  return "";
}

bool SetServiceStatus(const ServiceStatus& status) {
  std::string message;
  for (const StateName& row : kStateNames) {
    if (row.state != status.current_state) continue;
    if (row.line) message += std::string(row.line) + "\n";
    message += std::string("STATUS=") + row.name + "\n";
  }
  if (status.wait_hint > 0) {
    message += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.wait_hint} * 1000) + "\n";
  }
  return NotifyServiceManager(message);
}

}  // namespace platform
