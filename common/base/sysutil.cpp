// Operating-system services of the engine, over the platform layer.
#include "common/base/sysutil.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "common/base/zenregexp.h"
#include "platform/crt_rand.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace {

// ---------------------------------------------------------------------------
// Timed workers

std::mutex g_worker_calls_lock;
// Guarded by g_worker_calls_lock. A member left empty stands for the system function, which
// CurrentWorkerCalls fills in on its copy, so this object itself stays as it was set.
TimedWorkerCalls g_worker_calls;

uint32_t SystemFileAttributes(const std::string& path) { return platform::GetFileAttributes(path); }

// Network shares (the original's SMB redirector) do not exist on this
// system: every connection is refused as not supported.
unsigned SystemConnectShare(const std::string&, const std::string&, const std::string&) {
  // MountShare treats this like any other failure code: it logs the text of the error and leaves
  // the code as the last error.
  return platform::ERROR_NOT_SUPPORTED;
}

// Returns a copy, so the lock is released before a worker runs one of the functions. A slow file
// system call therefore does not hold up a later change of the table.
TimedWorkerCalls CurrentWorkerCalls() {
  std::lock_guard<std::mutex> hold(g_worker_calls_lock);
  TimedWorkerCalls calls = g_worker_calls;
  if (!calls.file_attributes) calls.file_attributes = SystemFileAttributes;
  if (!calls.connect_share) calls.connect_share = SystemConnectShare;
  return calls;
}

// What a worker and its caller share; the last of the two to let go frees
// it, so a caller that gave up on a stuck worker leaves nothing dangling.
struct WorkerState {
  // Guards done and result, which the worker writes and the caller reads.
  std::mutex lock;
  std::condition_variable ended;
  // The condition the caller waits for. It covers a worker that ends before the wait begins as
  // well as a spurious wake-up.
  bool done = false;
  uint32_t result = 0;
};

// Runs job on a worker thread of its own and waits up to seconds for it.
// True with the job's result; false with the last error 4 when no thread
// could be started or 1460 on time-out, when the worker is left to end on
// its own (a call stuck in the file system cannot be cancelled).
bool RunTimed(int seconds, std::function<uint32_t()> job, uint32_t* result) {
  // Shared ownership is needed because the caller may return on a time-out while the worker still
  // has to store its result here.
  auto state = std::make_shared<WorkerState>();
  try {
    // The job may outlive the caller, so it must own whatever it uses. Callers capture copies of
    // their texts, not the pointers they were given.
    std::thread worker([state, job = std::move(job)] {
      // Runs before the lock is taken. With the lock held here, a stuck job would also block the
      // caller, since wait_for has to take the lock again before it can report the time-out.
      const uint32_t value = job();
      std::lock_guard<std::mutex> hold(state->lock);
      state->result = value;
      state->done = true;
      state->ended.notify_all();
    });
    // Destroying a std::thread that is still joinable ends the process, so the worker is detached
    // before the object leaves its scope.
    worker.detach();
  } catch (const std::system_error&) {
    platform::SetLastError(platform::ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  std::unique_lock<std::mutex> hold(state->lock);
  // A negative number of seconds counts as 0. The value is widened to 64 bits before the
  // multiplication so that large limits do not overflow an int.
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(std::max(seconds, 0)) * 1000);
  if (!state->ended.wait_for(hold, limit, [&] { return state->done; })) {
    platform::SetLastError(platform::ERROR_TIMEOUT);
    return false;
  }
  *result = state->result;
  return true;
}

// A worker's result: the value, or a Windows error with the marker.
uint32_t MarkError(unsigned error) { return kWorkerErrorMarker + error; }

// The second byte is read just when the first is a backslash, so an empty text is handled; a null
// one is not allowed.
bool IsShareName(const char* path) { return path[0] == '\\' && path[1] == '\\'; }

// ---------------------------------------------------------------------------
// Child programs

// The font rrdtool draws its graphs with.
constexpr const char kChildEnvironment[] = "RRD_DEFAULT_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// ---------------------------------------------------------------------------
// Temporary files

// Name of the system's own directory inside a shared temporary folder.
constexpr const char kPrivateTempFormat[] = "%s/morvance-%u";
constexpr int kMaxTempNameTries = 100000;
constexpr int kMaxUniqueNameTries = 100000;
// Attempts 1 to 99 use three hexadecimal digits, 100 to 9999 use five, and from 10000 on seven, so
// names stay short until collisions are frequent.
constexpr int kFirstTryWithSecondPart = 100;
constexpr int kFirstTryWithThirdPart = 10000;

// A directory path as given, "\" read as "/", without one trailing "/".
GStr DirectoryPath(const char* path) {
  std::string native = platform::NativePath(path);
  if (native.size() > 1 && native.back() == '/') native.pop_back();
  return GStr(native);
}

// Throws a pointer to a new GFuncExc, so a handler has to catch it by pointer. As it does not
// return, callers may end with it in place of a return statement.
[[noreturn]] void ThrowFuncError(char letter, int number, const char* func, const GStr* description) {
  refptr<GErrMsg> message = new GErrMsg(letter, number);
  message->SetParam("func", func);
  if (description) message->SetParam("description", *description);
  throw new GFuncExc(message.get());
}

// The "tmpdir" parameter of the thread's request, "" when unset.
GStr TmpdirParameter() {
  GRequestLink* request = GThreadState::Current(true)->GetRequestLink();
  refptr<ZenItem> param = request ? request->GetParam("tmpdir") : nullptr;
  return param ? param->GetCStr() : GStr();
}

}  // namespace

