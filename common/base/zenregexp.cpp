// ZenRegexp: PCRE compilation, JIT compilation, limits and matching.
#include "common/base/zenregexp.h"

#include <pcre.h>

#include <algorithm>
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

// What PCRE made of one pattern and its options: the compiled pattern, its
// study data (the search limits, and the machine code unless the JIT could
// not compile it) and what Match reads of them. Never changed once made, so
// any number of threads may search with it at once.
class ZenRegexp::Compiled {
 public:
  Compiled(real_pcre* code, pcre_extra* study) : code_(code), study_(study) {}
  ~Compiled() {
    pcre_free_study(study_);
    pcre_free(code_);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // Reads what Match needs of the pattern once: its groups and the byte
  // every match holds.
  void Describe() {
    captures_ = Info(PCRE_INFO_CAPTURECOUNT);
    // PCRE looks for the required byte itself only in short subjects. Its
    // case is not told: both cases count (the C locale's, as compiled).
    if (Info(PCRE_INFO_REQUIREDCHARFLAGS) != 0) {
      required_ = Info(PCRE_INFO_REQUIREDCHAR) & 0xFF;
      const int flipped = GetRegexTables()[kFlipCaseTable + required_];
      required_other_case_ = flipped != required_ ? flipped : -1;
    }
  }

  // PCRE's answer to an information request (as ZenRegexp::FullInfo).
  int Info(int what) const {
    if (Contains(std::begin(kPointerInfos), std::end(kPointerInfos), what)) return 0;
    if (Contains(std::begin(kWideInfos), std::end(kWideInfos), what)) {
      size_t answer = 0;
      if (pcre_fullinfo(code_, study_, what, &answer) != 0) return 0;
      return answer > INT_MAX ? INT_MAX : static_cast<int>(answer);
    }
    int answer = 0;
    return pcre_fullinfo(code_, study_, what, &answer) == 0 ? answer : 0;
  }

  const real_pcre* Code() const { return code_; }
  const pcre_extra* Study() const { return study_; }
  int Captures() const { return captures_; }
  int Required() const { return required_; }
  int RequiredOtherCase() const { return required_other_case_; }

 private:
  real_pcre* code_;
  pcre_extra* study_;
  int captures_ = 0;
  // The byte every match holds, in both its cases (-1: none known).
  int required_ = -1;
  int required_other_case_ = -1;
};

// The patterns the calling thread compiled last, by their pattern and flag
// texts, at most ZenRegexp::kKeptPerThread of them: a full list gives up the
// one taken least recently. Each thread has its own, so that looking up
// needs no lock; the patterns it hands out are shared freely.
class ZenRegexp::ThreadKept {
 public:
  static ThreadKept& Current() {
    thread_local ThreadKept kept;
    return kept;
  }

  std::shared_ptr<const Compiled> Find(const GStr& pattern, const GStr& flags) {
    for (Entry& entry : entries_) {
      if (entry.pattern.view() == pattern.view() && entry.flags.view() == flags.view()) {
        entry.used = ++uses_;
        return entry.compiled;
      }
    }
    return nullptr;
  }

  void Keep(const GStr& pattern, const GStr& flags, std::shared_ptr<const Compiled> compiled) {
    Entry* slot = nullptr;
    if (entries_.size() < kKeptPerThread) {
      slot = &entries_.emplace_back();
    } else {
      slot = &*std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.used < b.used; });
    }
    *slot = {pattern, flags, std::move(compiled), ++uses_};
  }

 private:
  struct Entry {
    GStr pattern;
    GStr flags;
    std::shared_ptr<const Compiled> compiled;
    unsigned long long used = 0;
  };
  std::vector<Entry> entries_;
  unsigned long long uses_ = 0;
};

ZenRegexp::ZenRegexp(const ZenRegexp& other) {
  if (!other.compiled_) {
    Compile(other.pattern_, other.flags_);
    return;
  }
  pattern_ = other.pattern_;
  flags_ = other.flags_;
  compiled_ = other.compiled_;
  global_ = other.global_;
}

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
  ThreadKept& kept = ThreadKept::Current();
  compiled_ = kept.Find(pattern_, flags_);
  if (compiled_) return;
  const char* error = nullptr;
  int offset = 0;
  real_pcre* code = pcre_compile(pattern_.c_str(), options, &error, &offset, GetRegexTables());
  if (!code) {
    if (!failure) ThrowRegexpError(pattern_, offset, error);
    *failure = RegexpError(pattern_, offset, error);
    return;
  }
  // The study data always exists: it carries the search limits (and the
  // machine code, unless the JIT could not compile the pattern).
  static const int study_options =
      platform::RunsUnderValgrind() ? PCRE_STUDY_EXTRA_NEEDED : PCRE_STUDY_JIT_COMPILE | PCRE_STUDY_EXTRA_NEEDED;
  pcre_extra* study = pcre_study(code, study_options, &error);
  if (!study) {
    pcre_free(code);
    const GStr failed = pattern_;
    Destroy();
    if (!failure) ThrowRegexpError(failed, 0, error ? error : "study failed");
    *failure = RegexpError(failed, 0, error ? error : "study failed");
    return;
  }
  study->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  study->match_limit = kMatchLimit;
  study->match_limit_recursion = kMatchRecursionLimit;
  pcre_assign_jit_stack(study, ThreadJitStack, nullptr);
  auto made = std::make_shared<Compiled>(code, study);
  made->Describe();
  compiled_ = made;
  kept.Keep(pattern_, flags_, std::move(made));
}

int ZenRegexp::FullInfo(int what) const { return compiled_ ? compiled_->Info(what) : 0; }

void ZenRegexp::Destroy() {
  compiled_.reset();
  global_ = 0;
  pattern_.Empty();
  flags_.Empty();
}

int ZenRegexp::Match(const GStr& subject, int start, std::vector<int>& offsets) const {
  if (!compiled_) return 0;
  const Compiled& compiled = *compiled_;
  if (compiled.Required() >= 0 && start >= 0 && static_cast<size_t>(start) <= subject.GetLength() &&
      !HoldsByte(subject, start, compiled.Required(), compiled.RequiredOtherCase())) {
    return 0;
  }
  offsets.resize(static_cast<size_t>(compiled.Captures() + 1) * 3);
  const int rc = pcre_exec(compiled.Code(), compiled.Study(), subject.c_str(), static_cast<int>(subject.GetLength()),
                           start, 0, offsets.data(), static_cast<int>(offsets.size()));
  if (rc == PCRE_ERROR_NOMATCH) return 0;
  if (rc == PCRE_ERROR_MATCHLIMIT) ThrowRegexpError(pattern_, start, "match limit exceeded");
  if (rc == PCRE_ERROR_RECURSIONLIMIT || rc == PCRE_ERROR_JIT_STACKLIMIT) {
    ThrowRegexpError(pattern_, start, "recursion limit exceeded");
  }
  if (rc < 0) ThrowRegexpError(pattern_, start, "match failed");
  return rc == 0 ? compiled.Captures() + 1 : rc;
}
