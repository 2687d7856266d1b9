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
// 8 is what the HTTP upload client reports when libcurl gives it no handle, and for
// CURLE_OUT_OF_MEMORY as long as no status line has come. After a status line the same libcurl
// result becomes 12183 instead.
inline constexpr unsigned ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr unsigned ERROR_NOT_SAME_DEVICE = 17;
inline constexpr unsigned ERROR_NO_MORE_FILES = 18;
inline constexpr unsigned ERROR_WRITE_PROTECT = 19;
inline constexpr unsigned ERROR_NOT_READY = 21;
inline constexpr unsigned ERROR_SHARING_VIOLATION = 32;
inline constexpr unsigned ERROR_LOCK_VIOLATION = 33;
// The HTTP upload client reports 38 when a body source returns 0 bytes before it has delivered its
// declared size, so here it means a source that ran short, not a normal end.
inline constexpr unsigned ERROR_HANDLE_EOF = 38;
inline constexpr unsigned ERROR_NOT_SUPPORTED = 50;
inline constexpr unsigned ERROR_BAD_NETPATH = 53;
inline constexpr unsigned ERROR_BAD_NET_NAME = 67;
inline constexpr unsigned ERROR_FILE_EXISTS = 80;
inline constexpr unsigned ERROR_ALREADY_ASSIGNED = 85;
// 87 is the number platform/waitable.h gives for bad semaphore counts. The HTTP upload client sets
// it for unknown tolerance flags, for a protocol mask without TLS 1.2 or 1.3, and for a proxy
// scheme it has no row for.
inline constexpr unsigned ERROR_INVALID_PARAMETER = 87;
inline constexpr unsigned ERROR_BROKEN_PIPE = 109;
inline constexpr unsigned ERROR_DISK_FULL = 112;
inline constexpr unsigned ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr unsigned ERROR_INVALID_NAME = 123;
inline constexpr unsigned ERROR_DIR_NOT_EMPTY = 145;
inline constexpr unsigned ERROR_ALREADY_EXISTS = 183;
inline constexpr unsigned ERROR_BAD_EXE_FORMAT = 193;
inline constexpr unsigned ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr unsigned ERROR_FILE_TOO_LARGE = 223;
inline constexpr unsigned ERROR_MORE_DATA = 234;
// This is a wait result as well as an error: kWaitTimeout is defined from it. 258 (0x102) lies
// above the largest index result of a wait of 64 handles, 0x80 + 63 = 0xBF, and above
// kWaitIoCompletion (0xC0), so it cannot be mistaken for either.
inline constexpr unsigned WAIT_TIMEOUT = 258;
inline constexpr unsigned ERROR_NO_MORE_ITEMS = 259;
inline constexpr unsigned ERROR_DIRECTORY = 267;
// 298 is the number ReleaseSemaphore in platform/waitable.h reports when the release would take
// the count over its maximum.
inline constexpr unsigned ERROR_TOO_MANY_POSTS = 298;
inline constexpr unsigned ERROR_OPERATION_ABORTED = 995;
inline constexpr unsigned ERROR_IO_PENDING = 997;
inline constexpr unsigned ERROR_NO_TOKEN = 1008;
inline constexpr unsigned ERROR_BADDB = 1009;
inline constexpr unsigned ERROR_KEY_DELETED = 1018;
inline constexpr unsigned ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr unsigned ERROR_SERVICE_EXISTS = 1073;
inline constexpr unsigned ERROR_IO_DEVICE = 1117;
inline constexpr unsigned ERROR_CANCELLED = 1223;
inline constexpr unsigned ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr unsigned ERROR_LOGON_FAILURE = 1326;
inline constexpr unsigned ERROR_NONE_MAPPED = 1332;
inline constexpr unsigned ERROR_INVALID_INDEX = 1413;
// Time-outs have several numbers here: 258 from waits, 1460, 10060 from sockets and 12002 from
// internet calls. They are not interchangeable, so a test must name the one its layer reports.
inline constexpr unsigned ERROR_TIMEOUT = 1460;
inline constexpr unsigned ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr unsigned ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr unsigned ERROR_DEVICE_IN_USE = 2404;

