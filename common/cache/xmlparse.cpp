// The XML parser of XMLNode: one forward pass over the bytes of a file or of
// a text, building the node tree with an explicit stack of open elements;
// attributes, entity and character references.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "platform/charclass.h"
#include "platform/codepage.h"

namespace {

constexpr int kEnd = -1;

// Bytes read from a file per block.
constexpr size_t kFileBlock = 64 * 1024;

// Markup prefixes whose constructs are read by their own rules.
constexpr std::string_view kCommentStart = "<!--";
constexpr std::string_view kInstructionStart = "<?";
constexpr std::string_view kDoctypeStart = "<!DOCTYPE";
constexpr std::string_view kCDataStart = "<![CDATA[";
constexpr std::string_view kCDataEnd = "]]>";
constexpr size_t kLongestStart = kDoctypeStart.size();

// A number larger than any reference that can be accepted; digits beyond it
// no longer grow the value, so no conversion can overflow.
constexpr long kReferenceCeiling = 1L << 40;

// The text that stands for a NUL byte in the H022 message.
constexpr char kNulText[] = "\\0";

// Blanks that end names and separate attributes.
bool IsNameEnd(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The value of a digit of base (10 or 16), or -1 for a character that is
// none.
int DigitValue(char c, int base) {
  const int value = charclass::HexValue(c);
  return value < base ? value : -1;
}

// Reads text whole as a scanf integer conversion of that base would: white
// space and a sign may lead (and "0x" for base 16); at least one digit must
// follow, and nothing after the digits. The value saturates far above any
// accepted reference.
bool ScanWholeInteger(std::string_view text, int base, long* value) {
  size_t i = 0;
  while (i < text.size() && charclass::IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      DigitValue(text[i + 2], 16) >= 0) {
    i += 2;
  }
  const size_t first_digit = i;
  long result = 0;
  for (; i < text.size() && DigitValue(text[i], base) >= 0; ++i) {
    if (result < kReferenceCeiling) result = result * base + DigitValue(text[i], base);
  }
  if (i == first_digit || i != text.size()) return false;
  *value = negative ? -result : result;
  return true;
}

// The name of a tag from a markup text: after the '<' up to the first
// space, tab, line feed or carriage return.
GStr MarkupTagName(std::string_view markup) {
  size_t end = 1;
  while (end < markup.size() && !IsNameEnd(markup[end]) && markup[end] != '\r') ++end;
  return GStr(markup.substr(1, end - 1));
}

// A new parse error of code H<number> naming the file of node's tree.
refptr<GErrMsg> ParseError(int number, const XMLNode& node) {
  refptr<GErrMsg> message = new GErrMsg('H', number);
  message->SetParam("file", node.GetTree() ? node.GetTree()->GetSourceName() : GStr());
  return message;
}

[[noreturn]] void Raise(const refptr<GErrMsg>& message) { throw new GHttpExc(message.get()); }

// An error about node with its name as "tagname" and its line as "line".
[[noreturn]] void RaiseForNode(int number, const XMLNode& node, const char* param, const GStr& value) {
  refptr<GErrMsg> message = ParseError(number, node);
  message->SetParamInt("line", node.GetLine());
  message->SetParam("tagname", node.GetName());
  message->SetParam(param, value);
  Raise(message);
}

// The bytes that end a run of plain character data: markup, a reference,
// the line ends (counted or dropped one by one) and NUL (refused).
constexpr std::array<bool, 256> kEndsPlainText = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'<', '&', '\r', '\n', '\0'}) table[c] = true;
  return table;
}();

// Where the parser's bytes come from: a window of bytes, refilled on demand.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte (0..255), or kEnd.
  int Get() { return position_ < length_ ? static_cast<unsigned char>(data_[position_++]) : Refill(); }
  // Takes the bytes of plain character data that follow in the window, up
  // to the first byte that ends such a run; empty when the next byte is one.
  std::string_view TakePlainText() {
    const size_t first = position_;
    while (position_ < length_ && !kEndsPlainText[static_cast<unsigned char>(data_[position_])]) ++position_;
    return std::string_view(data_ + first, position_ - first);
  }

 protected:
  // Sets a new window and returns its first byte, or kEnd.
  virtual int Refill() = 0;

  const char* data_ = nullptr;
  size_t position_ = 0;
  size_t length_ = 0;
};

