// Coded error messages: table look-up, parameters and lazy formatting.
#include "common/base/errmsg.h"

#include <array>
#include <mutex>

#include "common/base/enginelink.h"
#include "common/base/errtables.h"
#include "common/base/exceptions.h"
#include "common/base/msgformat.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"

namespace {

constexpr const char* kLevelNames[] = {"Ok", "Info", "Warning", "Error", "Fatal"};

// Type and level of a code that has no row.
constexpr int kUnknownType = 2;
constexpr int kUnknownLevel = 3;

// Formatting nested deeper than this keeps the raw templates.
constexpr int kMaxFormatDepth = 4;

// The registered tables, indexed by the letter's character code. Written
// before the first message is made, read afterwards.
struct TableSlot {
  const GErrTableRow* rows = nullptr;
  int count = -1;
};
std::array<TableSlot, 256> g_tables;
std::mutex g_tables_lock;

// The built-in tables are registered on first use, so coded errors work
// before (and without) an engine object.
TableSlot Table(char letter) {
  static std::once_flag builtins;
  std::call_once(builtins, RegisterBuiltinMessageTables);
  std::lock_guard<std::mutex> hold(g_tables_lock);
  return g_tables[static_cast<unsigned char>(letter)];
}

// A variable's value as a message's text holds it: the templates are
// markup, and what a variable holds (a client's input, data, a path) is
// text, escaped once as it goes in (a line break too, so that no value adds
// a line to the error log). The templates put values only between tags,
// never into an attribute, so quotes stay readable. Numbers and truth values stay values,
// so that templates still count and choose with them.
refptr<ZenItem> AsMessageText(refptr<ZenItem> value) {
  if (!value) return value;
  const int type = value->Type();
  if (type == ZEN_UNDEF || type == ZEN_NUMBER || type == ZEN_BOOL) return value;
  const GStr text = value->GetCStr();
  const GStr escaped = HtmlEscapeElementText(text);
  // Escaping only lengthens a text.
  return escaped.GetLength() == text.GetLength() ? value : ZenItem::String(escaped);
}

// The names a message's templates see: its own parameters (also as
// "errmsg::name"), then the variables of the thread's request, each escaped
// as AsMessageText tells. Like the request's own scopes under a lenient top
// scope, a missing plain name is empty rather than an error, also when the
// request has no such scope.
class MessageVariables : public GVariableSource {
 public:
  MessageVariables(const ZenItem& params, GRequestLink* request) : params_(params), request_(request) {}

  refptr<ZenItem> GetVariable(const GStr& name, int strictness) const override {
    return AsMessageText(RawVariable(name, strictness));
  }

 private:
  refptr<ZenItem> RawVariable(const GStr& name, int strictness) const {
    const long colons = name.Find("::");
    const long dot = name.Find('.');
    const bool scoped = colons > 0 || dot > 0;
    if (!scoped) {
      if (refptr<ZenItem> own = params_.GetNamedItem(name)) return own;
    } else {
      const size_t split = static_cast<size_t>(colons > 0 ? colons : dot);
      if (name.Left(split).EqualsNoCase(kScopeName)) {
        refptr<ZenItem> own = params_.GetNamedItem(name.Mid(split + (colons > 0 ? 2 : 1)));
        if (own || strictness <= 0) return own;
        ThrowUnknownVariable(name);
      }
    }
    const int lookup = !scoped && strictness == 0 ? -1 : strictness;
    if (request_ && request_->Variables().HasScope(name)) return request_->Variables().GetVariable(name, lookup);
    if (lookup > 0) ThrowUnknownVariable(name);
    return nullptr;
  }

  static constexpr const char* kScopeName = "errmsg";
  const ZenItem& params_;
  GRequestLink* request_;
};

}  // namespace

const char* GErrMsg::LevelName(int level) { return level >= 0 && level <= 4 ? kLevelNames[level] : ""; }

void GErrMsg::RegisterTable(char letter, const GErrTableRow* rows) {
  int count = 0;
  while (rows[count].title) ++count;
  std::lock_guard<std::mutex> hold(g_tables_lock);
  g_tables[static_cast<unsigned char>(letter)] = TableSlot{rows, count};
}

int GErrMsg::TableSize(char letter) { return Table(letter).count; }

