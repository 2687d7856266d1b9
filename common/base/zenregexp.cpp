// ZenRegexp: PCRE compilation, study, limits and matching.
#include "common/base/zenregexp.h"

#include <pcre.h>

#include <climits>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"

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
  // The study data always exists: it carries the search limits.
  study_ = pcre_study(compiled_, PCRE_STUDY_EXTRA_NEEDED, &error);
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
  captures_ = FullInfo(PCRE_INFO_CAPTURECOUNT);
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
  pattern_.Empty();
  flags_.Empty();
}

int ZenRegexp::Match(const GStr& subject, int start, std::vector<int>& offsets) const {
  if (!compiled_) return 0;
  offsets.resize(static_cast<size_t>(captures_ + 1) * 3);
  const int rc = pcre_exec(compiled_, study_, subject.c_str(), static_cast<int>(subject.GetLength()), start, 0,
                           offsets.data(), static_cast<int>(offsets.size()));
  if (rc == PCRE_ERROR_NOMATCH) return 0;
  if (rc == PCRE_ERROR_MATCHLIMIT) ThrowRegexpError(pattern_, start, "match limit exceeded");
  if (rc == PCRE_ERROR_RECURSIONLIMIT) ThrowRegexpError(pattern_, start, "recursion limit exceeded");
  if (rc < 0) ThrowRegexpError(pattern_, start, "match failed");
  return rc == 0 ? captures_ + 1 : rc;
}
