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
};

// Texts of the Windows-only numbers that no errno value describes.
struct TextRow {
  unsigned code;
  const char* text;
};
constexpr TextRow kTextRows[] = {
    {0, "The operation completed successfully."},
    {122, "The data area passed to a system call is too small."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {298, "Too many posts were made to a semaphore."},
    {1460, "This operation returned because the timeout period expired."},
};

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

std::string ErrorText(unsigned code) {
  for (const auto& row : kTextRows) {
    if (row.code == code) return row.text;
  }
  if (code & kUnmappedErrno) return std::strerror(static_cast<int>(code & ~kUnmappedErrno));
  for (const auto& row : kErrnoRows) {
    if (row.code == code) return std::strerror(row.error);
  }
  char text[48];
  std::snprintf(text, sizeof text, "Unknown error %u.", code);
  return text;
}

}  // namespace platform