GErrMsg::GErrMsg(char letter, int number, const char* field, const char* location)
    : _letter(letter), _number(number), _field(field) {
  GThreadState* thread = GThreadState::Current(true);
  GTraceScope trace(thread->GetTracer(), "GErrMsg::GErrMsg", "errcode=%c%03d", letter, number);
  _params = ZenItem::List();
  SetParam("location", location ? GStr(location) : thread->GetCallStack(true));
  Lookup();
}

GErrMsg::~GErrMsg() = default;

void GErrMsg::Lookup() {
  _formatted = 0;
  _title_template.Format("[Unknown error code %c%03d]", _letter, _number);
  const TableSlot table = Table(_letter);
  if (!table.rows || _number < 0 || _number >= table.count) {
    _type = kUnknownType;
    _level = kUnknownLevel;
    return;
  }
  const GErrTableRow& row = table.rows[_number];
  _title_template = row.title;
  _text_template = row.text;
  if (_type == -1) _type = row.type;
  if (_level == -1) _level = row.level;
  _found = 1;

  GEngineLink* engine = GEngineLink::Get();
  GErrTextOverride* texts = engine ? engine->GetErrorTexts() : nullptr;
  GThreadState* thread = GThreadState::Current(false);
  if (!texts || !thread || !thread->GetRequestLink()) return;
  GStr title, text;
  if (texts->Find(_letter, _number, title, text)) {
    _title_template = title;
    _text_template = text;
  }
}

void GErrMsg::SetParam(const char* name, const GStr& value, bool overwrite) {
  SetParamItem(name, ZenItem::String(value).get(), overwrite);
}

void GErrMsg::SetParamInt(const char* name, long value, bool overwrite) {
  SetParamItem(name, ZenItem::Number(static_cast<double>(value), 0).get(), overwrite);
}

void GErrMsg::SetParamItem(const char* name, ZenItem* value, bool overwrite) {
  if (!overwrite && GetParam(name)) return;
  _params->ListAdd(value ? *value : ZenItem(), name, false);
  _formatted = 0;
}

refptr<ZenItem> GErrMsg::GetParam(const char* name) const { return _params->GetNamedItem(name); }

void GErrMsg::AddDetail(const GStr& text) {
  if (!_details.IsEmpty()) _details += "\n";
  _details += text;
}

GStr GErrMsg::GetCode() const { return GStr::Printf("%c%03d", _letter, _number); }

const GStr& GErrMsg::GetTitle() {
  if (!_formatted) Format();
  return _title;
}

const GStr& GErrMsg::GetText() {
  if (!_formatted) Format();
  return _text;
}

GStr GErrMsg::FullText() {
  if (!_formatted) Format();
  return GStr::Printf("%s %c%03d: %s\n%s", LevelName(_level), _letter, _number, _title.c_str(), _text.c_str());
}

void GErrMsg::Format() {
  _formatted = 1;
  // A message whose formatting fails formats the failure's own message; a
  // failing failure message must not recurse without end.
  static thread_local int depth = 0;
  if (depth >= kMaxFormatDepth) {
    _title = _title_template;
    _text = _text_template;
    return;
  }
  ++depth;
  struct DepthGuard {
    ~DepthGuard() { --depth; }
  } guard;
  GRequestLink* request = GThreadState::Current(true)->GetRequestLink();
  const MessageVariables variables(*_params, request);
  try {
    _title = FormatTemplate(variables, _title_template);
    _text = FormatTemplate(variables, _text_template);
  } catch (GFatalExc* nested) {
    GExcHolder hold(nested);
    nested->Handled();
    GErrMsg* inner = nested->GetMessage();
    if (!inner) return;
    inner->SetParam("location", "errormessage for code " + GetCode());
    if (request) request->AddError(inner->AsItem().get());
    _text = "[message formatting failed with error " + inner->GetCode() + "]";
  }
}

refptr<ZenItem> GErrMsg::AsItem() {
  refptr<ZenItem> item = ZenItem::List();
  item->ListAdd(*ZenItem::String(GetCode()), "code", true);
  item->ListAdd(*ZenItem::Number(_type, 0), "type", true);
  item->ListAdd(*ZenItem::Number(_level, 0), "level", true);
  item->ListAdd(*ZenItem::String(_field), "field", true);
  item->ListAdd(*ZenItem::String(GetTitle()), "error", true);
  item->ListAdd(*ZenItem::String(GetText()), "info", true);
  item->ListAdd(*ZenItem::String(_details), "debug", true);
  if (refptr<ZenItem> location = GetParam("location")) item->ListAdd(*location, "location", true);
  item->ListAdd(*_params, "attrs", true);
  return item;
}
