// The tag base, the class table with its factory, zcomment and zignore.
#include "common/page/ztags.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/zendata.h"
#include "common/page/pagethread.h"
#include "common/page/zassert.h"
#include "common/page/zcache.h"
#include "common/page/zcapture.h"
#include "common/page/zcondtags.h"
#include "common/page/zdbtags.h"
#include "common/page/zenlexer.h"
#include "common/page/zhandler.h"
#include "common/page/zinclude.h"
#include "common/page/zmonitor.h"
#include "common/page/zpage.h"
#include "common/page/zproc.h"
#include "common/page/zprocdef.h"
#include "common/page/zscopetags.h"
#include "common/page/zuitags.h"
#include "platform/codepage.h"
#include "platform/crt_rand.h"
#include "common/page/pagetree.h"

namespace {

// One row of the class table: the lower-case tag name and the function that makes a tag of that
// class.
struct TagClass {
  const char* name;
  ZTag::Maker maker;
};

// The tag classes by name, looked up in order.
std::vector<TagClass>& Classes() {
  // Built on the first call, so AddClass works however early it is called. Names must be
  // lower-case, since the lookups lower the name they search for.
  static std::vector<TagClass> classes = {
      {"ztag", ZTag::Make<ZTag>},         {"zignore", ZTag::Make<ZIgnore>},
      {"zcomment", ZTag::Make<ZComment>}, {"zif", ZTag::Make<ZIf>},
      {"zelse", ZTag::Make<ZElse>},       {"zonchange", ZTag::Make<ZOnChange>},
      {"zswitch", ZTag::Make<ZSwitch>},   {"zcase", ZTag::Make<ZCase>},
      {"zlang", ZTag::Make<ZLang>},       {"zscope", ZTag::Make<ZScope>},
      {"zrepeat", ZTag::Make<ZRepeat>},   {"zwhile", ZTag::Make<ZWhile>},
      {"zpage", ZTag::Make<ZPage>},       {"zsql", ZTag::Make<ZSql>},
      {"ztransaction", ZTag::Make<ZTransaction>},
      {"zprocdef", ZTag::Make<ZProcDef>}, {"zprocarg", ZTag::Make<ZProcArg>},
      {"zprocbody", ZTag::Make<ZProcBody>}, {"zimport", ZTag::Make<ZImport>},
      {"zhandler", ZTag::Make<ZHandler>}, {"zproccall", ZTag::Make<ZProcCall>},
      {"zul", ZTag::Make<Zul>},           {"zcapture", ZTag::Make<ZCapture>},
      {"zcache", ZTag::Make<ZCache>},     {"zmonitor", ZTag::Make<ZMonitor>},
      {"zassert", ZTag::Make<ZAssert>},   {"zinclude", ZTag::Make<ZInclude>},
      {"zgeneratenode", ZTag::Make<ZGenerateNode>},
  };
  return classes;
}

// Whether names (blank-separated) holds name, compared without regard to case.
bool NamesHold(const char* names, const char* name) {
  // Whole names are compared, not beginnings. For names "cond condition" and name "condition", the
  // first word has 4 letters against 9 and is skipped, then the second one matches.
  const size_t length = std::strlen(name);
  for (const char* p = names; *p;) {
    const char* end = std::strchr(p, ' ');
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == length && GStr(p, n).EqualsNoCase(name)) return true;
    p += n;
    while (*p == ' ') ++p;
  }
  return false;
}

// A tag error of code letter+number with the tag's name, page, line and
// message. The page is named as the application names it (the model's
// name), never by the server's file: the message reaches the client.
refptr<GErrMsg> TagError(char letter, int number, const ZTag& tag, const GStr& text) {
  // Needs a tag that has a tree, because the page name comes from there without a null check.
  refptr<GErrMsg> message = new GErrMsg(letter, number);
  message->SetParam("tagname", tag.GetTagName());
  message->SetParam("file", tag.GetTree()->GetPageName());
  message->SetParamInt("line", tag.GetBeginLine());
  message->SetParam("errmsg", text);
  return message;
}

}  // namespace

// New rows go to the end, so a class added under an existing name does not replace the earlier
// one: CreateByName stops at the first match.
void ZTag::AddClass(const char* name, Maker maker) { Classes().push_back({name, maker}); }

bool ZTag::IsClassName(const char* name) {
  GStr lower(name);
  lower.MakeLower();
  // A name with a leading "@" is a procedure call and counts as a class whatever follows; whether
  // the procedure exists is not checked here.
  if (lower.view().starts_with('@')) return true;
  for (const TagClass& row : Classes()) {
    if (lower == row.name) return true;
  }
  return false;
}

std::vector<const char*> ZTag::ClassNames() {
  std::vector<const char*> names;
  for (const TagClass& row : Classes()) names.push_back(row.name);
  return names;
}

