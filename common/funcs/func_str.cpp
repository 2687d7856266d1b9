// The text built-ins: evaluating and expanding script text, case mapping,
// white-space stripping, splitting and joining, length, reversal,
// substrings, searches in texts, lists and hashes, spans of characters, and
// replacement in texts and binaries. Texts are bytes: positions and lengths
// count bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/base/zenregexp.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/funcs/textsearch.h"
#include "common/page/interpolate.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"
#include "platform/codepage.h"
#include "platform/lettercase.h"

namespace {

// Which text evaluator a TextCallFrame serves.
enum class TextCall { kEval, kExpand };

// The call frame of an eval or expand call: while it lasts the script
// position is line 1 of the evaluated (or expanded) text, so that errors
// raised inside name "line N of eval-call" (or "expand-call"), and the
// position before comes back however the call ends. On a thread without a
// position text no frame is saved; the line is then put back and both flags
// (which were clear, or the thread would have a position text) cleared.
class TextCallFrame {
 public:
  explicit TextCallFrame(TextCall call) : thread_(GPageThreadLink::Current(true)), frame_("at ") {
    if (!thread_) return;
    line_ = thread_->GetLine();
    if (call == TextCall::kEval) {
      thread_->SetInEval(true);
    } else {
      thread_->SetInExpand(true);
    }
    thread_->SetLine(1);
  }
  ~TextCallFrame() {
    if (!thread_ || frame_.HoldsFrame()) return;
    thread_->SetInEval(false);
    thread_->SetInExpand(false);
    thread_->SetLine(line_);
  }
  TextCallFrame(const TextCallFrame&) = delete;
  TextCallFrame& operator=(const TextCallFrame&) = delete;

 private:
  GPageThreadLink* thread_;
  CallFrameGuard frame_;
  int line_ = -1;
};

// The white space of strip_ws.
bool IsStripSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A set of bytes, for split's separators and the spans.
class ByteSet {
 public:
  explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) members_[static_cast<unsigned char>(c)] = true;
  }
  bool Has(char c) const { return members_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> members_{};
};


// The limit of a split: the third argument when given, else kSplitPieces.
int32_t SplitLimit(const ZenItem& args) {
  return args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : kSplitPieces;
}

// What comparing an element with the value looked for gave: whether they
// are equal, or the comparison's error.
struct ElementMatch {
  bool equal;
  refptr<GErrMsg> error;
};

// Compares element with wanted by the equality operator; a regexp wanted
// is matched against the element's text instead.
ElementMatch MatchElement(const ZenItem* element, const ZenItem& wanted) {
  static const ZenItem kMissing;
  const ZenItem& value = element ? *element : kMissing;
  if (const ZenRegexp* pattern = wanted.GetRegexp()) return {RegexpFindsIn(*pattern, value.GetCStr()), nullptr};
  ZenItem outcome;
  ZenOps::Compare(outcome, value, ZenToken::EQ, wanted);
  return {outcome.AsBool(), outcome.GetError()};
}

// Calls visit with each element of a list (its items) or of a hash (its
// values in table order, without touching a script's walk) until visit
// returns true.
template <typename Visit>
void VisitElements(const ZenItem& container, Visit visit) {
  if (const ZenList* list = container.GetList()) {
    for (int i = 0; i < list->Count(); ++i) {
      if (visit(list->At(i).get())) return;
    }
    return;
  }
  const ZenItemData* data = container.GetData();
  const ZenHash* hash = data ? data->GetHash() : nullptr;
  if (!hash) return;
  ZenHash::Walker walker(*hash);
  while (const GVarNode* node = walker.Next()) {
    if (visit(node->GetItem())) return;
  }
}

// The outcome of a search for an element: whether one was equal to the
// value looked for (or matched the regexp) and which (null for a missing
// item), or the error of the comparison that stopped the search.
struct ElementSearch {
  bool found = false;
  const ZenItem* element = nullptr;
  refptr<GErrMsg> failure;
};

// Searches container's elements in order for the first equal to wanted; a
// failed comparison stops the search.
ElementSearch FindElement(const ZenItem& container, const ZenItem& wanted) {
  ElementSearch search;
  VisitElements(container, [&](const ZenItem* element) {
    ElementMatch match = MatchElement(element, wanted);
    if (match.error) {
      search.failure = std::move(match.error);
      return true;
    }
    if (match.equal) {
      search.found = true;
      search.element = element;
    }
    return match.equal;
  });
  return search;
}