// Socket errors (platform/udpsocket); the extension interface also reports
// a short write as WSAEMSGSIZE and a read time-out as WSAETIMEDOUT.
inline constexpr unsigned WSAEINTR = 10004;
inline constexpr unsigned WSAEBADF = 10009;
inline constexpr unsigned WSAEACCES = 10013;
inline constexpr unsigned WSAEFAULT = 10014;
inline constexpr unsigned WSAEINVAL = 10022;
inline constexpr unsigned WSAEMFILE = 10024;
// Socket numbers are not errno values plus 10000: this one is 10035, while EWOULDBLOCK on Linux is
// 11. A conversion therefore has to go name by name.
inline constexpr unsigned WSAEWOULDBLOCK = 10035;
inline constexpr unsigned WSAEMSGSIZE = 10040;
inline constexpr unsigned WSAEPROTONOSUPPORT = 10043;
inline constexpr unsigned WSAESOCKTNOSUPPORT = 10044;
inline constexpr unsigned WSAEAFNOSUPPORT = 10047;
inline constexpr unsigned WSAEADDRINUSE = 10048;
inline constexpr unsigned WSAEADDRNOTAVAIL = 10049;
inline constexpr unsigned WSAENETDOWN = 10050;
inline constexpr unsigned WSAENETUNREACH = 10051;
inline constexpr unsigned WSAECONNRESET = 10054;
inline constexpr unsigned WSAENOBUFS = 10055;
inline constexpr unsigned WSAETIMEDOUT = 10060;
inline constexpr unsigned WSAECONNREFUSED = 10061;
inline constexpr unsigned WSAEHOSTUNREACH = 10065;
// Name resolution errors (platform/resolver).
inline constexpr unsigned WSATYPE_NOT_FOUND = 10109;
// The four numbers from here on are 11000 plus the classic resolver codes 1 to 4, so
// HOST_NOT_FOUND (1) is 11001 and NO_DATA (4) is 11004.
inline constexpr unsigned WSAHOST_NOT_FOUND = 11001;
inline constexpr unsigned WSATRY_AGAIN = 11002;
inline constexpr unsigned WSANO_RECOVERY = 11003;
inline constexpr unsigned WSANO_DATA = 11004;

// Internet errors (WinINet for FTP, WinHTTP for HTTP uploads share the
// numbers); the range 12000 to 12192 holds every internet error (a
// connection that fails with one counts as lost).
inline constexpr unsigned INTERNET_ERROR_BASE = 12000;
inline constexpr unsigned ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr unsigned ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr unsigned ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr unsigned ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr unsigned ERROR_INTERNET_LOGIN_FAILURE = 12015;
// The HTTP upload client reports this when its progress callback sees a stop request, which sets
// it apart from a connection that broke (12030).
inline constexpr unsigned ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr unsigned ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr unsigned ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr unsigned ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr unsigned ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
inline constexpr unsigned ERROR_FTP_NO_PASSIVE_MODE = 12112;
// The upper bound belongs to the range, so an internet error added to this header must not lie
// above it, or a range test would no longer count it as a lost connection. The largest one defined
// here is 12183.
inline constexpr unsigned INTERNET_ERROR_LAST = 12192;

// This number and the next lie inside the range above although they are defined after its end. The
// HTTP upload client uses 12005 when libcurl cannot parse the URL.
inline constexpr unsigned ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr unsigned ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;

