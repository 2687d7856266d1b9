// Last-error slot and the errno to Windows error table.
#include "platform/lasterror.h"
#include "platform/winerror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// There is one slot per thread, so a failure on one thread cannot overwrite the code another is
// about to read. An errno value is translated through the row tables, kept here by
// SetLastErrorFromErrno, and read back with GetLastError; SetLastError stores a code that is
// already a Windows number. FindErrorText and ErrorText take the code as an argument and do not
// look at the slot. Nothing here clears it on success, so a stored code stays until the same
// thread stores another. A new thread starts with 0.
thread_local unsigned t_last_error = 0;

// errno values and the Windows numbers callers test for.
struct ErrnoRow {
  // The searches from errno stop at the first match, so a value belongs in a table once; a second
  // row for it would never be reached. On Linux EWOULDBLOCK is the same number as EAGAIN and needs
  // no row of its own.
  int error;
  // Several rows may share a code, as EACCES, EPERM and EISDIR share ERROR_ACCESS_DENIED. The way
  // back from a code to an errno value therefore cannot tell which of them it was.
  unsigned code;
};
// Searched from the top in both directions. ErrnoToWin32 matches the errno column, where the
// values differ and the order makes no difference. FindErrorText matches the code column, where
// the first row wins: ERROR_ACCESS_DENIED is described with the message of EACCES, and
// ERROR_TOO_MANY_OPEN_FILES with that of ENFILE, not EMFILE. Moving rows that share a code changes
// the message users see.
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