// The bytes the Windows-1252 lower-case (row 0) and upper-case (row 1)
// mappings give, and the same for ASCII bytes only (rows 2 and 3: the
// other bytes stay), made once.
const unsigned char* CaseTable(bool upper, bool ascii_only) {
  static const auto tables = [] {
    std::array<std::array<unsigned char, 256>, 4> made{};
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      made[0][b] = codepage::ToLower1252(byte);
      made[1][b] = codepage::ToUpper1252(byte);
      made[2][b] = b < 0x80 ? made[0][b] : byte;
      made[3][b] = b < 0x80 ? made[1][b] : byte;
    }
    return made;
  }();
  return tables[(ascii_only ? 2 : 0) + (upper ? 1 : 0)].data();
}

// text with each well-formed multi-byte UTF-8 character mapped by its
// simple one-to-one case mapping (lettercase::MapUtf8Letters). A text
// without a multi-byte character is returned as it is.
GStr MapUtf8Letters(const GStr& text, bool upper) {
  const std::string_view read = text.view();
  if (std::all_of(read.begin(), read.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
  return GStr(std::string_view(lettercase::MapUtf8Letters(read, upper)));
}

// text with every byte mapped by table, whose ASCII part only swaps the
// case of the letters first..last: eight ASCII bytes at a time by
// arithmetic (adding to a byte below 0x80 never carries into the next),
// the others through the table.
GStr MapCase(const GStr& text, const unsigned char* table, char first, char last) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t from_first = (0x80 - static_cast<uint64_t>(first)) * kOnes;
  const uint64_t past_last = (0x80 - static_cast<uint64_t>(last) - 1) * kOnes;
  const size_t length = text.GetLength();
  const char* read = text.c_str();
  GStr mapped;
  char* write = mapped.GetBuffer(length);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, read + i, 8);
    if (word & kHigh) {
      for (size_t k = i; k < i + 8; ++k) write[k] = static_cast<char>(table[static_cast<unsigned char>(read[k])]);
      continue;
    }
    // The high bit of each byte that is a letter: at least first, not past last.
    const uint64_t letters = (word + from_first) & ~(word + past_last) & kHigh;
    word ^= letters >> 2;
    std::memcpy(write + i, &word, 8);
  }
  for (; i < length; ++i) write[i] = static_cast<char>(table[static_cast<unsigned char>(read[i])]);
  mapped.ReleaseBuffer(length);
  return mapped;
}

bool Eval(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  ClearResult(result);
  if (text.IsEmpty()) return true;
  refptr<GErrMsg> error;
  refptr<ZenItem> value;
  {
    const TextCallFrame frame(TextCall::kEval);
    value = EvaluateOnThread(text.c_str(), error);
  }
  if (error) {
    result.SetError(error.get());
  } else if (value) {
    result.ShareData(*value);
  }
  return true;
}

bool Expand(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  GStr expanded;
  {
    const TextCallFrame frame(TextCall::kExpand);
    expanded = InterpolateString(GScopeStack::Current(), text);
  }
  result.SetString(expanded.c_str(), static_cast<long>(expanded.GetLength()));
  return true;
}

// toupper and tolower: the text mapped byte by byte by the Windows-1252 case
// table, or, when the ANSI code page is UTF-8, its ASCII letters by that
// table and every other letter by its Unicode case mapping.
void MapTextCase(ZenItem& result, ZenItem& args, bool upper) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  GStr text = MapCase(FuncArgText(args, 0), CaseTable(upper, utf8), upper ? 'a' : 'A', upper ? 'z' : 'Z');
  if (utf8) text = MapUtf8Letters(text, upper);
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
}

bool ToUpper(ZenItem& result, ZenItem& args) {
  MapTextCase(result, args, true);
  return true;
}

bool ToLower(ZenItem& result, ZenItem& args) {
  MapTextCase(result, args, false);
  return true;
}