// An open file, read in blocks. A NUL byte is passed on (the parser refuses it).
class FileSource : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file), block_(kFileBlock) {}

 protected:
  int Refill() override {
    length_ = file_ ? std::fread(block_.data(), 1, block_.size(), file_) : 0;
    data_ = block_.data();
    position_ = 0;
    return length_ > 0 ? static_cast<unsigned char>(data_[position_++]) : kEnd;
  }

 private:
  std::FILE* file_;
  std::vector<char> block_;
};

// A text up to its NUL, read where it stands: the parse only reads it and
// runs no code of the caller's that could change it.
class TextSource : public ByteSource {
 public:
  explicit TextSource(const char* text) {
    data_ = text ? text : "";
    length_ = std::strlen(data_);
  }

 protected:
  int Refill() override { return kEnd; }
};

}  // namespace

// The parse of one node's content: the open elements on an explicit stack,
// each with the body gathered so far and the line of its start tag's '<'.
class XMLParser {
 public:
  XMLParser(XMLNode& start, ByteSource& source, GTracer* tracer)
      : start_(start), source_(source), tree_(start.GetTree()), tracer_(tracer) {}
  // Closes the trace scopes of the elements still open, innermost first.
  ~XMLParser() {
    while (!open_.empty()) open_.pop_back();
  }
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  void Run();

 private:
  // An element whose content is being parsed. Each one below the start node
  // has the trace scope that a load of its content opens (none without a
  // tracer), so the thread's trace shows the nesting. The body is moved into
  // the node when the element ends.
  struct Open {
    XMLNode* node;
    int32_t tag_line;
    GStr body;
    std::unique_ptr<GTraceScope> scope;
  };

  // The next byte; a NUL byte raises H022.
  int Next();
  int32_t Line() const { return tree_->GetLineCounter(); }
  // Character data from '&' to ';' through the entity decoder.
  void AppendReference(Open& open);
  // Moves the body gathered for open into its node, without the room that
  // the appends left.
  static void KeepBody(Open& open);
  // Reads markup after its '<' and handles it; true when it ended the parse.
  bool Markup(Open& open);
  void SkipComment();
  void SkipInstruction(const XMLNode& node);
  void SkipDoctype(const XMLNode& node);
  void ReadCData(Open& open);
  // True when the end tag closed the node the parse began with.
  bool EndTag(Open& open);
  void StartTag(Open& open, int32_t tag_line);
  // H006 for a construct cut off by the end of input inside node.
  [[noreturn]] void RaiseUnclosedConstruct(const XMLNode& node, const GStr& type);

  XMLNode& start_;
  ByteSource& source_;
  XMLTree* tree_;
  GTracer* tracer_;
  std::vector<Open> open_;
  std::string markup_;
  bool in_markup_ = false;
};

int XMLParser::Next() {
  const int c = source_.Get();
  if (c != 0) return c;
  // A NUL would end the node's record early; it is no character of a text.
  refptr<GErrMsg> message = ParseError(22, *open_.back().node);
  message->SetParam("char", kNulText);
  message->SetParamInt("line", Line());
  message->SetParam("tagname", in_markup_ ? MarkupTagName(markup_) : open_.back().node->GetName());
  Raise(message);
}