// The WinHTTP names of the HTTP upload client (platform/winhttp): the same
// numbers where WinINet has them, and its own.
inline constexpr unsigned ERROR_WINHTTP_TIMEOUT = ERROR_INTERNET_TIMEOUT;
// Being an alias, this name cannot stand beside ERROR_INTERNET_INTERNAL_ERROR as a case of one
// switch, as both are 12004. The HTTP upload client falls back to it for libcurl results that its
// table does not list.
inline constexpr unsigned ERROR_WINHTTP_INTERNAL_ERROR = ERROR_INTERNET_INTERNAL_ERROR;
inline constexpr unsigned ERROR_WINHTTP_NAME_NOT_RESOLVED = ERROR_INTERNET_NAME_NOT_RESOLVED;
inline constexpr unsigned ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr unsigned ERROR_WINHTTP_CANNOT_CONNECT = ERROR_INTERNET_CANNOT_CONNECT;
// The HTTP upload client reports 12030 for a failed send or receive, an empty reply and a body
// that ended early.
inline constexpr unsigned ERROR_WINHTTP_CONNECTION_ERROR = ERROR_INTERNET_CONNECTION_ABORTED;
// This comes from a header query that matches nothing, and also from a query for proxy schemes
// when none of those offered is known.
inline constexpr unsigned ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr unsigned ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr unsigned ERROR_WINHTTP_REDIRECT_FAILED = 12156;
// This number covers every TLS failure. The reason travels separately, as flags handed to the
// request's status callback before Send returns.
inline constexpr unsigned ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr unsigned ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12183;

// CryptoAPI errors (platform/crypt).
inline constexpr unsigned NTE_BAD_KEY = 0x80090003;
// The values in this group have the top bit set and so exceed the largest signed 32-bit integer.
// Held in an int they turn negative, which is why they are defined as unsigned.
inline constexpr unsigned NTE_BAD_LEN = 0x80090004;
inline constexpr unsigned NTE_BAD_DATA = 0x80090005;
inline constexpr unsigned NTE_BAD_SIGNATURE = 0x80090006;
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

// Component (COM) result codes, HRESULTs as unsigned numbers.
inline constexpr unsigned S_FALSE = 1;
// Failure codes of this kind have the top bit set, while S_FALSE (1) is a success. A test for
// failure has to look at that bit and not at whether the value is nonzero.
inline constexpr unsigned E_NOTIMPL = 0x80004001;
inline constexpr unsigned E_NOINTERFACE = 0x80004002;
inline constexpr unsigned E_POINTER = 0x80004003;
inline constexpr unsigned E_FAIL = 0x80004005;
inline constexpr unsigned E_UNEXPECTED = 0x8000FFFF;
// The 0x8007 prefix wraps a Win32 number in the low 16 bits, here 14 (0x0E). It is not the wrapped
// form of ERROR_NOT_ENOUGH_MEMORY, which is 8 and would give 0x80070008.
inline constexpr unsigned E_OUTOFMEMORY = 0x8007000E;
// This is ERROR_INVALID_PARAMETER in wrapped form: 87 is 0x57, which gives 0x80070057.
inline constexpr unsigned E_INVALIDARG = 0x80070057;
inline constexpr unsigned REGDB_E_CLASSNOTREG = 0x80040154;
inline constexpr unsigned CO_E_CLASSSTRING = 0x800401F3;
inline constexpr unsigned CLASS_E_NOAGGREGATION = 0x80040110;
// Automation results: Invoke and GetIDsOfNames (DISP_E_*), type
// information (TYPE_E_*), class creation (CO_E_*), the class registry
// (REGDB_E_*), running objects and remote calls.
inline constexpr unsigned DISP_E_UNKNOWNINTERFACE = 0x80020001;
inline constexpr unsigned DISP_E_MEMBERNOTFOUND = 0x80020003;
inline constexpr unsigned DISP_E_PARAMNOTFOUND = 0x80020004;
inline constexpr unsigned DISP_E_TYPEMISMATCH = 0x80020005;
inline constexpr unsigned DISP_E_UNKNOWNNAME = 0x80020006;
inline constexpr unsigned DISP_E_NONAMEDARGS = 0x80020007;
inline constexpr unsigned DISP_E_BADVARTYPE = 0x80020008;
inline constexpr unsigned DISP_E_EXCEPTION = 0x80020009;
inline constexpr unsigned DISP_E_OVERFLOW = 0x8002000A;
inline constexpr unsigned DISP_E_BADINDEX = 0x8002000B;
inline constexpr unsigned DISP_E_UNKNOWNLCID = 0x8002000C;
inline constexpr unsigned DISP_E_ARRAYISLOCKED = 0x8002000D;
inline constexpr unsigned DISP_E_BADPARAMCOUNT = 0x8002000E;
inline constexpr unsigned DISP_E_PARAMNOTOPTIONAL = 0x8002000F;
inline constexpr unsigned DISP_E_BADCALLEE = 0x80020010;
inline constexpr unsigned DISP_E_NOTACOLLECTION = 0x80020011;
inline constexpr unsigned TYPE_E_LIBNOTREGISTERED = 0x8002801D;
inline constexpr unsigned TYPE_E_ELEMENTNOTFOUND = 0x8002802B;
inline constexpr unsigned TYPE_E_TYPEMISMATCH = 0x80028CA0;
inline constexpr unsigned TYPE_E_CANTLOADLIBRARY = 0x80029C4A;
inline constexpr unsigned CO_E_NOTINITIALIZED = 0x800401F0;
inline constexpr unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005;
inline constexpr unsigned REGDB_E_READREGDB = 0x80040150;
inline constexpr unsigned REGDB_E_KEYMISSING = 0x80040152;
inline constexpr unsigned MK_E_UNAVAILABLE = 0x800401E3;
inline constexpr unsigned RPC_E_DISCONNECTED = 0x80010108;
// The XML layer: a document that is not well-formed or is refused.
inline constexpr unsigned XML_E_PARSE = 0xC00CE000;
// The XML layer: an XSLT stylesheet that cannot be compiled or applied.
inline constexpr unsigned XSLT_E_FAILED = 0xC00CE100;