// strip_ws: the mode letters L, T, A and M, applied in that order.
bool StripWs(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const GStr modes = FuncArgText(args, 1);
  const auto wants = [&](char letter) {
    return modes.Find(letter) >= 0 || modes.Find(static_cast<char>(letter - 'A' + 'a')) >= 0;
  };
  std::string_view rest = text.view();
  if (wants('L')) {
    while (!rest.empty() && IsStripSpace(rest.front())) rest.remove_prefix(1);
  }
  if (wants('T')) {
    while (!rest.empty() && IsStripSpace(rest.back())) rest.remove_suffix(1);
  }
  const bool all = wants('A');
  const bool runs = wants('M');
  GStr stripped;
  char* out = stripped.GetBuffer(rest.size());
  size_t kept = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsStripSpace(c) && (all || (runs && kept > 0 && out[kept - 1] == c))) continue;
    out[kept++] = c;
  }
  stripped.ReleaseBuffer(kept);
  result.SetString(stripped.c_str(), static_cast<long>(kept));
  return true;
}

// split(text, characters[, limit]): pieces between any of the characters.
bool Split(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const GStr separator_text = FuncArgText(args, 1);
  const ByteSet separators(separator_text.view());
  const int32_t limit = SplitLimit(args);
  ZenList& list = StartPieces(result);
  const std::string_view rest = text.view();
  if (rest.empty()) {
    AddPiece(list, rest);
    return true;
  }
  size_t start = 0;
  for (int32_t pieces = 0; pieces < limit; ++pieces) {
    size_t end = start;
    if (separator_text.GetLength() == 1) {
      end = std::min(rest.find(separator_text[0], start), rest.size());
    } else {
      while (end < rest.size() && !separators.Has(rest[end])) ++end;
    }
    AddPiece(list, rest.substr(start, end - start));
    if (end == rest.size()) break;
    start = end + 1;
  }
  return true;
}

// splitw(text, separator[, limit]) and splitw(text, list[, limit]): pieces
// between whole separator strings; of a list the earliest occurrence is
// the separator, the first in the list on a tie. Empty members of a list
// separate nothing; a single empty separator gives one empty piece.
bool SplitWords(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const ZenItem& separator = FuncArg(args, 1);
  const int32_t limit = SplitLimit(args);
  std::vector<GStr> words;
  if (const ZenList* list = separator.GetList()) {
    for (int i = 0; i < list->Count(); ++i) {
      GStr word = list->At(i) ? list->At(i)->GetCStr() : GStr();
      if (!word.IsEmpty()) words.push_back(std::move(word));
    }
  } else {
    words.push_back(separator.GetCStr());
  }
  ZenList& list = StartPieces(result);
  const std::string_view rest = text.view();
  if (rest.empty() || (words.size() == 1 && words[0].IsEmpty())) {
    if (limit > 0 || rest.empty()) AddPiece(list, std::string_view());
    return true;
  }
  // The next occurrence of each word at or after the last search's start:
  // a word is searched again only once the pieces have passed it.
  std::vector<size_t> next(words.size(), 0);
  std::vector<bool> searched(words.size(), false);
  size_t start = 0;
  for (int32_t pieces = 0; pieces < limit && start < rest.size(); ++pieces) {
    size_t at = std::string_view::npos;
    size_t length = 0;
    for (size_t w = 0; w < words.size(); ++w) {
      if (!searched[w] || (next[w] != std::string_view::npos && next[w] < start)) {
        next[w] = rest.find(words[w].view(), start);
        searched[w] = true;
      }
      if (next[w] < at) {
        at = next[w];
        length = words[w].GetLength();
      }
    }
    if (at == std::string_view::npos) {
      AddPiece(list, rest.substr(start));
      break;
    }
    AddPiece(list, rest.substr(start, at - start));
    start = at + length;
  }
  return true;
}

// join(list or hash, separator): the elements' texts with separator
// between them. The size is known before anything is copied, so a result
// beyond the value limit fails at once.
bool Join(ZenItem& result, ZenItem& args) {
  const ZenItem& container = FuncArg(args, 0);
  const GStr separator = FuncArgText(args, 1);
  double total = 0;
  size_t count = 0;
  VisitElements(container, [&](const ZenItem* element) {
    total += static_cast<double>(element ? element->GetCStr().GetLength() : 0);
    ++count;
    return false;
  });
  if (count > 1) total += static_cast<double>(separator.GetLength()) * static_cast<double>(count - 1);
  CheckValueBytes(total);
  GStr joined;
  char* out = joined.GetBuffer(static_cast<size_t>(total));
  size_t at = 0;
  bool first = true;
  VisitElements(container, [&](const ZenItem* element) {
    if (!first) {
      std::copy_n(separator.c_str(), separator.GetLength(), out + at);
      at += separator.GetLength();
    }
    first = false;
    if (element && element->GetData()) {
      const GStr& piece = element->GetData()->AsString();
      std::copy_n(piece.c_str(), piece.GetLength(), out + at);
      at += piece.GetLength();
    }
    return false;
  });
  joined.ReleaseBuffer(at);
  result.SetString(joined.c_str(), static_cast<long>(at));
  return true;
}

