// ZenRegexp: PCRE compilation, JIT compilation, limits and matching.
#include "common/base/zenregexp.h"

#include <pcre.h>

#include <climits>
#include <cstring>
#include <memory>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "platform/valgrind_probe.h"

namespace {

// S050 ("Error in regexp") for pattern.
refptr<GErrMsg> RegexpError(const GStr& pattern, long position, const char* error) {
  refptr<GErrMsg> message = new GErrMsg('S', 50);
  message->SetParamItem("regexp", ZenItem::String(pattern).get());
  message->SetParamItem("errpos", ZenItem::Number(static_cast<double>(position), 0).get());
  message->SetParamItem("error", ZenItem::String(error).get());
  return message;
}

// Raises S050 ("Error in regexp") for pattern.
[[noreturn]] void ThrowRegexpError(const GStr& pattern, long position, const char* error) {
  throw new GFuncExc(RegexpError(pattern, position, error).get());
}

// The options of the flag letters.
struct FlagOption {
  char letter;
  int option;
};
constexpr FlagOption kFlagOptions[] = {
    {'i', PCRE_CASELESS}, {'s', PCRE_DOTALL}, {'x', PCRE_EXTENDED}, {'m', PCRE_MULTILINE}, {'u', PCRE_UNGREEDY},
};

// Information requests whose answer is wider than an int, and those whose
// answer is a pointer.
constexpr int kWideInfos[] = {PCRE_INFO_OPTIONS, PCRE_INFO_SIZE, PCRE_INFO_STUDYSIZE, PCRE_INFO_JITSIZE};
constexpr int kPointerInfos[] = {PCRE_INFO_NAMETABLE, PCRE_INFO_FIRSTTABLE, PCRE_INFO_DEFAULT_TABLES};

bool Contains(const int* first, const int* last, int what) {
  for (; first != last; ++first) {
    if (*first == what) return true;
  }
  return false;
}

// Where the flip-case table starts among PCRE's character tables (after
// the lower-case table).
constexpr int kFlipCaseTable = 256;

// The JIT's first stack size; it grows up to ZenRegexp::kJitStackBytes.
constexpr int kJitStackFirstBytes = 32 * 1024;

// The calling thread's JIT stack, made on its first match and freed when
// the thread ends; null when it could not be reserved (the JIT then uses
// 32 KB of the thread's own stack).
pcre_jit_stack* ThreadJitStack(void* /*unused*/) {
  thread_local const std::unique_ptr<pcre_jit_stack, void (*)(pcre_jit_stack*)> stack(
      pcre_jit_stack_alloc(kJitStackFirstBytes, static_cast<int>(ZenRegexp::kJitStackBytes)), pcre_jit_stack_free);
  return stack.get();
}

// Whether subject holds byte (or its other case, when not -1) from start on.
bool HoldsByte(const GStr& subject, int start, int byte, int other_case) {
  const char* from = subject.c_str() + start;
  const size_t length = subject.GetLength() - static_cast<size_t>(start);
  return std::memchr(from, byte, length) || (other_case >= 0 && std::memchr(from, other_case, length));
}

}  // namespace

const unsigned char* GetRegexTables() {
  static const unsigned char* const tables = pcre_maketables();
  return tables;
}

ZenRegexp::ZenRegexp(const ZenRegexp& other) { Compile(other.pattern_, other.flags_); }

void ZenRegexp::Compile(const GStr& pattern, const GStr& flags, refptr<GErrMsg>* failure) {
  const GStr new_pattern = pattern;
  const GStr new_flags = flags;
  Destroy();
  pattern_ = new_pattern;
  flags_ = new_flags;
  int options = 0;
  for (char c : flags_.view()) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == 'g') global_ = 1;
    for (const FlagOption& flag : kFlagOptions) {
      if (flag.letter == lower) options |= flag.option;
    }
  }
  const char* error = nullptr;
  int offset = 0;
  compiled_ = pcre_compile(pattern_.c_str(), options, &error, &offset, GetRegexTables());
  if (!compiled_) {
    if (!failure) ThrowRegexpError(pattern_, offset, error);
    *failure = RegexpError(pattern_, offset, error);
    return;
  }
  // The study data always exists: it carries the search limits (and the
  // machine code, unless the JIT could not compile the pattern).
  static const int study_options =
      platform::RunsUnderValgrind() ? PCRE_STUDY_EXTRA_NEEDED : PCRE_STUDY_JIT_COMPILE | PCRE_STUDY_EXTRA_NEEDED;
  study_ = pcre_study(compiled_, study_options, &error);
  if (!study_) {
    const GStr failed = pattern_;
    Destroy();
    if (!failure) ThrowRegexpError(failed, 0, error ? error : "study failed");
    *failure = RegexpError(failed, 0, error ? error : "study failed");
    return;
  }
  study_->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  study_->match_limit = kMatchLimit;
  study_->match_limit_recursion = kMatchRecursionLimit;
  pcre_assign_jit_stack(study_, ThreadJitStack, nullptr);
  captures_ = FullInfo(PCRE_INFO_CAPTURECOUNT);
  // PCRE looks for the required byte itself only in short subjects. Its
  // case is not told: both cases count (the C locale's, as compiled).
  if (FullInfo(PCRE_INFO_REQUIREDCHARFLAGS) != 0) {
    required_ = FullInfo(PCRE_INFO_REQUIREDCHAR) & 0xFF;
    const int flipped = GetRegexTables()[kFlipCaseTable + required_];
    required_other_case_ = flipped != required_ ? flipped : -1;
  }
}

int ZenRegexp::FullInfo(int what) const {
  if (!compiled_ || Contains(std::begin(kPointerInfos), std::end(kPointerInfos), what)) return 0;
  if (Contains(std::begin(kWideInfos), std::end(kWideInfos), what)) {
    size_t answer = 0;
    if (pcre_fullinfo(compiled_, study_, what, &answer) != 0) return 0;
    return answer > INT_MAX ? INT_MAX : static_cast<int>(answer);
  }
  int answer = 0;
  return pcre_fullinfo(compiled_, study_, what, &answer) == 0 ? answer : 0;
}

void ZenRegexp::Destroy() {
  if (study_) pcre_free_study(study_);
  if (compiled_) pcre_free(compiled_);
  study_ = nullptr;
  compiled_ = nullptr;
  global_ = 0;
  captures_ = 0;
  required_ = -1;
  required_other_case_ = -1;
  pattern_.Empty();
  flags_.Empty();
}

int ZenRegexp::Match(const GStr& subject, int start, std::vector<int>& offsets) const {
  if (!compiled_) return 0;
  if (required_ >= 0 && start >= 0 && static_cast<size_t>(start) <= subject.GetLength() &&
      !HoldsByte(subject, start, required_, required_other_case_)) {
    return 0;
  }
  offsets.resize(static_cast<size_t>(captures_ + 1) * 3);
  const int rc = pcre_exec(compiled_, study_, subject.c_str(), static_cast<int>(subject.GetLength()), start, 0,
                           offsets.data(), static_cast<int>(offsets.size()));
  if (rc == PCRE_ERROR_NOMATCH) return 0;
  if (rc == PCRE_ERROR_MATCHLIMIT) ThrowRegexpError(pattern_, start, "match limit exceeded");
  if (rc == PCRE_ERROR_RECURSIONLIMIT || rc == PCRE_ERROR_JIT_STACKLIMIT) {
    ThrowRegexpError(pattern_, start, "recursion limit exceeded");
  }
  if (rc < 0) ThrowRegexpError(pattern_, start, "match failed");
  return rc == 0 ? captures_ + 1 : rc;
}
