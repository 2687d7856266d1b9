// Parsing and writing of the registry file, and the key tree it holds.
#include "platform/regfile.h"

#include <cstdio>
#include <iterator>
#include <unordered_set>

#include "platform/charclass.h"
#include "platform/codepage.h"
#include "platform/lettercase.h"

namespace platform {
namespace {

// Turns registry file text into a RegTree and back, and implements the key nodes both directions
// work on. ParseRegFile runs a Parser that moves one cursor through the text; a section line picks
// the current key, and the value lines after it are stored there through SetValue. WriteRegFile
// recurses through the nodes and gives each value a form that the parser can read back. Node
// lookups compare folded names, so subkeys_ must stay sorted by folded name and value_positions_
// must agree with values_ after every change.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Skipped when the text starts with it; WriteRegFile does not write one.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The code page of the file's narrow texts, whatever the process's ANSI
// code page: the values were written for the original platform's.
constexpr unsigned kFileCodePage = 1252;
// Hex lists are wrapped before this column.
constexpr size_t kHexLineWidth = 78;

// Root names of the file; HKEY_CLASSES_ROOT is a key of HKEY_LOCAL_MACHINE.
constexpr std::string_view kLocalMachineName = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kCurrentUserName = "HKEY_CURRENT_USER";
constexpr std::string_view kClassesRootName = "HKEY_CLASSES_ROOT";
// Walked from the HKEY_LOCAL_MACHINE node. Its length, 2, is also the depth at which names in a
// HKEY_CLASSES_ROOT section start counting.
constexpr std::string_view kClassesPath[] = {"SOFTWARE", "Classes"};

// Code units of bytes in a code page.
std::u16string WideOf(unsigned code_page, std::string_view bytes) {
  if (bytes.empty()) return std::u16string();
  // Two passes: the call without a buffer returns the number of units needed, the second fills the
  // string. The resize then keeps just what the second call reports as written.
  std::u16string wide(codepage::MultiByteToWideChar(code_page, bytes.data(), bytes.size(), nullptr, 0), u'\0');
  wide.resize(codepage::MultiByteToWideChar(code_page, bytes.data(), bytes.size(), wide.data(), wide.size()));
  return wide;
}

// Bytes of code units in a code page.
std::string BytesOf(unsigned code_page, std::u16string_view wide) {
  if (wide.empty()) return std::string();
  std::string bytes(codepage::WideCharToMultiByte(code_page, wide.data(), wide.size(), nullptr, 0), '\0');
  bytes.resize(codepage::WideCharToMultiByte(code_page, wide.data(), wide.size(), bytes.data(), bytes.size()));
  return bytes;
}

// Goes through UTF-16, since the code page calls convert to and from wide text. The byte E9
// becomes U+00E9 and then the two bytes C3 A9.
std::string Utf8Of1252(std::string_view text) { return BytesOf(codepage::kUtf8, WideOf(kFileCodePage, text)); }

// The Windows-1252 form of UTF-8 text; false when it is not UTF-8.
bool Utf8To1252(std::string_view text, std::string* out) {
  // Checked before anything is written, so *out is untouched on failure. On success the text is
  // appended to what *out already holds.
  if (!codepage::IsWellFormedUtf8(text)) return false;
  *out += BytesOf(kFileCodePage, WideOf(codepage::kUtf8, text));
  return true;
}

// The Windows-1252 and UTF-8 forms of UTF-16LE bytes; false for an odd
// byte count.
bool Utf16ToText(std::string_view bytes, std::string* narrow, std::string* utf8) {
  if (bytes.size() % 2 != 0) return false;
  std::u16string wide;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // The low byte comes first: AC 20 gives 0x20AC. The casts to unsigned char keep bytes from
    // 0x80 up from being sign-extended, which would set the unit's high bits.
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  *narrow = BytesOf(kFileCodePage, wide);
  *utf8 = BytesOf(codepage::kUtf8, wide);
  return true;
}

// The reverse of the pairing in Utf16ToText: U+20AC is written as AC 20. A character outside the
// basic plane comes as two surrogate units and so takes four bytes.
std::string Utf16OfUtf8(std::string_view text) {
  std::string out;
  for (char16_t unit : WideOf(codepage::kUtf8, text)) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// A name as the file spells it: UTF-8 as it is, else read as Windows-1252.
std::string NameUtf8(std::string_view name) {
  // The lone byte E9 is not well-formed UTF-8, so it is taken as Windows-1252 and gives C3 A9; the
  // bytes C3 A9 pass through unchanged.
  return codepage::IsWellFormedUtf8(name) ? std::string(name) : Utf8Of1252(name);
}

// These types carry a UTF-8 form beside their data and are UTF-16LE in hex lists. The parser, the
// writer and SetValue all decide by this test, so a type added here changes all three.
bool IsTextType(unsigned type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Reads 1 to max_digits hex digits that make up all of text.
bool ParseHexNumber(std::string_view text, size_t max_digits, unsigned* value) {
  // The callers pass 8 or 2 as the limit; 8 digits just fill 32 bits, so the shift below loses
  // nothing. When a later digit is bad, *value already holds the digits before it, so it is
  // meaningful only on true.
  if (text.empty() || text.size() > max_digits) return false;
  *value = 0;
  for (char c : text) {
    const int digit = charclass::HexValue(c);
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<unsigned>(digit);
  }
  return true;
}

// Reads the file line by line, building the tree; stops at the first fault.
class Parser {
 public:
  // Lines are handed around as views into text, so the caller's text must outlive the parser.
  Parser(std::string_view text, RegTree* tree, RegParseError* error) : text_(text), tree_(tree), error_(error) {}

  bool Run() {
    // Tested before the header, because UTF-16 text would fail the header comparison too and get a
    // less helpful reason.
    if (text_.substr(0, 2) == "\xFF\xFE" || text_.substr(0, 2) == "\xFE\xFF") {
      line_ = 1;
      return Fail("the file is UTF-16 text; the registry file must be UTF-8");
    }
    if (text_.substr(0, kUtf8Bom.size()) == kUtf8Bom) pos_ = kUtf8Bom.size();
    std::string_view line;
    // Blanks after the header are tolerated, blanks before it are not. An empty text also ends
    // here with line_ still 0, so the line number is set by hand.
    if (!NextLine(&line) || charclass::TrimRightBlanks(line) != kHeader) {
      line_ = 1;
      return Fail("the first line must be \"" + std::string(kHeader) + "\"");
    }
    // One pass of this loop may use up several lines: ParseHexList calls NextLine itself for
    // wrapped lists, sharing pos_ and line_ with this loop.
    while (NextLine(&line)) {
      const std::string_view content = charclass::TrimLeftBlanks(line);
      if (content.empty() || content.front() == ';') continue;
      bool ok;
      if (content.front() == '[') {
        ok = ParseSection(content);
      } else if (content.front() == '"' || content.front() == '@') {
        ok = ParseValue(content);
      } else {
        ok = Fail("expected a [key], a value or a ; comment");
      }
      // Keys and values added before the fault stay in the tree, so a caller must not use the tree
      // after a false result.
      if (!ok) return false;
    }
    return true;
  }

 private:
  // The next line without its line end; false at the end of the text.
  bool NextLine(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    // A last line without a line end runs to the end of the text. pos_ then becomes one more than
    // the size, which the first test of the next call catches.
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(pos_, end - pos_);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    pos_ = end + 1;
    ++line_;
    return true;
  }

  // Returns false so that callers can write "return Fail(...)". The line recorded is the one read
  // last; inside a wrapped hex list that is the continuation line, not the line with the value's
  // name.
  bool Fail(std::string reason) {
    error_->line = line_;
    error_->reason = std::move(reason);
    return false;
  }

  bool ParseSection(std::string_view line) {
    // The last bracket closes the name, so a key name may itself hold "]": [HKEY_CURRENT_USER\a]b]
    // names the key "a]b".
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos) return Fail("the key name has no closing \"]\"");
    if (!charclass::TrimBlanks(line.substr(close + 1)).empty()) return Fail("unexpected text after the key name");
    const std::string_view utf8_path = line.substr(1, close - 1);
    if (!utf8_path.empty() && utf8_path.front() == '-') {
      return Fail("deleting a key is not allowed in the registry file");
    }
    if (!codepage::IsWellFormedUtf8(utf8_path)) return Fail("the key name is not UTF-8 text");
    const std::string path(utf8_path);
    RegKeyNode* node = nullptr;
    size_t depth = 0;
    size_t start = 0;
    // Takes one name per turn. For HKEY_CURRENT_USER\Software\X the first turn finds the root at
    // depth 0, the next two step to depths 1 and 2. A trailing or doubled backslash yields an
    // empty part, which IsValidRegName refuses for a key.
    for (;;) {
      const size_t slash = path.find('\\', start);
      const std::string_view part =
          std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (node == nullptr) {
        node = RootNode(part, &depth);
        if (node == nullptr) return Fail("unknown root key \"" + std::string(part) + "\"");
      } else {
        if (!IsValidRegName(part, true)) return Fail("invalid key name \"" + std::string(part) + "\"");
        if (++depth > kRegMaxKeyDepth) return Fail("keys are nested too deeply");
        // Missing parents are made on the way, so a section need not come after one for its
        // parent. WriteKey relies on this when it leaves out keys without values.
        node = node->AddSubKey(part);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Compares nodes, not spellings, so [HKEY_CLASSES_ROOT\x] and
    // [HKEY_LOCAL_MACHINE\software\classes\X] count as the same key. A key that was merely made as
    // a parent is not in the set and may still get its own section.
    if (!declared_.insert(node).second) return Fail("duplicate key [" + std::string(utf8_path) + "]");
    key_ = node;
    return true;
  }

  // The node a section's root names, and its depth below the file's root.
  RegKeyNode* RootNode(std::string_view name, size_t* depth) {
    if (charclass::EqualsNoCase(name, kLocalMachineName)) return &tree_->local_machine;
    if (charclass::EqualsNoCase(name, kCurrentUserName)) return &tree_->current_user;
    if (!charclass::EqualsNoCase(name, kClassesRootName)) return nullptr;
    RegKeyNode* node = &tree_->local_machine;
    // HKEY_CLASSES_ROOT has no tree of its own; its sections land in the local machine tree, and
    // the two keys leading there are made if need be.
    for (std::string_view part : kClassesPath) node = node->AddSubKey(part);
    *depth = std::size(kClassesPath);
    return node;
  }

  bool ParseValue(std::string_view line) {
    if (key_ == nullptr) return Fail("a value before the first [key]");
    std::string name;
    std::string_view rest = line;
    // "@" leaves the name empty, which is the default value. A quoted empty name gives the same,
    // so having both in one section is reported as a duplicate.
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!ParseQuoted(&rest, &name)) {
      return false;
    }
    if (!IsValidRegName(name, false)) return Fail("invalid value name");
    rest = charclass::TrimLeftBlanks(rest);
    if (rest.empty() || rest.front() != '=') return Fail("expected \"=\" after the value name");
    rest = charclass::TrimLeftBlanks(rest.substr(1));

    unsigned type;
    std::string data;
    std::string utf8;
    if (!rest.empty() && rest.front() == '"') {
      if (!ParseQuoted(&rest, &utf8)) return false;
      if (!charclass::TrimBlanks(rest).empty()) return Fail("unexpected text after the closing quote");
      type = REG_SZ;
      // The result needs no check, since ParseQuoted has already refused text that is not UTF-8.
      // The quoted form leaves out the final NUL, so both forms get it here.
      Utf8To1252(utf8, &data);
      data.push_back('\0');
      utf8.push_back('\0');
    } else if (charclass::StartsWithNoCase(rest, "dword:")) {
      unsigned number;
      // Skips the 6 characters of "dword:". Blanks may surround the number, but blanks between its
      // digits are refused.
      if (!ParseHexNumber(charclass::TrimBlanks(rest.substr(6)), 8, &number)) return Fail("a dword needs 1 to 8 hex digits");
      type = REG_DWORD;
      // Stored little-endian: dword:0000002a becomes the bytes 2a 00 00 00.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(number >> (8 * i) & 0xFF));
    } else if (charclass::StartsWithNoCase(rest, "hex")) {
      if (!ParseHexValue(rest.substr(3), &type, &data, &utf8)) return false;
    } else if (charclass::TrimBlanks(rest) == "-") {
      return Fail("deleting a value is not allowed in the registry file");
    } else {
      return Fail("unrecognised value data");
    }
    // SetValue would silently replace an earlier value, so duplicates have to be caught before it.
    // FindValue ignores case, so "Path" and "PATH" clash.
    if (key_->FindValue(name) != nullptr) return Fail("duplicate value \"" + name + "\"");
    key_->SetValue(name, type, std::move(data), std::move(utf8));
    return true;
  }

  // Reads "text" with the escapes \\ and \" from the start of *rest into
  // *out (UTF-8, checked) and moves *rest past the closing quote.
  bool ParseQuoted(std::string_view* rest, std::string* out) {
    std::string utf8;
    size_t i = 1;
    // For "C:\\x"=1 the closing quote is found at i = 6, so *rest continues with =1 and *out
    // becomes C:\x. Skipping the character after each backslash keeps an escaped quote from ending
    // the string.
    for (;; ++i) {
      if (i >= rest->size()) return Fail("unterminated string");
      const char c = (*rest)[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= rest->size()) return Fail("unterminated string");
        const char escaped = (*rest)[++i];
        if (escaped != '\\' && escaped != '"') return Fail("unknown escape \"\\" + std::string(1, escaped) + "\"");
        utf8.push_back(escaped);
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return Fail("control character in a string");
      } else {
        utf8.push_back(c);
      }
    }
    rest->remove_prefix(i + 1);
    // Checked on the finished string, because a multi-byte character arrives in this loop one byte
    // at a time.
    if (!codepage::IsWellFormedUtf8(utf8)) return Fail("the string is not UTF-8 text");
    *out = std::move(utf8);
    return true;
  }

  // After "hex": ":" or "(type):", then the byte list.
  bool ParseHexValue(std::string_view rest, unsigned* type, std::string* data, std::string* utf8) {
    *type = REG_BINARY;
    if (!rest.empty() && rest.front() == '(') {
      const size_t close = rest.find(')');
      if (close == std::string_view::npos || !ParseHexNumber(rest.substr(1, close - 1), 8, type)) {
        return Fail("bad type in hex(...)");
      }
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != ':') return Fail("expected \":\" after hex");
    std::string bytes;
    if (!ParseHexList(rest.substr(1), &bytes)) return false;
    // Other types keep the listed bytes as they are and leave *utf8 empty. That includes hex(4),
    // which need not hold four bytes.
    if (!IsTextType(*type)) {
      *data = std::move(bytes);
      return true;
    }
    // NULs in the list are kept: 41,00,00,00 gives the two bytes "A" and NUL in both forms. No NUL
    // is added when the list has none.
    if (!Utf16ToText(bytes, data, utf8)) return Fail("a UTF-16 text value has an odd number of bytes");
    return true;
  }

  // Comma-separated hex bytes; a line ending in "\" continues on the next.
  bool ParseHexList(std::string_view rest, std::string* bytes) {
    for (;;) {
      std::string_view piece = charclass::TrimRightBlanks(rest);
      // The backslash is looked for after trailing blanks are dropped, so blanks behind it do no
      // harm. It is removed before the bytes are read.
      const bool more = !piece.empty() && piece.back() == '\\';
      if (more) piece.remove_suffix(1);
      if (!ParseHexPiece(piece, bytes)) return false;
      if (!more) return true;
      if (!NextLine(&rest)) return Fail("the hex list continues past the end of the file");
    }
  }

  // One line's part of a hex list; only its last item may be empty.
  bool ParseHexPiece(std::string_view piece, std::string* bytes) {
    size_t start = 0;
    for (;;) {
      const size_t comma = piece.find(',', start);
      const std::string_view item =
          charclass::TrimBlanks(piece.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (item.empty()) {
        // An empty last item is what remains after the comma in "00,01,\", and also what an empty
        // list "hex:" consists of. An empty item with a comma after it is a fault.
        if (comma == std::string_view::npos) return true;
        return Fail("empty item in a hex list");
      }
      unsigned value;
      // One digit is enough for a byte: "a" is read as 0x0a.
      if (!ParseHexNumber(item, 2, &value)) return Fail("bad hex byte \"" + std::string(item) + "\"");
      bytes->push_back(static_cast<char>(value));
      if (comma == std::string_view::npos) return true;
      start = comma + 1;
    }
  }

  std::string_view text_;
  RegTree* tree_;
  RegParseError* error_;
  size_t pos_ = 0;
  int line_ = 0;
  RegKeyNode* key_ = nullptr;
  // Node addresses can serve as identities, because each subkey is held by its own unique_ptr and
  // does not move when siblings are inserted.
  std::unordered_set<const RegKeyNode*> declared_;
};

// A UTF-8 text in quotes with "\\" and "\"" escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A REG_SZ value that can be written as a quoted text: one NUL, at the end,
// and no control characters but tab.
bool IsQuotableText(std::string_view data) {
  if (data.empty() || data.back() != '\0') return false;
  data.remove_suffix(1);
  for (char c : data) {
    // This also catches a NUL before the end, so a text with an embedded NUL or a line break goes
    // to the hex form, where it survives.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  }
  return true;
}

void WriteHexList(std::string line, std::string_view bytes, std::string* out) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    char item[4];
    std::snprintf(item, sizeof item, "%02x", static_cast<unsigned char>(bytes[i]));
    const bool last = i + 1 == bytes.size();
    // A byte takes 3 columns with its comma, the last one 2. A continuation line holds 2 blanks
    // and 25 bytes, 77 columns; a 26th would make 80, so the line ends there with "\" in column
    // 78. The test for a comma keeps the first byte on the line of the name, however long the name
    // is.
    if (line.size() + (last ? 2 : 3) > kHexLineWidth && line.back() == ',') {
      *out += line;
      *out += "\\\n";
      line = "  ";
    }
    line += item;
    if (!last) line.push_back(',');
  }
  *out += line;
  out->push_back('\n');
}

void WriteValue(const RegValue& value, std::string* out) {
  std::string line = value.name.empty() ? std::string("@") : Quote(NameUtf8(value.name));
  line.push_back('=');
  const std::string_view data = value.data;
  const std::string_view utf8 = value.utf8;
  // Tries the readable forms first. A REG_SZ that cannot be quoted falls through to hex(1), a
  // REG_DWORD that is not four bytes long to hex(4), so neither loses its exact content.
  if (value.type == REG_SZ && IsQuotableText(utf8)) {
    *out += line + Quote(utf8.substr(0, utf8.size() - 1)) + "\n";
  } else if (value.type == REG_DWORD && data.size() == 4) {
    unsigned number = 0;
    // Starts at the highest byte, reversing the order in which ParseValue stored them: 2a 00 00 00
    // gives 0x2a.
    for (int i = 3; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(data[i]);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x\n", number);
    *out += line + text;
  } else if (value.type == REG_BINARY) {
    WriteHexList(line + "hex:", data, out);
  } else {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
    WriteHexList(line + prefix, IsTextType(value.type) ? Utf16OfUtf8(utf8) : std::string(data), out);
  }
}

// A key gets a section when it has values or, below a root, no subkeys
// that would bring it back.
void WriteKey(const RegKeyNode& key, const std::string& path, bool root, std::string* out) {
  // With just HKEY_CURRENT_USER\a\b in the tree and no values, "a" gets no section, since reading
  // [...\a\b] makes it again. "b" has nothing below it and would be lost without its own.
  if (!key.values().empty() || (!root && key.subkeys().empty())) {
    *out += "[" + path + "]\n";
    for (const RegValue& value : key.values()) WriteValue(value, out);
    out->push_back('\n');
  }
  for (const auto& sub : key.subkeys()) WriteKey(*sub, path + "\\" + NameUtf8(sub->name()), false, out);
}

}  // namespace

std::string FoldedRegName(std::string_view name) { return lettercase::FoldedUtf8Name(NameUtf8(name)); }

// Folds name_, not the parameter, which has been moved from. This depends on name_ being declared
// before folded_, as members are initialised in declaration order.
RegKeyNode::RegKeyNode(std::string name) : name_(std::move(name)), folded_(FoldedRegName(name_)) {}

RegKeyNode::RegKeyNode(const RegKeyNode& other)
    : name_(other.name_),
      folded_(other.folded_),
      values_(other.values_),
      value_positions_(other.value_positions_) {
  subkeys_.reserve(other.subkeys_.size());
  // Each subkey is copied through this same constructor, so the copy shares no nodes with the
  // original. Copying in order keeps the subkeys sorted.
  for (const auto& sub : other.subkeys_) subkeys_.push_back(std::make_unique<RegKeyNode>(*sub));
}

size_t RegKeyNode::LowerBound(std::string_view folded) const {
  size_t low = 0;
  size_t high = subkeys_.size();
  while (low < high) {
    // Everything before low sorts before the name, and nothing from high on does. Looking for "d"
    // among "a", "c", "e": mid 1 moves low to 2, mid 2 moves high to 2, and 2 is returned. When
    // all names sort before it the result is the size, so callers test the index before using it.
    const size_t mid = low + (high - low) / 2;
    if (subkeys_[mid]->folded_ < folded) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

const RegKeyNode* RegKeyNode::FindSubKey(std::string_view name) const {
  const std::string folded = FoldedRegName(name);
  const size_t at = LowerBound(folded);
  if (at < subkeys_.size() && subkeys_[at]->folded_ == folded) return subkeys_[at].get();
  return nullptr;
}

RegKeyNode* RegKeyNode::FindSubKey(std::string_view name) {
  // Casting away const is allowed here because this overload is called on a node that is not
  // const.
  return const_cast<RegKeyNode*>(static_cast<const RegKeyNode*>(this)->FindSubKey(name));
}

RegKeyNode* RegKeyNode::AddSubKey(std::string_view name, bool* added) {
  const std::string folded = FoldedRegName(name);
  const size_t at = LowerBound(folded);
  // When the key is missing, the index is also where it has to go to keep the order. When it
  // exists, its first spelling stays and the new one is dropped.
  const bool found = at < subkeys_.size() && subkeys_[at]->folded_ == folded;
  if (added != nullptr) *added = !found;
  if (found) return subkeys_[at].get();
  return subkeys_.insert(subkeys_.begin() + static_cast<std::ptrdiff_t>(at),
                         std::make_unique<RegKeyNode>(std::string(name)))
      ->get();
}

bool RegKeyNode::RemoveSubKey(std::string_view name) {
  const std::string folded = FoldedRegName(name);
  const size_t at = LowerBound(folded);
  if (at >= subkeys_.size() || subkeys_[at]->folded_ != folded) return false;
  subkeys_.erase(subkeys_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

size_t RegKeyNode::ValuePosition(std::string_view name) const {
  const auto found = value_positions_.find(FoldedRegName(name));
  return found == value_positions_.end() ? values_.size() : found->second;
}

const RegValue* RegKeyNode::FindValue(std::string_view name) const {
  const size_t at = ValuePosition(name);
  // The pointer goes into values_, so adding or removing a value of this key can invalidate it.
  return at < values_.size() ? &values_[at] : nullptr;
}

void RegKeyNode::SetValue(std::string_view name, unsigned type, std::string data, std::string utf8) {
  // Keeps utf8 in step with the type: a value that changes from text to binary must not keep its
  // old text. Text given without a UTF-8 form gets one made from data, before data is moved away
  // below.
  if (!IsTextType(type)) {
    utf8.clear();
  } else if (utf8.empty()) {
    utf8 = Utf8Of1252(data);
  }
  const size_t at = ValuePosition(name);
  if (at < values_.size()) {
    // The name is left alone, so a replaced value keeps its first spelling and its place in the
    // order.
    values_[at].type = type;
    values_[at].data = std::move(data);
    values_[at].utf8 = std::move(utf8);
    return;
  }
  // The size before the push is the position the new value will get, so this line has to come
  // first.
  value_positions_.emplace(FoldedRegName(name), values_.size());
  values_.push_back(RegValue{std::string(name), type, std::move(data), std::move(utf8)});
}

bool RegKeyNode::RemoveValue(std::string_view name) {
  const size_t at = ValuePosition(name);
  if (at >= values_.size()) return false;
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(at));
  value_positions_.erase(FoldedRegName(name));
  // Values behind the removed one have moved up by one. After removing the value at 1 from three,
  // the index entry that said 2 must say 1, or lookups would find the wrong value.
  for (auto& [folded, position] : value_positions_) {
    if (position > at) --position;
  }
  return true;
}

bool operator==(const RegKeyNode& a, const RegKeyNode& b) {
  // Value order counts, since values_ is compared as a sequence. folded_ and value_positions_ are
  // derived from the names and are left out.
  if (a.name_ != b.name_ || a.values_ != b.values_ || a.subkeys_.size() != b.subkeys_.size()) return false;
  for (size_t i = 0; i < a.subkeys_.size(); ++i) {
    if (!(*a.subkeys_[i] == *b.subkeys_[i])) return false;
  }
  return true;
}

bool ParseRegFile(std::string_view text, RegTree* tree, RegParseError* error) {
  return Parser(text, tree, error).Run();
}

std::string WriteRegFile(const RegTree& tree) {
  std::string out(kHeader);
  out += "\n\n";
  WriteKey(tree.local_machine, std::string(kLocalMachineName), true, &out);
  WriteKey(tree.current_user, std::string(kCurrentUserName), true, &out);
  return out;
}

std::string RegTypeName(unsigned type) {
  struct TypeName {
    unsigned type;
    const char* name;
  };
  static constexpr TypeName kTypeNames[] = {
      {REG_NONE, "REG_NONE"},   {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
      {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
      {REG_QWORD, "REG_QWORD"},
  };
  // A type outside the table is named by its decimal number: 9 gives "type 9".
  for (const TypeName& row : kTypeNames) {
    if (row.type == type) return row.name;
  }
  return "type " + std::to_string(type);
}

bool IsValidRegName(std::string_view name, bool key_name) {
  // The limits count bytes, so a letter that takes two bytes in UTF-8 counts twice.
  if (name.size() > (key_name ? kRegMaxKeyNameLength : kRegMaxValueNameLength)) return false;
  if (key_name && name.empty()) return false;
  for (char c : name) {
    // NUL is below 0x20 and so is refused as well. A backslash separates key names in a path, but
    // in a value name it is an ordinary character.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || (key_name && c == '\\')) return false;
  }
  return true;
}

}  // namespace platform
