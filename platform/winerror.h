// The Windows error numbers the system reports, each defined here once.
// Layers store them as the last error (platform/lasterror) and callers test
// for them by these names; their one-line texts live in platform/lasterror.
#pragma once

namespace platform {

// General Win32 errors.
inline constexpr unsigned ERROR_SUCCESS = 0;
inline constexpr unsigned ERROR_FILE_NOT_FOUND = 2;
inline constexpr unsigned ERROR_PATH_NOT_FOUND = 3;
inline constexpr unsigned ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr unsigned ERROR_ACCESS_DENIED = 5;
inline constexpr unsigned ERROR_INVALID_HANDLE = 6;
inline constexpr unsigned ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr unsigned ERROR_NOT_SAME_DEVICE = 17;
inline constexpr unsigned ERROR_NO_MORE_FILES = 18;
inline constexpr unsigned ERROR_WRITE_PROTECT = 19;
inline constexpr unsigned ERROR_NOT_READY = 21;
inline constexpr unsigned ERROR_SHARING_VIOLATION = 32;
inline constexpr unsigned ERROR_LOCK_VIOLATION = 33;
inline constexpr unsigned ERROR_NOT_SUPPORTED = 50;
inline constexpr unsigned ERROR_BAD_NETPATH = 53;
inline constexpr unsigned ERROR_BAD_NET_NAME = 67;
inline constexpr unsigned ERROR_FILE_EXISTS = 80;
inline constexpr unsigned ERROR_ALREADY_ASSIGNED = 85;
inline constexpr unsigned ERROR_INVALID_PARAMETER = 87;
inline constexpr unsigned ERROR_BROKEN_PIPE = 109;
inline constexpr unsigned ERROR_DISK_FULL = 112;
inline constexpr unsigned ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr unsigned ERROR_INVALID_NAME = 123;
inline constexpr unsigned ERROR_DIR_NOT_EMPTY = 145;
inline constexpr unsigned ERROR_BAD_EXE_FORMAT = 193;
inline constexpr unsigned ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr unsigned ERROR_FILE_TOO_LARGE = 223;
inline constexpr unsigned ERROR_MORE_DATA = 234;
inline constexpr unsigned WAIT_TIMEOUT = 258;
inline constexpr unsigned ERROR_NO_MORE_ITEMS = 259;
inline constexpr unsigned ERROR_DIRECTORY = 267;
inline constexpr unsigned ERROR_TOO_MANY_POSTS = 298;
inline constexpr unsigned ERROR_NO_TOKEN = 1008;
inline constexpr unsigned ERROR_BADDB = 1009;
inline constexpr unsigned ERROR_KEY_DELETED = 1018;
inline constexpr unsigned ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr unsigned ERROR_SERVICE_EXISTS = 1073;
inline constexpr unsigned ERROR_IO_DEVICE = 1117;
inline constexpr unsigned ERROR_CANCELLED = 1223;
inline constexpr unsigned ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr unsigned ERROR_NONE_MAPPED = 1332;
inline constexpr unsigned ERROR_TIMEOUT = 1460;
inline constexpr unsigned ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr unsigned ERROR_DEVICE_IN_USE = 2404;

// Internet errors (WinINet for FTP, WinHTTP for HTTP uploads share the
// numbers); the range 12000 to 12192 holds every internet error (a
// connection that fails with one counts as lost).
inline constexpr unsigned INTERNET_ERROR_BASE = 12000;
inline constexpr unsigned ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr unsigned ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr unsigned ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr unsigned ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr unsigned ERROR_INTERNET_LOGIN_FAILURE = 12015;
inline constexpr unsigned ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr unsigned ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr unsigned ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr unsigned ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
inline constexpr unsigned ERROR_FTP_NO_PASSIVE_MODE = 12112;
inline constexpr unsigned INTERNET_ERROR_LAST = 12192;

inline constexpr unsigned ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr unsigned ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;

// The WinHTTP names of the HTTP upload client (platform/winhttp): the same
// numbers where WinINet has them, and its own.
inline constexpr unsigned ERROR_WINHTTP_TIMEOUT = ERROR_INTERNET_TIMEOUT;
inline constexpr unsigned ERROR_WINHTTP_INTERNAL_ERROR = ERROR_INTERNET_INTERNAL_ERROR;
inline constexpr unsigned ERROR_WINHTTP_NAME_NOT_RESOLVED = ERROR_INTERNET_NAME_NOT_RESOLVED;
inline constexpr unsigned ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr unsigned ERROR_WINHTTP_CANNOT_CONNECT = ERROR_INTERNET_CANNOT_CONNECT;
inline constexpr unsigned ERROR_WINHTTP_CONNECTION_ERROR = ERROR_INTERNET_CONNECTION_ABORTED;
inline constexpr unsigned ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr unsigned ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr unsigned ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr unsigned ERROR_WINHTTP_SECURE_FAILURE = 12175;

// CryptoAPI errors (platform/crypt).
inline constexpr unsigned NTE_BAD_KEY = 0x80090003;
inline constexpr unsigned NTE_BAD_DATA = 0x80090005;
inline constexpr unsigned NTE_BAD_VER = 0x80090007;
inline constexpr unsigned NTE_BAD_ALGID = 0x80090008;
inline constexpr unsigned NTE_BAD_FLAGS = 0x80090009;
inline constexpr unsigned NTE_BAD_TYPE = 0x8009000A;
inline constexpr unsigned NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr unsigned NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr unsigned NTE_NO_KEY = 0x8009000D;
inline constexpr unsigned NTE_EXISTS = 0x8009000F;
inline constexpr unsigned NTE_BAD_KEYSET = 0x80090016;
inline constexpr unsigned NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr unsigned NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr unsigned NTE_FAIL = 0x80090020;

// Marks an errno value that no Windows number stands for (0x20000000 | errno).
inline constexpr unsigned kUnmappedErrno = 0x20000000;

}  // namespace platform
