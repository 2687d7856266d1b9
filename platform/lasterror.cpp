// Last-error slot and the errno to Windows error table.
#include "platform/lasterror.h"
#include "platform/winerror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

thread_local unsigned t_last_error = 0;

// errno values and the Windows numbers callers test for.
struct ErrnoRow {
  int error;
  unsigned code;
};
constexpr ErrnoRow kErrnoRows[] = {
    {EACCES, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EIO, ERROR_IO_DEVICE},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOTDIR, ERROR_DIRECTORY},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOSPC, ERROR_DISK_FULL},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ECANCELED, ERROR_CANCELLED},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
};

// Texts of the Windows-only numbers that no errno value describes.
struct TextRow {
  unsigned code;
  const char* text;
};
constexpr TextRow kTextRows[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_ALREADY_ASSIGNED, "The local device name is already in use."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The file name, directory name or volume label syntax is incorrect."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a program that can be run."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_DEVICE_IN_USE, "The device is in use by an active process and cannot be disconnected."},
    // WinINet errors of FTP sessions.
    {ERROR_INTERNET_TIMEOUT, "The request has timed out."},
    {ERROR_INTERNET_EXTENDED_ERROR, "The server refused the request."},
    {ERROR_INTERNET_INTERNAL_ERROR, "An internal error occurred in the internet client."},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name could not be resolved."},
    {ERROR_INTERNET_LOGIN_FAILURE, "The request to connect and log on to an FTP server failed."},
    {ERROR_INTERNET_CANNOT_CONNECT, "The attempt to connect to the server failed."},
    {ERROR_INTERNET_CONNECTION_ABORTED, "The connection with the server has been terminated."},
    {ERROR_INTERNET_CONNECTION_RESET, "The connection with the server has been reset."},
    {ERROR_FTP_TRANSFER_IN_PROGRESS, "There is already an FTP request in progress on this session."},
    {ERROR_FTP_NO_PASSIVE_MODE, "The FTP data connection could not be opened."},
    {ERROR_INTERNET_INVALID_URL, "The URL is invalid."},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "The handle is not in a state that allows this operation."},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "The requested header was not found."},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server's answer could not be understood."},
    {ERROR_WINHTTP_REDIRECT_FAILED, "The redirection could not be followed."},
    {ERROR_WINHTTP_SECURE_FAILURE, "The secure connection could not be established: the server certificate or the TLS handshake failed."},
    // CryptoAPI.
    {NTE_BAD_KEY, "The key is not valid."},
    {NTE_BAD_DATA, "The data is not valid."},
    {NTE_BAD_VER, "The key blob has a version that is not supported."},
    {NTE_BAD_ALGID, "The algorithm is not supported."},
    {NTE_BAD_FLAGS, "The flags are not valid."},
    {NTE_BAD_TYPE, "The type is not valid."},
    {NTE_BAD_KEY_STATE, "The key cannot be used in this state."},
    {NTE_BAD_HASH_STATE, "The hash cannot be used in this state."},
    {NTE_NO_KEY, "The key does not exist."},
    {NTE_EXISTS, "The object already exists."},
    {NTE_BAD_KEYSET, "The key container does not exist."},
    {NTE_PROV_TYPE_NOT_DEF, "The provider type is not defined."},
    {NTE_KEYSET_NOT_DEF, "The provider does not exist."},
    {NTE_FAIL, "An internal error occurred in the cryptographic provider."},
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
