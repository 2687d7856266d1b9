// The regular-expression built-ins: making a regexp value and describing
// it, matching, and the regexp forms of split, contains, index, rindex and
// replace. Every search hands PCRE the whole text and a start offset, so
// that ^, \b and lookbehind see the text before the offset.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <pcre.h>

#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/funcs/textsearch.h"

namespace {

// The regexp argument of a row that declares one.
const ZenRegexp& RegexpArg(const ZenItem& args, int i) { return *FuncArg(args, i).GetRegexp(); }

// One search: the offsets of the match and its groups, pairs of -1 for a
// group that did not take part.
class RegexpSearch {
 public:
  RegexpSearch(const ZenRegexp& pattern, const GStr& text) : pattern_(pattern), text_(text) {}

  // Searches from start (at most the text's length); false for no match.
  bool From(size_t start) {
    if (start > text_.GetLength()) return false;
    pairs_ = pattern_.Match(text_, static_cast<int>(start), offsets_);
    return pairs_ > 0;
  }
  size_t Start() const { return static_cast<size_t>(offsets_[0]); }
  size_t End() const { return static_cast<size_t>(offsets_[1]); }
  // Where the next search of a global walk starts: the match's end, one
  // further after an empty match.
  size_t Next() const { return End() + (End() == Start() ? 1 : 0); }
  // The pairs the match set: the whole match and the groups up to the last
  // that took part.
  int Pairs() const { return pairs_; }
  // Whether group k took part, and its text.
  bool Took(int k) const { return k < pairs_ && offsets_[2 * k] >= 0; }
  std::string_view Group(int k) const {
    if (!Took(k)) return {};
    return text_.view().substr(static_cast<size_t>(offsets_[2 * k]),
                               static_cast<size_t>(offsets_[2 * k + 1] - offsets_[2 * k]));
  }

 private:
  const ZenRegexp& pattern_;
  const GStr& text_;
  std::vector<int> offsets_;
  int pairs_ = 0;
};

// A C decimal number as "%d%n" reads it: leading white space and a sign
// allowed, at least one digit. Returns the bytes read (0: no number) and
// the value, held to the int range.
size_t ReadDecimal(std::string_view text, int& value) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t digits = at;
  long long number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (number <= INT32_MAX) number = number * 10 + (text[at] - '0');
  }
  if (at == digits) return 0;
  if (negative) number = -number;
  value = number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : static_cast<int>(number);
  return at;
}

// One part of a replacement: literal bytes, or the text of a group.
struct ReplacementPart {
  std::string_view literal;
  int group;
};

// The parts of a replacement: "$$" and "\$" give "$"; "$n" and "${n}" the
// text of group n (0 up to captures). Any other "$" raises S052 with the
// reference as written.
std::vector<ReplacementPart> ParseReplacement(std::string_view replacement, int captures) {
  std::vector<ReplacementPart> parts;
  size_t literal = 0;
  const auto flush = [&](size_t end) {
    if (end > literal) parts.push_back({replacement.substr(literal, end - literal), -1});
  };
  for (size_t at = 0; at < replacement.size(); ++at) {
    if (replacement[at] == '\\' && at + 1 < replacement.size() && replacement[at + 1] == '$') {
      flush(at);
      literal = at + 1;
      ++at;
      continue;
    }
    if (replacement[at] != '$') continue;
    flush(at);
    if (at + 1 < replacement.size() && replacement[at + 1] == '$') {
      literal = at + 1;
      ++at;
      continue;
    }
    const bool braced = at + 1 < replacement.size() && replacement[at + 1] == '{';
    const size_t number_at = at + (braced ? 2 : 1);
    int group = -1;
    size_t read = number_at <= replacement.size() ? ReadDecimal(replacement.substr(number_at), group) : 0;
    size_t end = number_at + read;
    const bool closed = !braced || (end < replacement.size() && replacement[end] == '}');
    if (read == 0 || !closed || group < 0 || group > captures) {
      const size_t shown = std::min(replacement.size(), read == 0 ? number_at + 1 : end + (braced ? 1 : 0));
      FuncError('S', 52).Param("backref", GStr(replacement.substr(at, shown - at))).Raise();
    }
    if (braced) ++end;
    parts.push_back({{}, group});
    literal = end;
    at = end - 1;
  }
  flush(replacement.size());
  return parts;
}

bool Regexp(ZenItem& result, ZenItem& args) {
  const GStr pattern = FuncArgText(args, 0);
  const GStr options = args.GetCountOrNone() > 1 ? FuncArgText(args, 1) : GStr();
  ClearResult(result);
  result.SetRegexp(pattern, options);
  return true;
}

// The rows of regexp_info: the name and the PCRE information asked.
struct InfoRow {
  const char* name;
  int what;
};
constexpr InfoRow kInfoRows[] = {
    {"capturecount", PCRE_INFO_CAPTURECOUNT}, {"backrefmax", PCRE_INFO_BACKREFMAX}, {"namecount", PCRE_INFO_NAMECOUNT},
    {"size", PCRE_INFO_SIZE},                 {"studysize", PCRE_INFO_STUDYSIZE},
};

bool RegexpInfo(ZenItem& result, ZenItem& args) {
  const ZenRegexp& pattern = RegexpArg(args, 0);
  ZenList& list = StartPieces(result);
  list.Add(*ZenItem::String(pattern.GetPattern()), "pattern");
  list.Add(*ZenItem::String(pattern.GetFlags()), "options");
  for (const InfoRow& row : kInfoRows) list.Add(*ZenItem::Number(pattern.FullInfo(row.what), 0), row.name);
  return true;
}