void XMLParser::Run() {
  start_.header_.line = Line();
  open_.push_back({&start_, start_.header_.line, start_.header_.body, nullptr});
  for (;;) {
    Open& open = open_.back();
    const int c = Next();
    if (c == kEnd) break;
    if (c == '\r') continue;
    if (c == '\n') tree_->CountLine();
    if (open.body.IsEmpty() && (c == ' ' || c == '\t' || c == '\n')) continue;
    if (c == '&') {
      AppendReference(open);
    } else if (c == '<') {
      if (Markup(open)) return;
    } else {
      open.body += static_cast<char>(c);
      // The rest of a run of plain text in one piece, not byte by byte.
      open.body += source_.TakePlainText();
    }
  }
  Open& open = open_.back();
  KeepBody(open);
  const XMLNode* parent = open.node->GetParent();
  if (!parent) return;
  refptr<GErrMsg> message = ParseError(6, *open.node);
  message->SetParamInt("line", Line());
  message->SetParam("parent", parent->GetName());
  message->SetParam("type", open.node->GetName());
  // Where the unclosed element opens: the cause, where the end of the text
  // is only where it was noticed.
  message->SetParamInt("begin", open.tag_line);
  Raise(message);
}

void XMLParser::KeepBody(Open& open) {
  GStr& body = open.node->header_.body;
  body = std::move(open.body);
  body.ShrinkToFit();
}

void XMLParser::AppendReference(Open& open) {
  std::string reference = "&";
  for (;;) {
    const int c = Next();
    if (c == kEnd) RaiseForNode(19, *open.node, "ent", GStr(std::string_view(reference).substr(1)));
    if (c == '\n') tree_->CountLine();
    reference += static_cast<char>(c);
    if (c == ';') break;
  }
  GStr text(reference);
  open.node->DecodeEntities(text);
  open.body += text;
}

bool XMLParser::Markup(Open& open) {
  const int32_t tag_line = Line();
  markup_.assign(1, '<');
  in_markup_ = true;
  bool in_double = false;
  bool in_single = false;
  for (;;) {
    int c = Next();
    if (c == kEnd) break;
    if (c == '\r') {
      c = ' ';
    } else if (c == '\n') {
      tree_->CountLine();
    }
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '<' || (c == '&' && !in_double && !in_single)) {
      refptr<GErrMsg> message = ParseError(22, *open.node);
      message->SetParam("char", GStr(std::string(1, static_cast<char>(c))));
      message->SetParamInt("line", Line());
      message->SetParam("tagname", MarkupTagName(markup_));
      Raise(message);
    }
    markup_ += static_cast<char>(c);
    if (markup_.size() <= kLongestStart) {
      if (markup_ == kCommentStart) {
        SkipComment();
        break;
      }
      if (markup_ == kInstructionStart) {
        SkipInstruction(*open.node);
        break;
      }
      if (markup_ == kDoctypeStart) {
        SkipDoctype(*open.node);
        break;
      }
      if (markup_ == kCDataStart) {
        ReadCData(open);
        break;
      }
    }
    if (c == '>' && !in_double && !in_single) break;
  }
  const std::string_view markup(markup_);
  if (markup == kCommentStart || markup == kInstructionStart || markup == kDoctypeStart ||
      markup == kCDataStart) {
    in_markup_ = false;
    return false;
  }
  if (markup.substr(0, 2) == "</") return EndTag(open);
  StartTag(open, tag_line);
  in_markup_ = false;
  return false;
}

void XMLParser::SkipComment() {
  char tail[3] = {'!', '-', '-'};
  for (;;) {
    const int c = Next();
    if (c == kEnd) return;
    if (c == '\n') tree_->CountLine();
    tail[0] = tail[1];
    tail[1] = tail[2];
    tail[2] = static_cast<char>(c);
    if (tail[0] == '-' && tail[1] == '-' && tail[2] == '>') return;
  }
}

void XMLParser::SkipInstruction(const XMLNode& node) {
  // The type named when the input ends: the text after '<' up to a blank.
  std::string type = "?";
  bool type_done = false;
  char last = '?';
  for (;;) {
    const int c = Next();
    if (c == kEnd) RaiseUnclosedConstruct(node, GStr(type));
    if (c == '\n') tree_->CountLine();
    if (!type_done) {
      type_done = IsNameEnd(static_cast<char>(c)) || c == '\r';
      if (!type_done) type += static_cast<char>(c);
    }
    if (last == '?' && c == '>') return;
    last = static_cast<char>(c);
  }
}