ZTag* ZTag::CreateByName(GPagePart* parent, const char* name) {
  GStr lower(name);
  lower.MakeLower();
  ZTag* tag = nullptr;
  if (lower.view().starts_with('@')) {
    tag = new ZProcCall(parent);
  } else {
    for (const TagClass& row : Classes()) {
      if (lower == row.name) {
        tag = row.maker(parent);
        break;
      }
    }
  }
  // An unknown name gives null and no error; the caller has to deal with it.
  if (!tag) return nullptr;
  // Set after construction, so the constructors of the tag classes cannot rely on the tag name
  // yet.
  tag->tag_name_ = lower;
  return tag;
}

// rows_ is a view, not a copy, so the table must outlive the tag; the classes pass static arrays.
// texts_ runs parallel to it, and the row enums of the classes index both.
ZTag::ZTag(GPagePart* parent, std::span<const ZTagText> texts) : GPagePart(parent), rows_(texts) {
  texts_.reserve(rows_.size());
  for (const ZTagText& row : rows_) texts_.emplace_back(row.default_value);
}

// The compiled forms are not copied. A clone evaluates its attributes from their texts until it is
// prepared itself.
ZTag::ZTag(const ZTag& source, GPagePart* parent, GPageTree* tree)
    : GPagePart(source, parent, tree), rows_(source.rows_), texts_(source.texts_) {}

// A subclass must override this, otherwise its clone would be a bare ZTag without the subclass's
// fields and behaviour.
GPagePart* ZTag::Clone(GPagePart* parent, GPageTree* tree) const { return new ZTag(*this, parent, tree); }

void ZTag::Prepare() {
  GPagePart::Prepare();
  // Clearing before resizing drops the old entries. With the resize alone, a row whose text has
  // become empty since the last preparation would keep its former compiled form.
  compiled_.clear();
  compiled_.resize(texts_.size());
  for (size_t row = 0; row < texts_.size(); ++row) {
    if (texts_[row].IsEmpty()) continue;
    // A text beginning with "$" is refused when it is evaluated (see
    // EvalAttribute), so it gets no compiled form that would answer it.
    if (texts_[row][0] != '$') compiled_[row].expression = ZenCompiled::Compile(texts_[row].view());
    compiled_[row].dollars = DollarText::Split(texts_[row]);
  }
}

const DollarText* ZTag::PreparedDollars(const GStr& text) const {
  const size_t row = RowOf(text);
  // Gives null for a tag not yet prepared, for an empty attribute and for a text that is not one
  // of its rows, so callers need a way to work from the text itself.
  return row < compiled_.size() ? compiled_[row].dollars.get() : nullptr;
}

const ZenCompiled* ZTag::CompiledAttribute(const GStr& text) const {
  const size_t row = RowOf(text);
  return row < compiled_.size() ? compiled_[row].expression.get() : nullptr;
}

GPagePart* ZComment::Clone(GPagePart* parent, GPageTree* tree) const { return new ZComment(*this, parent, tree); }

GPagePart* ZIgnore::Clone(GPagePart* parent, GPageTree* tree) const { return new ZIgnore(*this, parent, tree); }

uint16_t ZTag::Checksum() const {
  uint16_t sum = GPagePart::Checksum();
  // Covers the attribute texts alone. A subclass with state outside texts_ has to add it to the
  // sum, as ZProcArg does with has_value_.
  for (const GStr& text : texts_) sum ^= TextHash(text);
  return sum;
}

const GStr& ZTag::GetDefaultQuoting() const {
  // The rows common to every tag come first in each class's table, so this index is valid for
  // subclasses too.
  if (!texts_[kDefaultQuoting].IsEmpty()) return texts_[kDefaultQuoting];
  return GPagePart::GetDefaultQuoting();
}

void ZTag::SetAttribute(const char* name, const char* value) {
  for (size_t row = 0; row < rows_.size(); ++row) {
    if (NamesHold(rows_[row].names, name)) {
      // Alternative names share one row, so for "file src" a src given after file overwrites it. A
      // null value is stored as an empty text.
      texts_[row] = value ? value : "";
      return;
    }
  }
  ThrowError(GStr::Printf("unknown attribute %s='%s'", name, value ? value : ""));
}