// length(x): bytes of a text, binary or regexp pattern, items of a list,
// entries of a hash, 0 for undef.
bool Length(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  const ZenItemData* data = value.GetData();
  size_t length = 0;
  if (data) {
    switch (data->Type()) {
      case ZEN_LIST: length = static_cast<size_t>(data->ListCount()); break;
      case ZEN_HASH: length = static_cast<size_t>(data->HashCount()); break;
      case ZEN_REGEXP: length = data->GetRegexp()->GetPattern().GetLength(); break;
      default: length = data->AsString().GetLength(); break;
    }
  }
  result.SetNumber(static_cast<double>(length), 0);
  return true;
}

// reverse(text): the bytes backwards; reverse(list): the items backwards,
// their payloads shared and names kept.
bool Reverse(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  if (const ZenList* items = value.GetList()) {
    ZenList& list = StartPieces(result);
    list.Reserve(items->Count());
    for (int i = items->Count() - 1; i >= 0; --i) {
      const refptr<ZenItem>& item = items->At(i);
      if (item) {
        list.Add(*item, item->GetName());
      } else {
        list.Add(ZenItem(), GStr());
      }
    }
    return true;
  }
  GStr text = value.GetCStr();
  char* bytes = text.GetBuffer(text.GetLength());
  std::reverse(bytes, bytes + text.GetLength());
  text.ReleaseBuffer(text.GetLength());
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
  return true;
}

// substr(text or binary, start[, len]): from start, up to the end or at
// most len bytes (a negative len: up to the end).
bool Substr(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  const GStr text = value.GetCStr();
  const size_t from = StartPosition(FuncArgInt(args, 1), text.GetLength());
  size_t count = from < text.GetLength() ? text.GetLength() - from : 0;
  if (args.GetCountOrNone() > 2) {
    const int32_t len = FuncArgInt(args, 2);
    if (len >= 0) count = std::min(count, static_cast<size_t>(len));
  }
  const char* bytes = text.c_str() + (count > 0 ? from : 0);
  if (value.Type() == ZEN_BINARY) {
    result.SetBinary(bytes, static_cast<long>(count));
  } else {
    result.SetString(bytes, static_cast<long>(count));
  }
  return true;
}

// contains(text, sub), contains(list or hash, x).
bool Contains(ZenItem& result, ZenItem& args) {
  const ZenItem& haystack = FuncArg(args, 0);
  const ZenItem& wanted = FuncArg(args, 1);
  if (haystack.Type() == ZEN_STRING) {
    result.SetBool(haystack.GetCStr().view().find(wanted.GetCStr().view()) != std::string_view::npos);
    return true;
  }
  const ElementSearch search = FindElement(haystack, wanted);
  if (search.failure) {
    ClearResult(result);
    result.SetError(search.failure.get());
    return true;
  }
  result.SetBool(search.found);
  return true;
}

// one_of(x, list or hash[, default]): the first element equal to x.
bool OneOf(ZenItem& result, ZenItem& args) {
  const ZenItem& wanted = FuncArg(args, 0);
  const ZenItem& container = FuncArg(args, 1);
  const ElementSearch search = FindElement(container, wanted);
  if (search.failure) {
    ClearResult(result);
    result.SetError(search.failure.get());
    return true;
  }
  const ZenList* list = container.GetList();
  const ZenItem* chosen = nullptr;
  if (search.found) {
    chosen = search.element;
  } else if (args.GetCountOrNone() > 2) {
    chosen = &FuncArg(args, 2);
  } else if (list && list->Count() > 0) {
    chosen = list->At(0).get();
  }
  if (chosen) {
    result.ShareData(*chosen);
  } else {
    ClearResult(result);
  }
  return true;
}

