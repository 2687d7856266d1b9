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
// Maps errno, stores it as the last error and returns it.
unsigned SetLastErrorFromErrno();

// A one-line description of a Windows error number.
std::string ErrorText(unsigned code);

}  // namespace platform