// ---------------------------------------------------------------------------

GStr ErrnoText(int error) {
  char buffer[1024];
  // This form of strerror_r returns the text, which need not lie in buffer, so the returned
  // pointer is the one to use.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return GStr::Printf("%s (errno=%d)", text, error);
}

// An unknown code still gives a usable text: 12345 without an entry becomes "errcode=12345". Line
// breaks are taken out of known texts, so that the number follows on the same line.
GStr Win32ErrorText(unsigned code) {
  std::string text;
  if (!platform::FindErrorText(code, &text)) return GStr::Printf("errcode=%d", static_cast<int>(code));
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
  return GStr::Printf("%s (%d)", text.c_str(), static_cast<int>(code));
}

// Workers already started keep the copies they were given; the new functions apply from the next
// timed call. Passing an empty object brings the system functions back.
void SetTimedWorkerCallsForTest(TimedWorkerCalls calls) {
  std::lock_guard<std::mutex> hold(g_worker_calls_lock);
  g_worker_calls = std::move(calls);
}

// Returns the attributes, or -1 with the last error set, either by RunTimed or from the worker's
// failure.
long GetFileAttributesTimed(const char* path, int seconds) {
  const TimedWorkerCalls calls = CurrentWorkerCalls();
  const std::string native = platform::NativePath(path);
  uint32_t result = 0;
  const bool finished = RunTimed(
      seconds,
      [native, read = calls.file_attributes] {
        const uint32_t attributes = read(native);
        // The worker reads the error right after its own call and sends it back in the result with
        // the marker added. The caller takes the marker off and sets the error again on its own
        // side.
        return attributes == platform::kInvalidFileAttributes ? MarkError(platform::GetLastError()) : attributes;
      },
      &result);
  if (!finished) return -1;
  if (result & kWorkerErrorMarker) {
    platform::SetLastError(result - kWorkerErrorMarker);
    return -1;
  }
  return static_cast<long>(result);
}

bool IsDirectoryTimed(const char* path, int seconds) {
  const long attributes = GetFileAttributesTimed(path, seconds);
  // The test for -1 has to come first: -1 has all bits set and would otherwise pass as a
  // directory.
  return attributes != -1 && (attributes & platform::kAttributeDirectory) != 0;
}

// Not the opposite of IsDirectoryTimed: when the attributes cannot be read in time or at all, both
// return false.
bool IsFileTimed(const char* path, int seconds) {
  const long attributes = GetFileAttributesTimed(path, seconds);
  return attributes != -1 && (attributes & platform::kAttributeDirectory) == 0;
}

// A path that does not begin with two backslashes needs no mounting and succeeds at once, without
// a worker. A null user or password is passed on as an empty text.
bool MountShare(const char* share, const char* user, const char* password, int seconds) {
  if (!IsShareName(share)) return true;
  const TimedWorkerCalls calls = CurrentWorkerCalls();
  uint32_t result = 0;
  const bool finished = RunTimed(
      seconds,
      [share = std::string(share), user = std::string(user ? user : ""),
       password = std::string(password ? password : ""), connect = calls.connect_share] {
        return static_cast<uint32_t>(connect(share, user, password));
      },
      &result);
  // The last error is the one RunTimed set, and nothing is logged in this case.
  if (!finished) return false;
  if (result == 0 || result == platform::ERROR_ALREADY_ASSIGNED) return true;
  LogError(GStr::Printf("Mounting of share '%s' failed:\n%s", share, Win32ErrorText(result).c_str()));
  // Set after the logging, so that nothing LogError does can replace the code the caller reads.
  platform::SetLastError(result);
  return false;
}

