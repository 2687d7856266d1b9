// Last-error slot and the errno to Windows error table.
#include "platform/lasterror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

thread_local unsigned t_last_error = 0;

constexpr unsigned kUnmappedErrno = 0x20000000;

// errno values and the Windows numbers callers test for.
struct ErrnoRow {
  int error;
  unsigned code;
};
constexpr ErrnoRow kErrnoRows[] = {
    {EACCES, 5},    {ENOENT, 2},    {EIO, 1117},     {EBADF, 6},       {EAGAIN, 33},  {ENOMEM, 8},
    {EPERM, 5},     {EBUSY, 32},    {EEXIST, 80},    {EXDEV, 17},      {ENOTDIR, 267}, {EISDIR, 5},
    {EINVAL, 87},   {ENFILE, 4},    {EMFILE, 4},     {ENOSPC, 112},    {EROFS, 19},   {EPIPE, 109},
    {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {ELOOP, 1921}, {ETIMEDOUT, 1460}, {ENOSYS, 50}, {ECANCELED, 1223},
    {ENOEXEC, 193},
};

// Texts of the Windows-only numbers that no errno value describes.
struct TextRow {
  unsigned code;
  const char* text;
};
constexpr TextRow kTextRows[] = {
    {0, "The operation completed successfully."},
    {18, "There are no more files."},
    {21, "The device is not ready."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {85, "The local device name is already in use."},
    {122, "The data area passed to a system call is too small."},
    {123, "The file name, directory name or volume label syntax is incorrect."},
    {193, "The file is not a program that can be run."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {298, "Too many posts were made to a semaphore."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1060, "The specified service does not exist as an installed service."},
    {1073, "The specified service already exists."},
    {1314, "A required privilege is not held by the client."},
    {1332, "No mapping between account names and security IDs was done."},
    {1460, "This operation returned because the timeout period expired."},
    {2404, "The device is in use by an active process and cannot be disconnected."},
    {12005, "The URL is invalid."},
    {12006, "The URL does not use a recognized protocol."},
};

// The C library's message for an errno value, or null for an unknown value.
const char* ErrnoDescription(int error) { return strerrordesc_np(error); }

}  // namespace

unsigned GetLastError() { return t_last_error; }

void SetLastError(unsigned code) { t_last_error = code; }

unsigned ErrnoToWin32(int error) {
  for (const auto& row : kErrnoRows) {
    if (row.error == error) return row.code;
  }
  return kUnmappedErrno | static_cast<unsigned>(error);
}

unsigned SetLastErrorFromErrno() {
  const unsigned code = ErrnoToWin32(errno);
  t_last_error = code;
  return code;
}

bool FindErrorText(unsigned code, std::string* text) {
  for (const auto& row : kTextRows) {
    if (row.code == code) {
      *text = row.text;
      return true;
    }
  }
  const char* description = nullptr;
  if (code & kUnmappedErrno) {
    description = ErrnoDescription(static_cast<int>(code & ~kUnmappedErrno));
  } else {
    for (const auto& row : kErrnoRows) {
      if (row.code == code) {
        description = ErrnoDescription(row.error);
        break;
      }
    }
  }
  if (!description) return false;
  *text = description;
  return true;
}

std::string ErrorText(unsigned code) {
  std::string text;
  if (FindErrorText(code, &text)) return text;
  char unknown[48];
  std::snprintf(unknown, sizeof unknown, "Unknown error %u.", code);
  return unknown;
}

}  // namespace platform