// match(text, re), match(re, text): the groups of the first match, or with
// the global flag the whole text of every match; undef without a match.
bool Match(ZenItem& result, ZenItem& args) {
  const bool text_first = FuncArg(args, 0).Type() == ZEN_STRING;
  const GStr text = FuncArgText(args, text_first ? 0 : 1);
  const ZenRegexp& pattern = RegexpArg(args, text_first ? 1 : 0);
  RegexpSearch search(pattern, text);
  if (!search.From(0)) {
    ClearResult(result);
    return true;
  }
  ZenList& list = StartPieces(result);
  if (!pattern.IsGlobal()) {
    for (int k = 0; k < search.Pairs(); ++k) {
      if (search.Took(k)) {
        AddPiece(list, search.Group(k));
      } else {
        list.Add(ZenItem(), GStr());
      }
    }
    return true;
  }
  do {
    AddPiece(list, search.Group(0));
  } while (search.From(search.Next()));
  return true;
}

// split(text, re[, limit]): the pieces between matches (only the first
// without the global flag); an empty text gives one empty piece.
bool SplitRegexp(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const ZenRegexp& pattern = RegexpArg(args, 1);
  const int32_t limit = args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : kSplitPieces;
  ZenList& list = StartPieces(result);
  const std::string_view bytes = text.view();
  if (bytes.empty()) {
    AddPiece(list, bytes);
    return true;
  }
  RegexpSearch search(pattern, text);
  size_t piece = 0;
  size_t from = 0;
  for (int32_t pieces = 0; piece < bytes.size() && pieces < limit; ++pieces) {
    if (!search.From(from)) {
      AddPiece(list, bytes.substr(piece));
      break;
    }
    AddPiece(list, bytes.substr(piece, search.Start() - piece));
    piece = search.End();
    from = search.Next();
    if (!pattern.IsGlobal()) {
      if (pieces + 1 < limit) AddPiece(list, bytes.substr(piece));
      break;
    }
  }
  return true;
}

bool ContainsRegexp(ZenItem& result, ZenItem& args) {
  result.SetBool(RegexpFindsIn(RegexpArg(args, 1), FuncArgText(args, 0)));
  return true;
}

// index(text, re[, start]): where the first match from start begins.
bool IndexRegexp(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const size_t from = StartPosition(args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : 0, text.GetLength());
  RegexpSearch search(RegexpArg(args, 1), text);
  SetPosition(result, from < text.GetLength() && search.From(from) ? search.Start() : std::string_view::npos);
  return true;
}

// rindex(text, re[, limit]): where the last match that begins at or before
// limit (the last byte by default) begins; each search starts one byte
// after the previous match's start.
bool ReverseIndexRegexp(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const size_t last = StartPosition(args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : -1, text.GetLength());
  RegexpSearch search(RegexpArg(args, 1), text);
  size_t at = std::string_view::npos;
  if (last < text.GetLength()) {
    for (size_t from = 0; search.From(from) && search.Start() <= last; from = search.Start() + 1) at = search.Start();
  }
  SetPosition(result, at);
  return true;
}

// replace(text, re, replacement): the first match, or with the global flag
// every match, replaced by the expanded replacement.
bool ReplaceRegexp(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const ZenRegexp& pattern = RegexpArg(args, 1);
  const GStr replacement = FuncArgText(args, 2);
  const std::string_view bytes = text.view();
  RegexpSearch search(pattern, text);
  ResultBytes out;
  std::vector<ReplacementPart> parts;
  bool parsed = false;
  size_t last = 0;
  for (bool more = search.From(0); more;) {
    if (!parsed) {
      parts = ParseReplacement(replacement.view(), pattern.FullInfo(PCRE_INFO_CAPTURECOUNT));
      parsed = true;
    }
    out.Append(bytes.substr(last, search.Start() - last));
    for (const ReplacementPart& part : parts) out.Append(part.group < 0 ? part.literal : search.Group(part.group));
    last = search.End();
    more = pattern.IsGlobal() && search.Next() < bytes.size() && search.From(search.Next());
  }
  out.Append(bytes.substr(last));
  out.SetString(result);
  return true;
}

}  // namespace

bool RegexpFindsIn(const ZenRegexp& pattern, const GStr& text) {
  std::vector<int> offsets;
  return pattern.Match(text, 0, offsets) > 0;
}

const FuncTableRow kRegexpFunctions[] = {
    {"regexp", Regexp, 1, {ZEN_STRING}},
    {"regexp", Regexp, 2, {ZEN_STRING, ZEN_STRING}},
    {"regexp_info", RegexpInfo, 1, {ZEN_REGEXP}},
    {"match", Match, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"match", Match, 2, {ZEN_REGEXP, ZEN_STRING}},
    {"split", SplitRegexp, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"split", SplitRegexp, 3, {ZEN_STRING, ZEN_REGEXP, ZEN_NUMBER}},
    {"contains", ContainsRegexp, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"index", IndexRegexp, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"index", IndexRegexp, 3, {ZEN_STRING, ZEN_REGEXP, ZEN_NUMBER}},
    {"rindex", ReverseIndexRegexp, 2, {ZEN_STRING, ZEN_REGEXP}},
    {"rindex", ReverseIndexRegexp, 3, {ZEN_STRING, ZEN_REGEXP, ZEN_NUMBER}},
    {"replace", ReplaceRegexp, 3, {ZEN_STRING, ZEN_REGEXP, ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