void XMLParser::SkipDoctype(const XMLNode& node) {
  bool in_subset = false;
  bool after_bracket = false;  // a ']' of the subset, then only blanks so far
  for (;;) {
    const int c = Next();
    if (c == kEnd) RaiseUnclosedConstruct(node, "!DOCTYPE");
    if (c == '\n') tree_->CountLine();
    if (!in_subset) {
      if (c == '>') return;
      in_subset = c == '[';
    } else if (after_bracket && c == '>') {
      return;
    } else if (c == ']') {
      after_bracket = true;
    } else if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      after_bracket = false;
    }
  }
}

void XMLParser::ReadCData(Open& open) {
  std::string content;
  for (;;) {
    const int c = Next();
    if (c == kEnd) RaiseUnclosedConstruct(*open.node, "![CDATA[");
    if (c == '\r') continue;
    if (c == '\n') tree_->CountLine();
    content += static_cast<char>(c);
    if (c == '>' && content.size() >= kCDataEnd.size() &&
        std::string_view(content).substr(content.size() - kCDataEnd.size()) == kCDataEnd) {
      break;
    }
  }
  open.body.Append(content.data(), content.size() - kCDataEnd.size());
}

void XMLParser::RaiseUnclosedConstruct(const XMLNode& node, const GStr& type) {
  refptr<GErrMsg> message = ParseError(6, node);
  message->SetParamInt("line", Line());
  message->SetParam("type", type);
  if (node.GetParent()) message->SetParam("parent", node.GetName());
  Raise(message);
}

bool XMLParser::EndTag(Open& open) {
  const std::string_view markup(markup_);
  size_t end = 2;
  while (end < markup.size() && !IsNameEnd(markup[end]) && markup[end] != '>') ++end;
  GStr name(markup.substr(2, end - 2));
  name.MakeLower();
  XMLNode& node = *open.node;
  if (name != node.GetName()) {
    refptr<GErrMsg> message = ParseError(4, node);
    message->SetParam("tag", GStr(markup));
    message->SetParam("tagname", name);
    message->SetParamInt("line", Line());
    message->SetParam("type", node.GetName());
    message->SetParamInt("begin", node.GetLine());
    if (const XMLNode* parent = node.GetParent()) {
      message->SetParam("parent_type", parent->GetName());
      message->SetParamInt("parent_begin", parent->GetLine());
    }
    Raise(message);
  }
  in_markup_ = false;
  KeepBody(open);
  if (open_.size() == 1) return true;
  node.header_.line = open.tag_line;
  // Closed outside the smart pointer: a failed self-check of the scope
  // raises from its destructor.
  delete open.scope.release();
  open_.pop_back();
  return false;
}

void XMLParser::StartTag(Open& open, int32_t tag_line) {
  std::string_view tag(markup_);
  bool empty = false;
  if (tag.size() > 1 && tag.back() == '>') {
    tag.remove_suffix(1);
    if (tag.size() > 1 && tag.back() == '/') {
      tag.remove_suffix(1);
      empty = true;
    }
  }
  size_t end = 1;
  while (end < tag.size() && !IsNameEnd(tag[end])) ++end;
  GStr name(tag.substr(1, end - 1));
  name.MakeLower();
  XMLNode& parent = *open.node;
  if (open_.size() > static_cast<size_t>(XMLNode::kMaxDepth)) {
    refptr<GErrMsg> message = ParseError(8, parent);
    message->SetParam("tagname", name);
    message->SetParamInt("line", Line());
    message->SetParam("errmsg", GStr::Printf("Elements are nested deeper than %d levels", XMLNode::kMaxDepth));
    Raise(message);
  }
  auto child = std::make_unique<XMLNode>(&parent, name);
  child->ParseAttrs(GStr(tag.substr(end)));
  XMLNode* added = child.get();
  parent.children_.push_back(std::move(child));
  if (empty) {
    added->header_.line = tag_line;
    return;
  }
  added->header_.line = Line();
  open_.push_back({added, tag_line, GStr(), nullptr});
  if (tracer_) open_.back().scope = std::make_unique<GTraceScope>(tracer_, "XMLNode::Load");
}

