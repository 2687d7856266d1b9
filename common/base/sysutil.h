// Operating-system services that many parts of the engine and the service
// share: readable error texts, file probes and share mounts that cannot
// hang the caller, host and account names, child programs with a time-out,
// heap usage, the temporary directory with unique file names, and a capture
// list of a regular expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

// Error texts --------------------------------------------------------------

// The C library's message for an errno value: "%s (errno=%d)".
GStr ErrnoText(int error);

// A one-line text for a Windows error number: "%s (%d)" without carriage
// returns or line feeds, or "errcode=%d" when the number has no text.
GStr Win32ErrorText(unsigned code);

// Timed probes and shares -----------------------------------------------------

// Added to a Windows error number where a worker's result could also be an
// attribute value.
inline constexpr uint32_t kWorkerErrorMarker = 0x20000000;

// The attributes of path, read on a worker thread that may take at most
// seconds; -1 with the last error set when they cannot be read: 4 when no
// worker could be started, 1460 on time-out (a worker stuck in the file
// system is abandoned and ends on its own), else the error of the read.
long GetFileAttributesTimed(const char* path, int seconds);

// True when the timed probe succeeds and path is a directory.
bool IsDirectoryTimed(const char* path, int seconds);

// True when the timed probe succeeds and path is not a directory.
bool IsFileTimed(const char* path, int seconds);

// Connects a network share ("\\server\share...") for the process on a
// worker thread that may take at most seconds. Paths that do not begin with
// two backslashes need no connection and give true at once. A result of 0
// or 85 (already connected) is success; any other failure is written to the
// engine's error log naming the share, becomes the last error (1460 on
// time-out) and gives false. This system connects no network shares: every
// share path fails with error 50.
bool MountShare(const char* share, const char* user, const char* password, int seconds);

// The calls the probe and mount workers make. Tests replace them to stand
// for a network path that hangs or a share that answers with a given code.
struct TimedWorkerCalls {
  // The attributes of a path, or platform::kInvalidFileAttributes with the
  // last error set.
  std::function<uint32_t(const std::string& path)> file_attributes;
  // Connects a share; 0 or a Windows error number.
  std::function<unsigned(const std::string& share, const std::string& user, const std::string& password)>
      connect_share;
};

// Replaces the workers' calls; an empty function restores the system's own.
// Only for tests, while no probe or mount is being started.
void SetTimedWorkerCallsForTest(TimedWorkerCalls calls);

// The bytes of all files below a directory, recursively, as a 32-bit count:
// a file of 4 GB or more counts as 0xFFFFFFFF and the sum stops there. At
// depth 0 the directory is first probed with a 5-second time-out; when it
// is no directory, 0. Symbolic links are not followed.
uint32_t DirectorySize(const char* path, int depth = 0);

// Names and identity ---------------------------------------------------------

// The machine's host name; with_domain appends "." and the DNS domain when
// there is one. Empty when the system gives no name.
GStr GetHostName(bool with_domain);

// The account the code runs as: that of the calling thread while it
// impersonates one (with thread_token), else that of the process. With
// name_only the account name, else "domain\name" (the domain of a local
// account is the host name), followed for an impersonating thread by
// " (SecurityImpersonation)". A failure gives "[Error: <text>]".
GStr GetTokenUserName(bool thread_token, bool name_only);

// Processes and memory ---------------------------------------------------------

// Runs a program and waits for it. arguments is a null-terminated list of
// texts, the first one naming the program by its path; each text reaches
// the program as one argument. The child's whole environment is the
// RRD_DEFAULT_FONT variable. Waits up to max(seconds, 1) seconds, then logs
// the time-out, kills the child and everything it started, and says so.
// Returns "" when the program exited with 0, else "Exec of %s failed: %s",
// "Exec of %s returned %d" or "Exec of %s timed out after %d seconds".
GStr ExecProgram(const char* const* arguments, int seconds);

// The process heap's allocated blocks in whole kilobytes (rounded up).
size_t HeapUsageKB();

// Temporary files ----------------------------------------------------------------

// The engine's temporary directory, or with wanted set the wanted directory
// when it is one of the candidates. Candidates, in order: the application
// parameter "tmpdir" (taken when it names an existing directory), then the
// directories $TMPDIR, /var/tmp and /tmp, each through a directory of the
// system's own inside it ("morvance-<uid>", mode 0700), taken when that
// passes MakeTempName. A wish that no candidate meets gives the default
// directory; without a wish and without a candidate, R013 is raised.
GStr GetTempDir(const char* wanted);

// True when the directory takes new files: creates "<directory>/tmp%05d"
// with a random number exclusively and deletes it again; a name that exists
// leads to the next random number, any other error to false.
bool MakeTempName(const char* directory);

// Creates a new, empty file "<tmpdir>/<prefix>%03X" (a random 12-bit
// number; from the 100th try on a random "%02X" is appended, from the
// 10000th try another), readable only by its owner, and returns its path;
// the file stays for the caller. Raises R015 on a creation error or after
// 100000 names that all exist.
GStr MakeUniqueFileName(const char* prefix);

// Regular expressions --------------------------------------------------------------

// The matches of pattern (compiled with the flag letters i, s, x, m, u and
// g; a bad pattern raises S050) in text as a list value. Without "g": the
// whole match followed by the capture groups up to the highest one that took
// part (an undefined value for a group before it that did not), or an empty
// list. With "g": the whole text of every match, each search starting where
// the previous match ended (one byte further after an empty match). A
// search that exceeds the match or recursion limit raises S050.
refptr<ZenItem> RegexpMatchList(const GStr& text, const GStr& pattern, const char* flags);