// What index (or, backwards, rindex) finds: the first occurrence of the
// second argument at or after the start (the last at or before the limit),
// in a text by its bytes (occurrences may overlap), in a list by the
// equality operator, passing over elements that cannot be compared; npos
// for none, or when the start (limit) lies at or beyond the end.
size_t FindPosition(const ZenItem& args, bool backwards) {
  const ZenItem& haystack = FuncArg(args, 0);
  const ZenItem& wanted = FuncArg(args, 1);
  const int32_t start = args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : backwards ? -1 : 0;
  const ZenList* list = haystack.GetList();
  const GStr text = list ? GStr() : haystack.GetCStr();
  const size_t length = list ? static_cast<size_t>(list->Count()) : text.GetLength();
  const size_t from = StartPosition(start, length);
  if (from >= length) return std::string_view::npos;
  if (!list) {
    const std::string_view sub = wanted.GetCStr().view();
    return backwards ? text.view().rfind(sub, from) : text.view().find(sub, from);
  }
  for (size_t i = from, left = backwards ? from + 1 : length - from; left > 0; --left) {
    if (MatchElement(list->At(static_cast<int>(i)).get(), wanted).equal) return i;
    i = backwards ? i - 1 : i + 1;
  }
  return std::string_view::npos;
}

bool Index(ZenItem& result, ZenItem& args) {
  SetPosition(result, FindPosition(args, false));
  return true;
}

bool ReverseIndex(ZenItem& result, ZenItem& args) {
  SetPosition(result, FindPosition(args, true));
  return true;
}

// spaninclude and spanexclude: the longest part from start made only of
// the characters (or of none of them).
void Span(ZenItem& result, ZenItem& args, bool include) {
  const GStr text = FuncArgText(args, 0);
  const ByteSet chars(FuncArgText(args, 1).view());
  const int32_t start = args.GetCountOrNone() > 2 ? FuncArgInt(args, 2) : 0;
  const size_t from = std::min(StartPosition(start, text.GetLength()), text.GetLength());
  size_t end = from;
  while (end < text.GetLength() && chars.Has(text[end]) == include) ++end;
  result.SetString(text.c_str() + from, static_cast<long>(end - from));
}

bool SpanInclude(ZenItem& result, ZenItem& args) {
  Span(result, args, true);
  return true;
}

bool SpanExclude(ZenItem& result, ZenItem& args) {
  Span(result, args, false);
  return true;
}

// Every occurrence of old in bytes, left to right without overlap, up to
// count of them (negative: all), replaced by new. The occurrences are
// counted first, so that the result is made at its size at once, or fails
// with W037 beyond the value limit before anything is made.
GStr ReplaceBytes(std::string_view bytes, std::string_view old, std::string_view replacement, int32_t count) {
  size_t occurrences = 0;
  if (!old.empty()) {
    for (size_t at = bytes.find(old); at != std::string_view::npos && occurrences != static_cast<size_t>(count);
         at = bytes.find(old, at + old.size())) {
      ++occurrences;
    }
  }
  CheckValueBytes(static_cast<double>(bytes.size()) +
                  static_cast<double>(occurrences) *
                      (static_cast<double>(replacement.size()) - static_cast<double>(old.size())));
  const size_t size = bytes.size() + occurrences * replacement.size() - occurrences * old.size();
  GStr out;
  char* write = out.GetBuffer(size);
  size_t last = 0;
  for (size_t done = 0; done < occurrences; ++done) {
    const size_t at = bytes.find(old, last);
    write = std::copy_n(bytes.data() + last, at - last, write);
    write = std::copy_n(replacement.data(), replacement.size(), write);
    last = at + old.size();
  }
  std::copy_n(bytes.data() + last, bytes.size() - last, write);
  out.ReleaseBuffer(size);
  return out;
}

// replace(text, old, new): every occurrence; an empty old changes nothing.
bool Replace(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const GStr replaced = ReplaceBytes(text.view(), FuncArgText(args, 1).view(), FuncArgText(args, 2).view(), -1);
  result.SetString(replaced.c_str(), static_cast<long>(replaced.GetLength()));
  return true;
}

// replace(binary, old, new[, count]): at most count occurrences (all when
// count is missing or negative); an empty old gives a copy.
bool ReplaceBinary(ZenItem& result, ZenItem& args) {
  const GStr bytes = FuncArgText(args, 0);
  const int32_t count = args.GetCountOrNone() > 3 ? FuncArgInt(args, 3) : -1;
  const GStr replaced = ReplaceBytes(bytes.view(), FuncArgText(args, 1).view(), FuncArgText(args, 2).view(), count);
  result.SetBinary(replaced.c_str(), static_cast<long>(replaced.GetLength()));
  return true;
}

}  // namespace