void XMLNode::Load(std::FILE* file) {
  GASSERT_AT(header_.tree != nullptr, "xmlnode", __LINE__);
  GTracer* tracer = ThreadTracer();
  GTraceScope scope(tracer, "XMLNode::Load");
  FileSource source(file);
  XMLParser(*this, source, tracer).Run();
}

void XMLNode::LoadText(const char* text) {
  GASSERT_AT(header_.tree != nullptr, "xmlnode", __LINE__);
  GTracer* tracer = ThreadTracer();
  GTraceScope scope(tracer, "XMLNode::Load");
  TextSource source(text);
  XMLParser(*this, source, tracer).Run();
}

void XMLNode::ParseAttrs(const GStr& text) {
  GTraceScope scope(ThreadTracer(), "XMLNode::ParseAttrs", "%.50s%s", text.c_str(),
                    text.GetLength() > 50 ? "..." : "");
  const GStr copy = text;
  const std::string_view a = copy.view();
  size_t p = 0;
  for (;;) {
    while (p < a.size() && IsNameEnd(a[p])) ++p;
    if (p >= a.size()) return;
    // The name runs to a blank (an attribute without value) or to '='.
    size_t q = p;
    while (q < a.size() && !IsNameEnd(a[q]) && a[q] != '=') ++q;
    const GStr name(a.substr(p, q - p));
    GStr value;
    if (q < a.size() && a[q] == '=') {
      const char quote = q + 1 < a.size() ? a[q + 1] : '\0';
      if (quote != '"' && quote != '\'') RaiseForNode(23, *this, "arg", name);
      const size_t close = a.find(quote, q + 2);
      if (close == std::string_view::npos) RaiseForNode(7, *this, "arg", name);
      value = GStr(a.substr(q + 2, close - q - 2));
      DecodeEntities(value);
      p = close + 1;
    } else {
      p = q;
    }
    if (name.EqualsNoCase("uid") && !value.IsEmpty() && header_.tree) header_.tree->CountTranslatableNode();
    SetAttrText(name, value);
  }
}

void XMLNode::DecodeEntities(GStr& text) const {
  const std::string_view x = text.view();
  size_t amp = x.find('&');
  if (amp == std::string_view::npos) return;
  std::string out;
  out.reserve(x.size());
  size_t pos = 0;
  for (; amp != std::string_view::npos; amp = x.find('&', pos)) {
    out.append(x.substr(pos, amp - pos));
    const size_t semi = x.find(';', amp + 1);
    if (semi == std::string_view::npos || semi == amp + 1) RaiseForNode(19, *this, "ent", GStr(x.substr(amp)));
    const std::string_view name = x.substr(amp + 1, semi - amp - 1);
    if (name[0] == '#') {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      // References 1..255 and the euro sign's are allowed; each gives its
      // character in the ANSI code page (its UTF-8 bytes, or its
      // Windows-1252 byte).
      long value = 0;
      if (!ScanWholeInteger(name.substr(hex ? 2 : 1), hex ? 16 : 10, &value) ||
          !((value >= 1 && value <= 255) || value == kEuroReference)) {
        RaiseForNode(20, *this, "ent", GStr(name));
      }
      if (codepage::AnsiCodePage() == codepage::kUtf8) {
        char bytes[4];
        out.append(bytes, codepage::WriteUtf8Character(static_cast<char32_t>(value), bytes));
      } else {
        out += value == kEuroReference ? kEuroByte1252 : static_cast<char>(value);
      }
    } else {
      const NamedReference* found = nullptr;
      for (const NamedReference& entity : kNamedReferences) {
        if (entity.name == name) found = &entity;
      }
      if (!found) RaiseForNode(21, *this, "ent", GStr(name));
      out += found->byte;
    }
    pos = semi + 1;
  }
  out.append(x.substr(pos));
  text = GStr(out);
}