// Adds up the file sizes of the whole tree in bytes, stopping at 0xFFFFFFFF: files of 3 GiB and 2
// GiB give 0xFFFFFFFF, not the wrapped 1 GiB. Outside callers pass depth 0, which makes the path
// be probed first; deeper levels come from a listing that already named them directories. A
// directory that cannot be listed counts as 0.
uint32_t DirectorySize(const char* path, int depth) {
  constexpr uint32_t kFull = 0xFFFFFFFF;
  constexpr int kProbeSeconds = 5;
  if (depth == 0) {
    const long attributes = GetFileAttributesTimed(path, kProbeSeconds);
    if (attributes == -1 || !(attributes & platform::kAttributeDirectory)) return 0;
  }
  const std::string directory = platform::NativePath(path);
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(directory, &entries) != 0) return 0;
  uint64_t sum = 0;
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.is_directory) {
      sum += DirectorySize((directory + "/" + entry.name).c_str(), depth + 1);
    } else {
      // Each entry is capped and the sum is checked after each addition, so the 64-bit sum stays
      // below twice the cap and cannot wrap.
      sum += std::min<uint64_t>(entry.size, kFull);
    }
    if (sum >= kFull) return kFull;
  }
  return static_cast<uint32_t>(sum);
}

GStr GetHostName(bool with_domain) {
  GStr name(platform::HostName());
  if (with_domain && !name.IsEmpty()) {
    const std::string domain = platform::HostDomain();
    if (!domain.empty()) name += "." + domain;
  }
  return name;
}

// Gives "domain\name", or the name alone. The suffix appears just when a thread user was asked for
// and found; otherwise the process user is reported. A failed lookup returns a text beginning with
// "[Error: ", not an empty one.
GStr GetTokenUserName(bool thread_token, bool name_only) {
  uid_t user = 0;
  const bool impersonating = thread_token && platform::ThreadUser(&user);
  if (!impersonating) user = platform::ProcessUser();
  std::string domain;
  std::string name;
  if (!platform::LookupAccount(user, &domain, &name)) {
    GStr text = Win32ErrorText(platform::GetLastError());
    size_t length = text.GetLength();
    while (length > 0 && std::strchr(" \t\r\n", text[length - 1])) --length;
    return "[Error: " + text.Left(length) + "]";
  }
  if (name_only) return GStr(name);
  GStr result = GStr::Printf("%s\\%s", domain.c_str(), name.c_str());
  if (impersonating) result += " (SecurityImpersonation)";
  return result;
}

// Returns an empty text on success and a description of the failure otherwise. The arguments end
// with a null pointer and the first is the program; a null or empty list is reported as an invalid
// argument without starting anything.
GStr ExecProgram(const char* const* arguments, int seconds) {
  std::vector<std::string> argv;
  for (const char* const* arg = arguments; arg && *arg; ++arg) argv.emplace_back(*arg);
  const char* program = argv.empty() ? "" : argv[0].c_str();
  static const std::vector<std::string> environment = {kChildEnvironment};
  platform::ChildProcess child;
  const unsigned error = argv.empty() ? platform::ErrnoToWin32(EINVAL) : child.Start(argv, environment);
  if (error) return GStr::Printf("Exec of %s failed: %s", program, Win32ErrorText(error).c_str());
  // A limit of 0 or less becomes one second, and the time-out message names this adjusted value.
  const int wait_seconds = std::max(seconds, 1);
  if (!child.Wait(static_cast<int64_t>(wait_seconds) * 1000)) {
    LogError(GStr::Printf("Timeout while exec of %s: killing subprocess", program));
    child.Kill();
    return GStr::Printf("Exec of %s timed out after %d seconds", program, wait_seconds);
  }
  if (child.ExitCode() != 0) return GStr::Printf("Exec of %s returned %d", program, child.ExitCode());
  return GStr();
}

// Rounds up to whole kilobytes: 1 byte gives 1, 1024 give 1 and 1025 give 2.
size_t HeapUsageKB() { return (platform::HeapBytesInUse() + 1023) / 1024; }