ZenList& StartPieces(ZenItem& result) {
  ClearResult(result);
  result.SetList();
  return *result.GetList();
}

void SetPosition(ZenItem& result, size_t position) {
  if (position == std::string_view::npos) {
    ClearResult(result);
  } else {
    result.SetNumber(static_cast<double>(position), 0);
  }
}

void AddPiece(ZenList& list, std::string_view piece) {
  const ZenItem item(ZenItemData::NewString(piece.data(), static_cast<long>(piece.size())));
  list.Add(item, GStr());
}

const FuncTableRow kStringFunctions[] = {
    {"eval", Eval, 1, {ZEN_STRING}},
    {"expand", Expand, 1, {ZEN_STRING}},
    {"toupper", ToUpper, 1, {ZEN_STRING}},
    {"tolower", ToLower, 1, {ZEN_STRING}},
    {"strip_ws", StripWs, 2, {ZEN_STRING, ZEN_STRING}},
    {"split", Split, 2, {ZEN_STRING, ZEN_STRING}},
    {"split", Split, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"splitw", SplitWords, 2, {ZEN_STRING, ZEN_STRING}},
    {"splitw", SplitWords, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"splitw", SplitWords, 2, {ZEN_STRING, ZEN_LIST}},
    {"splitw", SplitWords, 3, {ZEN_STRING, ZEN_LIST, ZEN_NUMBER}},
    {"join", Join, 2, {ZEN_LIST, ZEN_STRING}},
    {"join", Join, 2, {ZEN_HASH, ZEN_STRING}},
    {"length", Length, 1, {ZEN_STRING}},
    {"length", Length, 1, {ZEN_LIST}},
    {"length", Length, 1, {ZEN_BINARY}},
    {"length", Length, 1, {ZEN_UNDEF}},
    {"length", Length, 1, {ZEN_HASH}},
    {"length", Length, 1, {ZEN_REGEXP}},
    {"reverse", Reverse, 1, {ZEN_STRING}},
    {"reverse", Reverse, 1, {ZEN_LIST}},
    {"substr", Substr, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"substr", Substr, 2, {ZEN_BINARY, ZEN_NUMBER}},
    {"substr", Substr, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"substr", Substr, 3, {ZEN_BINARY, ZEN_NUMBER, ZEN_NUMBER}},
    {"contains", Contains, 2, {ZEN_STRING, ZEN_STRING}},
    {"contains", Contains, 2, {ZEN_LIST, -1}},
    {"contains", Contains, 2, {ZEN_HASH, -1}},
    {"one_of", OneOf, 2, {-1, ZEN_LIST}},
    {"one_of", OneOf, 2, {-1, ZEN_HASH}},
    {"one_of", OneOf, 3, {-1, ZEN_LIST, -1}},
    {"one_of", OneOf, 3, {-1, ZEN_HASH, -1}},
    {"index", Index, 2, {ZEN_STRING, ZEN_STRING}},
    {"index", Index, 2, {ZEN_LIST, -1}},
    {"index", Index, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"index", Index, 3, {ZEN_LIST, -1, ZEN_NUMBER}},
    {"rindex", ReverseIndex, 2, {ZEN_STRING, ZEN_STRING}},
    {"rindex", ReverseIndex, 2, {ZEN_LIST, -1}},
    {"rindex", ReverseIndex, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"rindex", ReverseIndex, 3, {ZEN_LIST, -1, ZEN_NUMBER}},
    {"spaninclude", SpanInclude, 2, {ZEN_STRING, ZEN_STRING}},
    {"spaninclude", SpanInclude, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"spanexclude", SpanExclude, 2, {ZEN_STRING, ZEN_STRING}},
    {"spanexclude", SpanExclude, 3, {ZEN_STRING, ZEN_STRING, ZEN_NUMBER}},
    {"replace", Replace, 3, {ZEN_STRING, ZEN_STRING, ZEN_STRING}},
    {"replace", ReplaceBinary, 3, {ZEN_BINARY, ZEN_BINARY, ZEN_BINARY}},
    {"replace", ReplaceBinary, 4, {ZEN_BINARY, ZEN_BINARY, ZEN_BINARY, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