// errno values of socket calls and the socket error numbers.
constexpr ErrnoRow kSocketErrnoRows[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Texts of the Windows-only numbers that no errno value describes.
struct TextRow {
  // Win32 numbers, socket numbers and HRESULTs stand in this one column, and the lookup cannot
  // tell which family a number came from. If two rows held the same number, only the upper one
  // would be found.
  unsigned code;
  // Points to a string literal, which lives as long as the program; FindErrorText copies it into
  // the caller's string.
  const char* text;
};
// These rows are tried before the errno messages, so they also override them: ERROR_NOT_SUPPORTED,
// ERROR_TIMEOUT and ERROR_BAD_EXE_FORMAT have errno rows too, but are described with the text
// given here. Each code of the socket table needs a row here, because the fallback through errno
// searches only kErrnoRows; a socket code added without a text would come out of ErrorText as an
// unknown error.
constexpr TextRow kTextRows[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_ALREADY_ASSIGNED, "The local device name is already in use."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The file name, directory name or volume label syntax is incorrect."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a program that can be run."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_INVALID_INDEX, "The index is invalid."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_DEVICE_IN_USE, "The device is in use by an active process and cannot be disconnected."},
    // Socket errors.
    {WSAEINTR, "A blocking operation was interrupted."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond after a period of time."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSAESOCKTNOSUPPORT, "The socket type is not supported."},
    {WSATYPE_NOT_FOUND, "The service name is not known for the socket type."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "The name server did not answer in time; the lookup may succeed later."},
    {WSANO_RECOVERY, "The name lookup failed with an error that a retry will not mend."},
    {WSANO_DATA, "The name is valid, but it has no data of the requested type."},
    // WinINet errors of FTP sessions.
    {ERROR_INTERNET_TIMEOUT, "The request has timed out."},
    {ERROR_INTERNET_EXTENDED_ERROR, "The server refused the request."},
    {ERROR_INTERNET_INTERNAL_ERROR, "An internal error occurred in the internet client."},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name could not be resolved."},
    {ERROR_INTERNET_LOGIN_FAILURE, "The request to connect and log on to an FTP server failed."},
    {ERROR_INTERNET_OPERATION_CANCELLED, "The operation was cancelled: the service is stopping."},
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
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "The server's answer has a header larger than the limit (100 KB): it was refused."},
    {ERROR_WINHTTP_SECURE_FAILURE, "The secure connection could not be established: the server certificate or the TLS handshake failed."},
    // CryptoAPI.
    {SCARD_F_INTERNAL_ERROR, "An internal consistency check failed."},
    {SCARD_E_CANCELLED, "The action was cancelled by an SCardCancel request."},
    {SCARD_E_INVALID_HANDLE, "The supplied handle was invalid."},
    {SCARD_E_INVALID_PARAMETER, "One or more of the supplied parameters could not be properly interpreted."},
    {SCARD_E_NO_MEMORY, "Not enough memory available to complete this command."},
    {SCARD_E_INSUFFICIENT_BUFFER, "The data buffer to receive returned data is too small for the returned data."},
    {SCARD_E_UNKNOWN_READER, "The specified reader name is not recognized."},
    {SCARD_E_TIMEOUT, "The user-specified timeout value has expired."},
    {SCARD_E_SHARING_VIOLATION, "The smart card cannot be accessed because of other connections outstanding."},
    {SCARD_E_NO_SMARTCARD, "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {SCARD_E_UNKNOWN_CARD, "The specified smart card name is not recognized."},
    {SCARD_E_PROTO_MISMATCH, "The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {SCARD_E_NOT_READY, "The reader or smart card is not ready to accept commands."},
    {SCARD_E_INVALID_VALUE, "One or more of the supplied parameters values could not be properly interpreted."},
    {SCARD_E_NOT_TRANSACTED, "An attempt was made to end a non-existent transaction."},
    {SCARD_E_READER_UNAVAILABLE, "The specified reader is not currently available for use."},
    {SCARD_E_NO_SERVICE, "The Smart card resource manager is not running."},
    {SCARD_E_SERVICE_STOPPED, "The Smart card resource manager has shut down."},
    {SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader."},
    {SCARD_W_UNRESPONSIVE_CARD, "The smart card is not responding to a reset."},
    {SCARD_W_UNPOWERED_CARD, "Power has been removed from the smart card, so that further communication is not possible."},
    {SCARD_W_RESET_CARD, "The smart card has been reset, so any shared state information is invalid."},
    {SCARD_W_REMOVED_CARD, "The smart card has been removed, so that further communication is not possible."},
    {NTE_BAD_KEY, "The key is not valid."},
    {NTE_BAD_LEN, "The length of the data is not valid."},
    {NTE_BAD_DATA, "The data is not valid."},
    {NTE_BAD_SIGNATURE, "The signature is not valid."},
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
    // Component results.
    {S_FALSE, "The call succeeded with a negative answer."},
    {E_NOTIMPL, "The operation is not implemented."},
    {E_NOINTERFACE, "The object does not offer the interface asked for."},
    {E_POINTER, "A required pointer is missing."},
    {E_FAIL, "The operation failed."},
    {E_OUTOFMEMORY, "There is not enough memory for the operation."},
    {E_INVALIDARG, "One or more arguments are not valid."},
    {REGDB_E_CLASSNOTREG, "The class is not registered."},
    {CO_E_CLASSSTRING, "The class name is not a known program identifier or class identifier."},
    {CLASS_E_NOAGGREGATION, "The class cannot be created as part of an aggregate."},
    {E_ADS_BAD_PATHNAME, "An invalid directory pathname was passed."},
    {E_ADS_UNKNOWN_OBJECT, "An unknown directory object was requested."},
    {E_ADS_BAD_PARAMETER, "One or more input parameters are invalid."},
    {E_ADS_PROPERTY_NOT_FOUND, "The directory property cannot be found in the cache."},
    {DISP_E_UNKNOWNINTERFACE, "The interface identifier passed to the call is not the null identifier."},
    {DISP_E_MEMBERNOTFOUND, "The object has no such member, or the member cannot be called this way."},
    {DISP_E_PARAMNOTFOUND, "A required parameter was not passed."},
    {DISP_E_TYPEMISMATCH, "An argument has a type the member cannot take."},
    {DISP_E_UNKNOWNNAME, "The object knows no member of that name."},
    {DISP_E_NONAMEDARGS, "The member takes no named arguments."},
    {DISP_E_BADVARTYPE, "A value has a type code that is not valid."},
    {DISP_E_EXCEPTION, "The object raised an exception."},
    {DISP_E_OVERFLOW, "A value does not fit the type it is converted to."},
    {DISP_E_BADINDEX, "The index is out of range."},
    {DISP_E_UNKNOWNLCID, "The locale identifier is not known."},
    {DISP_E_ARRAYISLOCKED, "The array is locked."},
    {DISP_E_BADPARAMCOUNT, "The number of arguments does not fit the member."},
    {DISP_E_PARAMNOTOPTIONAL, "A parameter that is not optional was left out."},
    {DISP_E_BADCALLEE, "The member cannot be called."},
    {DISP_E_NOTACOLLECTION, "The object is not a collection."},
    {TYPE_E_LIBNOTREGISTERED, "The type library is not registered."},
    {TYPE_E_ELEMENTNOTFOUND, "The type information has no such element."},
    {TYPE_E_TYPEMISMATCH, "The types do not match."},
    {TYPE_E_CANTLOADLIBRARY, "The type library could not be loaded."},
    {TYPE_E_INVDATAREAD, "The type library is not in the expected format."},
    {TYPE_E_UNDEFINEDTYPE, "The type library refers to a type it does not describe."},
    {TYPE_E_NAMECONFLICT, "The type library describes a name twice."},
    {TYPE_E_SIZETOOBIG, "The type library is too large."},
    {TYPE_E_CIRCULARTYPE, "The type library has a type that refers to itself."},
    {CO_E_NOTINITIALIZED, "The component library has not been initialised on this thread."},
    {CO_E_SERVER_EXEC_FAILURE, "The server of the class could not be started."},
    {REGDB_E_READREGDB, "The class registry could not be read."},
    {REGDB_E_KEYMISSING, "The class registry has no such key."},
    {MK_E_UNAVAILABLE, "No running object of the class is available."},
    {RPC_E_DISCONNECTED, "The object has been disconnected from its clients."},
    {XML_E_PARSE, "The XML document could not be parsed."},
    {XSLT_E_FAILED, "The XSLT stylesheet could not be compiled or applied."},
};

// The C library's message for an errno value, or null for an unknown value.
const char* ErrnoDescription(int error) { return strerrordesc_np(error); }

}  // namespace

// Reading does not reset the slot, so the value says something about a call only if that call is
// known to have failed and nothing has stored a code since.
unsigned GetLastError() { return t_last_error; }

// Takes any number without checking it against the tables, and 0 to reset the slot. errno is left
// alone, so the two can differ afterwards.
void SetLastError(unsigned code) { t_last_error = code; }

// Translates without storing: the slot is untouched, and the caller decides what to do with the
// code. ENOSPC gives ERROR_DISK_FULL, for example. Meant for the errno value of a failed call,
// since 0 has no row and does not come back as ERROR_SUCCESS.
unsigned ErrnoToWin32(int error) {
  for (const auto& row : kErrnoRows) {
    if (row.error == error) return row.code;
  }
  // An errno value without a row is kept inside the code instead of being folded into a general
  // error. EINTR, which is 4 on Linux, becomes kUnmappedErrno with 4 or-ed in, and FindErrorText
  // can take the 4 out again. This needs errno values that do not overlap the bits of
  // kUnmappedErrno.
  return kUnmappedErrno | static_cast<unsigned>(error);
}

// The same errno value can give a different code here than in ErrnoToWin32: EINVAL becomes
// WSAEINVAL instead of ERROR_INVALID_PARAMETER, and EAGAIN becomes WSAEWOULDBLOCK instead of
// ERROR_LOCK_VIOLATION. Callers must therefore choose the function by the kind of call that
// failed. The slot is not set.
unsigned SocketErrorOfErrno(int error) {
  for (const auto& row : kSocketErrnoRows) {
    if (row.error == error) return row.code;
  }
  // A value with no socket row still gets the general translation, so EPIPE gives
  // ERROR_BROKEN_PIPE, and one that is in neither table comes back marked with kUnmappedErrno.
  return ErrnoToWin32(error);
}

// Must be called straight after the failed call, before any other library call can change errno.
// It uses the general table, so a socket caller that wants WSA numbers has to pass the result of
// SocketErrorOfErrno to SetLastError itself.
unsigned SetLastErrorFromErrno() {
  const unsigned code = ErrnoToWin32(errno);
  t_last_error = code;
  // Returned as well as stored, so the caller can go on with the code without reading the slot
  // again.
  return code;
}

// Looks in three places in turn: the fixed texts, then the errno value carried in a marked code,
// then the first errno row that has the code. On false the caller's string is left as it was, and
// text must not be null when a message is found.
bool FindErrorText(unsigned code, std::string* text) {
  for (const auto& row : kTextRows) {
    // Being first, this search also protects listed codes whose bits overlap kUnmappedErrno: they
    // get their own text and never reach the test of that mark below.
    if (row.code == code) {
      *text = row.text;
      return true;
    }
  }
  const char* description = nullptr;
  if (code & kUnmappedErrno) {
    // Clearing the mark gives back the errno value that ErrnoToWin32 put in, so the code made from
    // EINTR yields "Interrupted system call". The C library's description is not translated, so
    // the message does not depend on the locale.
    description = ErrnoDescription(static_cast<int>(code & ~kUnmappedErrno));
  } else {
    // The table is read backwards here, from code to errno. ERROR_DISK_FULL has no fixed text, so
    // it is found in the ENOSPC row and described as "No space left on device".
    for (const auto& row : kErrnoRows) {
      if (row.code == code) {
        description = ErrnoDescription(row.error);
        break;
      }
    }
  }
  // Null here means either that no row had the code or that the C library does not know the errno
  // value; assigning it to the string would be undefined behaviour.
  if (!description) return false;
  *text = description;
  return true;
}

// Gives a message for every code, for callers that only want something to show. One that must know
// whether the code was recognised should use FindErrorText, as the fallback text looks like any
// other message.
std::string ErrorText(unsigned code) {
  std::string text;
  if (FindErrorText(code, &text)) return text;
  // The longest result is 14 characters of text, 10 digits for a 32-bit number, the full stop and
  // the terminating zero, 26 in all, so 48 leaves room and nothing is cut off.
  char unknown[48];
  // The code is printed in decimal and unsigned, so an unlisted HRESULT with its top bit set
  // appears as a large positive number, not as a negative or hexadecimal one.
  std::snprintf(unknown, sizeof unknown, "Unknown error %u.", code);
  return unknown;
}

}  // namespace platform
