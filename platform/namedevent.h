// Events that another process can signal by name (in place of named kernel
// events): the owner holds a listening stream socket in the abstract
// namespace, "\0" + name, which the kernel frees when the owner's process
// ends. A signal is a connection that carries one byte. The environment
// variable FENNOR_EVENT_SCOPE, when set, goes in front of every name, so
// that test processes of one name stay apart.
#pragma once

#include <memory>
#include <string>

namespace platform {

// An auto-reset named event held by this process. Only a peer that runs as
// this process's user or as root signals it: the abstract namespace knows
// no permissions, so the peer's credentials are checked on each signal.
class NamedEvent {
 public:
  // Takes the name. Null with the last error ERROR_ALREADY_EXISTS when
  // another holds it, ERROR_FILENAME_EXCED_RANGE for a name too long for a
  // socket address, or the system's error.
  static std::unique_ptr<NamedEvent> Create(const std::string& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // A descriptor that becomes readable when a signal may have come; a
  // caller waiting on several sources polls it and then calls Check.
  int fd() const { return fd_; }
  // Takes the signals that came; true when at least one did.
  bool Check();
  // The process id of the last peer whose signal Check took (0: none yet).
  int LastSignaller() const { return signaller_; }

 private:
  explicit NamedEvent(int fd) : fd_(fd) {}
  int fd_;
  int signaller_ = 0;
};

// Signals the event of the name that another holds. False with the last
// error ERROR_FILE_NOT_FOUND when nobody holds it.
bool SignalNamedEvent(const std::string& name);

// Whether the process of the id (a signaller's, say) still runs; false for 0.
bool ProcessIsAlive(int pid);

}  // namespace platform