// Tries the request's "tmpdir" first, then a per-user directory under TMPDIR, /var/tmp and /tmp.
// With wanted given, other places are skipped, and if none fits the search is repeated without it.
GStr GetTempDir(const char* wanted) {
  const GStr wish = wanted ? DirectoryPath(wanted) : GStr();
  const GStr configured = DirectoryPath(TmpdirParameter().c_str());
  if (!configured.IsEmpty() && (!wanted || configured.EqualsNoCase(wish.view())) &&
      platform::IsDirectory(configured.c_str())) {
    // The configured directory is returned as it is, without a per-user directory inside it.
    return configured;
  }
  // Has to live as long as candidates, which points into its text.
  const std::string environment_dir = platform::EnvironmentValue("TMPDIR");
  const char* const candidates[] = {environment_dir.c_str(), "/var/tmp", "/tmp"};
  for (const char* candidate : candidates) {
    if (!candidate || !*candidate) continue;
    const GStr base = DirectoryPath(candidate);
    const GStr own = GStr::Printf(kPrivateTempFormat, base.c_str(), static_cast<unsigned>(platform::EffectiveUser()));
    // The wish may name the shared folder or the per-user one. With TMPDIR "/data/" and user 1000,
    // both "/data" and "/data/morvance-1000" lead to the latter.
    if (wanted && !wish.EqualsNoCase(base.view()) && !wish.EqualsNoCase(own.view())) continue;
    // Creating a file shows that the directory can really be written to; if that fails, the next
    // candidate is tried.
    if (platform::MakePrivateDirectory(own.c_str()) == 0 && MakeTempName(own.c_str())) return own;
  }
  // Recurses at most once, since the inner call has no wish and throws when no candidate works.
  if (wanted) return GetTempDir(nullptr);
  ThrowFuncError('R', 13, "GetTempDir", nullptr);
}

bool MakeTempName(const char* directory) {
  const GStr base = DirectoryPath(directory);
  for (int attempt = 0; attempt < kMaxTempNameTries; ++attempt) {
    const GStr name = GStr::Printf("%s/tmp%05d", base.c_str(), platform::CrtRand());
    const unsigned error = platform::CreateNewFile(name.c_str(), true);
    if (error == 0) return true;
    // Another name is tried just after a collision. Any other error, such as a missing permission,
    // would meet the next name too.
    if (error != platform::ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// Creating the file is what claims the name, so on return the file exists and belongs to the
// caller. Collisions lead to a new name; any other error, or running out of attempts, throws.
GStr MakeUniqueFileName(const char* prefix) {
  const GStr directory = GetTempDir(nullptr);
  for (int attempt = 1; attempt <= kMaxUniqueNameTries; ++attempt) {
    GStr name = GStr::Printf("%s/%s%03X", directory.c_str(), prefix, platform::CrtRand() & 0xFFF);
    if (attempt >= kFirstTryWithSecondPart) name.AppendFormat("%02X", platform::CrtRand() & 0xFF);
    if (attempt >= kFirstTryWithThirdPart) name.AppendFormat("%02X", platform::CrtRand() & 0xFF);
    const unsigned error = platform::CreateNewFile(name.c_str(), false);
    if (error == 0) return name;
    if (error != platform::ERROR_FILE_EXISTS) {
      const GStr description = Win32ErrorText(error);
      ThrowFuncError('R', 15, "MakeUniqueFileName", &description);
    }
  }
  const GStr description = "Failed to generate unique name";
  ThrowFuncError('R', 15, "MakeUniqueFileName", &description);
}

// Without the global flag the list holds the whole match followed by its groups; with it, the
// whole text of each successive match, without groups. No match gives an empty list.
refptr<ZenItem> RegexpMatchList(const GStr& text, const GStr& pattern, const char* flags) {
  ZenRegexp regexp;
  regexp.Compile(pattern, flags ? flags : "");
  refptr<ZenItem> list = ZenItem::List();
  std::vector<int> offsets;
  const int length = static_cast<int>(text.GetLength());
  if (!regexp.IsGlobal()) {
    const int pairs = regexp.Match(text, 0, offsets);
    for (int i = 0; i < pairs; ++i) {
      const int start = offsets[static_cast<size_t>(2 * i)];
      const int end = offsets[static_cast<size_t>(2 * i + 1)];
      // A group that took no part has a negative offset and gets a new, unset item, so later
      // groups keep their places: "(a)|(b)" on "b" gives "b", the unset item and "b".
      refptr<ZenItem> item = start < 0 ? refptr<ZenItem>(new ZenItem())
                                       : ZenItem::String(text.Mid(static_cast<size_t>(start),
                                                                  static_cast<size_t>(end - start)));
      list->ListAdd(*item, GStr(), true);
    }
    return list;
  }
  int position = 0;
  // A position equal to the length is still tried, because a pattern may match the empty text at
  // the end.
  while (position <= length && regexp.Match(text, position, offsets) > 0) {
    const int start = offsets[0];
    const int end = offsets[1];
    list->ListAdd(*ZenItem::String(text.Mid(static_cast<size_t>(start), static_cast<size_t>(end - start))), GStr(),
                  true);
    // An empty match moves on by one byte, as the same place would match again without end. "x*"
    // on "axb" matches at 0 (empty), 1 ("x"), 2 and 3 (both empty); position then becomes 4 and
    // the loop ends.
    position = end > start ? end : end + 1;
  }
  return list;
}