// Marks an errno value that no Windows number stands for (0x20000000 | errno).
inline constexpr unsigned kUnmappedErrno = 0x20000000;

// Smart-card errors (platform/scard).
inline constexpr unsigned SCARD_S_SUCCESS = 0;
inline constexpr unsigned SCARD_F_INTERNAL_ERROR = 0x80100001;
inline constexpr unsigned SCARD_E_CANCELLED = 0x80100002;
inline constexpr unsigned SCARD_E_INVALID_HANDLE = 0x80100003;
inline constexpr unsigned SCARD_E_INVALID_PARAMETER = 0x80100004;
inline constexpr unsigned SCARD_E_NO_MEMORY = 0x80100006;
inline constexpr unsigned SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
inline constexpr unsigned SCARD_E_UNKNOWN_READER = 0x80100009;
inline constexpr unsigned SCARD_E_TIMEOUT = 0x8010000A;
inline constexpr unsigned SCARD_E_SHARING_VIOLATION = 0x8010000B;
inline constexpr unsigned SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr unsigned SCARD_E_UNKNOWN_CARD = 0x8010000D;
inline constexpr unsigned SCARD_E_PROTO_MISMATCH = 0x8010000F;
inline constexpr unsigned SCARD_E_NOT_READY = 0x80100010;
inline constexpr unsigned SCARD_E_INVALID_VALUE = 0x80100011;
inline constexpr unsigned SCARD_E_NOT_TRANSACTED = 0x80100016;
inline constexpr unsigned SCARD_E_READER_UNAVAILABLE = 0x80100017;
inline constexpr unsigned SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr unsigned SCARD_E_SERVICE_STOPPED = 0x8010001E;
inline constexpr unsigned SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
// The SCARD_W_ names read like warnings, but their values have the top bit set just as the
// SCARD_E_ ones do, so a test of that bit treats them as failures too.
inline constexpr unsigned SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
inline constexpr unsigned SCARD_W_UNPOWERED_CARD = 0x80100067;
inline constexpr unsigned SCARD_W_RESET_CARD = 0x80100068;
inline constexpr unsigned SCARD_W_REMOVED_CARD = 0x80100069;

// Exception codes of processor faults.
inline constexpr unsigned EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
// These codes start with 0xC because the two top bits together mark an error in the NTSTATUS
// layout, unlike the 0x8 prefix of the component results above.
inline constexpr unsigned EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr unsigned EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr unsigned EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

}  // namespace platform