refptr<ZenItem> ZTag::EvalAttribute(const GStr& text, int expected) const {
  // An empty text skips the type check: the caller gets an empty item even when it expects a list
  // or a number.
  if (text.IsEmpty()) return new ZenItem();
  if (text[0] == '$') {
    ThrowSyntaxError(GStr::Printf("Attribute value '%s' on or after line %d is already evaluated\n"
                                  "    and should therefore not begin with a '$' character!",
                                  text.c_str(), begin_line_));
  }
  // The compiled form is a shortcut. When it is missing or declines the expression, the text
  // evaluator below does the work, and both ways end in AttributeValue with the same error and
  // type checks.
  if (const ZenCompiled* compiled = CompiledAttribute(text)) {
    ZenCompiledValue value;
    const ZenCompiledOutcome outcome = compiled->Evaluate(value);
    if (outcome != ZenCompiledOutcome::kDeclined) {
      refptr<ZenItem> result = ZenCompiled::ValueItem(value);
      if (value.stored) {
        // A handle of its own sharing the variable's name and payload, as
        // the text evaluator's result does (the caller may keep or change it).
        result = new ZenItem;
        result->ShareData(*value.stored);
      }
      return AttributeValue(text, std::move(result), value.error.get(), expected);
    }
  }
  refptr<GErrMsg> error;
  refptr<ZenItem> result = EvaluateOnThread(text.c_str(), error);
  return AttributeValue(text, std::move(result), error.get(), expected);
}

refptr<ZenItem> ZTag::AttributeValue(const GStr& text, refptr<ZenItem> result, GErrMsg* error, int expected) const {
  // An evaluation error goes first, so the result is not looked at when there is one.
  if (error) throw new GFatalExc(error, true);
  // A negative expected type accepts every result.
  if (expected >= 0 && result->Type() != expected) {
    ThrowSyntaxError(GStr::Printf("Expression error on or after line %ld:\n\tExpression '%s' must evaluate to a %s",
                                  static_cast<long>(begin_line_), text.c_str(), ZenTypeName(expected)));
  }
  return result;
}

bool ZTag::EvalBoolAttribute(const GStr& text) const {
  if (text.IsEmpty()) return false;
  // The expression must yield a real boolean: "1" gives a number and is a syntax error, not true.
  return EvalAttribute(text, ZEN_BOOL)->AsBool();
}

// An absent condition holds here, whereas EvalBoolAttribute takes an empty text as false. Use this
// one for conditions that may be left out.
bool ZTag::EvalCondition(const GStr& condition) const { return condition.IsEmpty() || EvalBoolAttribute(condition); }

std::vector<GStr> ZTag::SplitNames(const GStr& text) {
  static constexpr char kSeparators[] = ", \t\r\n";
  const std::string_view names = text.view();
  std::vector<GStr> split;
  for (size_t start = names.find_first_not_of(kSeparators); start != std::string_view::npos;) {
    // At the last name find_first_of finds nothing, and min turns that into the end of the text.
    // For "a, b,,c" the result is a, b and c: runs of separators yield no empty names.
    const size_t end = std::min(names.find_first_of(kSeparators, start), names.size());
    split.emplace_back(names.data() + start, end - start);
    start = names.find_first_not_of(kSeparators, end);
  }
  return split;
}

GStr ZTag::MakeDefaultName() const {
  const GStr page = tree_ ? tree_->GetPageName() : GStr();
  return GStr::Printf("%s_%d/%d", page.c_str(), static_cast<int>(begin_line_), platform::CrtRand());
}

// Does not return; callers such as ZProcDef::GetStrict depend on that. The exception is thrown as
// a pointer, so handlers must catch it by pointer.
void ZTag::ThrowError(const GStr& message) const { throw new GHttpExc(TagError('H', 8, *this, message).get()); }

// Raises a GFatalExc where ThrowError raises a GHttpExc, so a handler for one of the two pointer
// types has to consider whether it also wants the other.
void ZTag::ThrowSyntaxError(const GStr& message) const {
  throw new GFatalExc(TagError('S', 6, *this, message).get(), true);
}

// Reads characters straight from the tree up to the closing tag, so markup in between is not
// parsed. closing_tag must be lower-case and begin with "<".
void ZTag::ReadRawBody(const char* closing_tag, bool keep) {
  const size_t length = std::strlen(closing_tag);
  GStr body;
  size_t matched = 0;
  for (;;) {
    const int c = tree_->ReadChar(false);
    if (c < 0) ThrowEndOfFile();
    const char ch = static_cast<char>(c);
    body += ch;
    if (ch == '<') {
      // "<" occurs in the closing tag at its start alone, so restarting at 1 loses no match: in
      // "<</zignore>" the second "<" begins anew and the tag is still found.
      matched = 1;
    } else if (matched > 0 && static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(ch))) == closing_tag[matched]) {
      ++matched;
    } else {
      matched = 0;
    }
    if (matched == length) break;
  }
  // The input has been consumed by now in either case; keep decides only whether the text is
  // stored.
  if (!keep) return;
  // The closing tag was collected along with the body. For "hello</zignore>" 15 characters were
  // read, and taking off 10 leaves "hello".
  body.Truncate(static_cast<long>(body.GetLength() - length));
  text_ += body;
}
