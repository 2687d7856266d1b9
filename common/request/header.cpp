// Header lines and lists: lazy splitting of a value into its main value and
// attributes, and the list keyed by lower-case name.
#include "common/request/header.h"

#include <cstring>
#include <string_view>

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"

namespace {

// The name in lower case, the key of headers and attributes.
GStr LowerName(const GStr& name) {
  GStr key = name;
  key.MakeLower();
  return key;
}

// The first position at or after start whose byte is neither a blank nor a
// tab.
long SkipBlanksAndTabs(const GStr& text, long start) {
  while (static_cast<size_t>(start) < text.GetLength() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return start;
}

// What ends an attribute value without quotes.
constexpr const char kUnquotedEnd[] = " \t\r\n;";
// What follows an attribute name: its value or the next attribute.
constexpr const char kAfterName[] = "=;";

}  // namespace

// The length 3 is given because the literal holds a NUL, where a view made from the bare literal
// would end.
bool BreaksHeader(const GStr& text) { return text.view().find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool IsHeaderName(const GStr& name) {
  return !name.IsEmpty() && name.view().find_first_of(std::string_view(": \t\r\n\0", 6)) == std::string_view::npos;
}

GHeader::GHeader(const GStr& name, const GStr& value) : _key(LowerName(name)), _name(name), _raw(value) {}

const GStr& GHeader::GetValue() {
  Parse();
  return _value;
}

// A null answer means the attribute is absent; one written without "=" answers an empty string
// instead.
const GStr* GHeader::GetAttribute(const GStr& name) {
  Parse();
  return _attributes.Find(LowerName(name).view());
}

void GHeader::Parse() {
  if (_parsed) return;
  // Set before the work starts, so a value that cannot be read is parsed and logged only once.
  _parsed = true;
  long semicolon = _raw.Find(';');
  _value = (semicolon < 0 ? _raw : _raw.Left(static_cast<size_t>(semicolon))).Trimmed(2);
  // Each step returns the position of the next ";", and both -1 and -2 end the loop. An engine
  // exception stops here too, so callers still get the main value.
  try {
    while (semicolon >= 0) semicolon = ParseAttribute(semicolon);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    LogError("GHeader::Parse caught an exeption !");
  }
}

// For "text/html; charset=utf-8" the ";" is at 9, the name starts at 11 and is 7 long, "=" is at
// 18, and the value runs from 19 to the end at 24; no further ";" gives -1.
long GHeader::ParseAttribute(long semicolon) {
  const long start = SkipBlanksAndTabs(_raw, semicolon + 1);
  const int name_length = IdentifierLength(_raw.c_str() + start, false, true, false);
  if (name_length == 0) {
    LogError("GHeader::Parse: parse error: couldn't parse the attribute name from: '" +
             _raw.Mid(static_cast<size_t>(semicolon)) + "'");
    return -2;
  }
  const GStr name = LowerName(_raw.Mid(static_cast<size_t>(start), static_cast<size_t>(name_length)));
  const long name_end = start + name_length;
  const long found = _raw.FindInTail(kAfterName, name_end);
  // No "=" comes before the next ";" or the end, so found is already the position to go on from,
  // or negative to finish.
  if (found < 0 || _raw[found] == ';') {
    _attributes.Set(name, GStr());
    return found;
  }
  const long value_start = SkipBlanksAndTabs(_raw, found + 1);
  const char first = _raw[value_start];
  if (first == '"' || first == '\'') {
    const int close = MatchBracket(_raw.c_str() + value_start);
    if (close <= 0) {
      LogError("GHeader::Parse: parse error: couldn't parse the value from: '" +
               _raw.Mid(static_cast<size_t>(value_start)) + "'");
      return -2;
    }
    // close is the offset of the closing quote from the opening one: "a;b" in quotes gives 4, so 3
    // characters are copied. The search for the next ";" starts at that quote, so one inside the
    // quotes does not split the value.
    _attributes.Set(name, _raw.Mid(static_cast<size_t>(value_start) + 1, static_cast<size_t>(close) - 1));
    return _raw.FindFrom(";", value_start + close);
  }
  long value_end = _raw.FindInTail(kUnquotedEnd, value_start);
  if (value_end < 0) value_end = static_cast<long>(_raw.GetLength());
  _attributes.Set(name, _raw.Mid(static_cast<size_t>(value_start), static_cast<size_t>(value_end - value_start)));
  // Text between the end of an unquoted value and the next ";" is skipped.
  return _raw.FindFrom(";", value_end);
}

// A replaced header is not altered but exchanged for a new object, so a reference taken earlier
// through GetHeader keeps the old value.
void GHeaderList::Set(const GStr& name, const GStr& value) {
  refptr<GHeader> header = new GHeader(name, value);
  const GStr key = header->GetKey();
  _headers.Set(key, std::move(header));
}

void GHeaderList::Remove(const GStr& name) {
  GStr key = LowerName(name);
  // The view points into key, so this must come before key is moved into the list.
  _headers.Remove(key.view());
  _removed.push_back(std::move(key));
}

// The pointer leads into the stored header; do not keep it past a Set, Remove or Clear that drops
// that header.
const GStr* GHeaderList::GetValue(const GStr& name) const {
  const refptr<GHeader>* header = _headers.Find(LowerName(name).view());
  return header ? &(*header)->GetRawValue() : nullptr;
}

refptr<GHeader> GHeaderList::GetHeader(const GStr& name) const {
  const refptr<GHeader>* header = _headers.Find(LowerName(name).view());
  return header ? *header : nullptr;
}

bool GHeaderList::IsSet(const GStr& name) const {
  const GStr key = LowerName(name);
  if (_headers.Find(key.view())) return true;
  for (const GStr& removed : _removed) {
    if (removed == key) return true;
  }
  return false;
}

void GHeaderList::ParseLines(const char* text, long length) {
  if (!text) return;
  const std::string_view all(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    const size_t next = end == std::string_view::npos ? all.size() : end + 1;
    if (end == std::string_view::npos) {
      // Without a line feed the rest is the last line, and a carriage return at its end stays in
      // the value.
      end = all.size();
    } else if (end > start && all[end - 1] == '\r') {
      --end;
    }
    const std::string_view line = all.substr(start, end - start);
    start = next;
    // Only the first ":" splits, so "Host: a:80" gives the value "a:80". An empty line has none
    // and is passed over without ending the parse; of repeated names the last one stays.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    Set(GStr(line.substr(0, colon)), GStr(line.substr(value)));
  }
}

GStr GHeaderList::ToString() const {
  GStr text;
  ForEach([&](const GHeader& header) {
    text += header.GetName();
    text += ": ";
    text += header.GetRawValue();
    text += "\r\n";
  });
  text += "\r\n";
  return text;
}

void GHeaderList::Clear() {
  _headers.Clear();
  _removed.clear();
}
