// The calling thread's last error as a Windows error number. The platform
// layers store the number a caller expects (2 file not found, 5 access
// denied, 87 bad parameter, 1460 time-out, ...), mapping errno where the
// failure came from the C library.
#pragma once

#include <string>

namespace platform {

unsigned GetLastError();
void SetLastError(unsigned code);

// The Windows number for an errno value (unknown values: 0x20000000 | errno).
unsigned ErrnoToWin32(int error);
// The socket error number (WSAE...) for an errno value of a socket call;
// values with no socket number map as ErrnoToWin32 does.
unsigned SocketErrorOfErrno(int error);
// Maps errno, stores it as the last error and returns it.
unsigned SetLastErrorFromErrno();
// Stores code as the last error and returns false: how a call that fails
// with a Windows error number ends.
inline bool FailWithError(unsigned code) {
  SetLastError(code);
  return false;
}

// A one-line description of a Windows error number ("Unknown error N." when
// there is none).
std::string ErrorText(unsigned code);

// The one-line description of a Windows error number: true and the text when
// the number has one (our own table for the Windows-only numbers, the C
// library's message for those that stand for an errno value), else false.
bool FindErrorText(unsigned code, std::string* text);

}  // namespace platform
