// The casts, function calls and method calls of the expression evaluator,
// and the elements of argument lists and literals.
#include <algorithm>
#include <new>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/base/zenobj.h"
#include "common/page/pagehost.h"
#include "common/page/pagethread.h"
#include "common/page/zenfuncs.h"
#include "common/page/zenops.h"
#include "common/page/zenops_support.h"
#include "platform/charclass.h"
#include "platform/saturate.h"

namespace {

// ---- Cast ----

void CastInteger(ZenItem& value) {
  value.CastTo(ZEN_NUMBER);
  if (value.GetError()) return;
  const ZenSpan span = ZenSpan::Of(value);
  value.SetNumber(platform::SaturateToInt32(value.AsDouble()), 0);
  span.WriteOn(value);
}

// A datetime without its time of day (date) or without its date (time).
void CastDatePart(ZenItem& value, bool keep_date) {
  value.CastTo(ZEN_DATETIME);
  const GDateTime* datetime = value.GetData() ? value.GetData()->GetDateTime() : nullptr;
  if (value.GetError() || !datetime) return;
  const ZenSpan span = ZenSpan::Of(value);
  GDateTime part = *datetime;
  if (keep_date) {
    part.SetSeconds(-1);
    part.SetMicroseconds(-1);
  } else {
    part.SetDayNumber(0);
  }
  value.SetDateTime(part);
  span.WriteOn(value);
}

// The strictness casts change nothing; they apply to variables only.
void CastStrictness(ZenItem& value, const GStr& keyword) {
  if (!value.HasName()) value.SetErrorText(GStr::Printf("%s-casting is only allowed for variables", keyword.c_str()));
}

struct CastRow {
  const char* keyword;
  void (*apply)(ZenItem& value, const GStr& keyword);
};

const CastRow kCastRows[] = {
    {"bool", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_BOOL); }},
    {"num", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_NUMBER); }},
    {"number", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_NUMBER); }},
    {"int", [](ZenItem& v, const GStr&) { CastInteger(v); }},
    {"date", [](ZenItem& v, const GStr&) { CastDatePart(v, true); }},
    {"time", [](ZenItem& v, const GStr&) { CastDatePart(v, false); }},
    {"datetime", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_DATETIME); }},
    {"string", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_STRING); }},
    {"list", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_LIST); }},
    {"binary", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_BINARY); }},
    {"hash", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_HASH); }},
    {"regex", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_REGEXP); }},
    {"regexp", [](ZenItem& v, const GStr&) { v.CastTo(ZEN_REGEXP); }},
    {"strict", CastStrictness},
    {"nostrict", CastStrictness},
    {"nonstrict", CastStrictness},
    {"notstrict", CastStrictness},
    {"none", [](ZenItem& v, const GStr&) { v.Escape(ZEN_ESCAPE_NONE); }},
    {"html", [](ZenItem& v, const GStr&) { v.Escape(ZEN_ESCAPE_HTML); }},
    {"url", [](ZenItem& v, const GStr&) { v.Escape(ZEN_ESCAPE_URL); }},
    {"sql", [](ZenItem& v, const GStr&) { v.Escape(ZEN_ESCAPE_SQL); }},
    {"quote", [](ZenItem& v, const GStr&) { v.Escape(ZEN_ESCAPE_QUOTE); }},
    {"rtf", [](ZenItem& v, const GStr&) { v.Escape(ZEN_ESCAPE_RTF); }},
};

// ---- Calls ----

// "name(type,type,...)": the name and the types of the arguments.
GStr CallText(const GStr& name, const ZenItem& arguments) {
  GStr text = name + "(";
  const ZenList* list = arguments.GetList();
  for (int i = 0; list && i < list->Count(); ++i) {
    if (i > 0) text += ",";
    text += list->At(i)->TypeName();
  }
  return text + ")";
}

// Takes a function error onto result, with the exception's stack text and,
// when given, the name of the method that raised it. (A built-in's error
// already names its function when its row has a fixed count; a variadic
// row's error passes on without a name.)
void AttachFunctionError(ZenItem& result, GFuncExc* e, const GStr* method) {
  GExcHolder hold(e);
  e->Handled();
  GErrMsg* error = e->GetMessage();
  if (!error) return;
  if (method) error->SetParam("func", *method);
  error->SetParam("stack", e->GetStackDump());
  result.SetError(error);
}

// Advances the thread's script line by the lines before a call's name while
// the call runs, so that errors inside the built-in name the expression's
// line; restores it afterwards.
class CallLine {
 public:
  explicit CallLine(int lines) : link_(GPageThreadLink::Current(false)) {
    if (link_) saved_ = link_->GetLine();
    if (link_ && saved_ >= 0) link_->SetLine(saved_ + lines);
  }
  ~CallLine() {
    if (link_) link_->SetLine(saved_);
  }
  CallLine(const CallLine&) = delete;
  CallLine& operator=(const CallLine&) = delete;

 private:
  GPageThreadLink* link_;
  int saved_ = -1;
};

// What a call's result spans: from the name to the end of the arguments, on
// the name's line.
ZenSpan CallSpan(const ZenItem& name, const ZenItem& arguments) {
  return ZenSpan{name.GetStart(), arguments.GetEnd(), name.GetLines()};
}

// Writes the call's span on result, which gets an undef payload first when
// the call left it none (a failed call), so that its error is shown under
// the call.
void WriteCallSpan(ZenItem& result, const ZenSpan& span) {
  if (!result.GetData()) result.SetData(new ZenItemData);
  span.WriteOn(result);
}

}  // namespace

ZenItem& ZenOps::Cast(ZenItem& result, const ZenItem& value, const GStr& keyword) {
  result.ShareData(value);
  ZenSpan::Of(value).WriteOn(result);
  const auto row = std::find_if(std::begin(kCastRows), std::end(kCastRows),
                                [&](const CastRow& r) { return charclass::EqualsNoCase(r.keyword, keyword.view()); });
  if (row == std::end(kCastRows)) {
    result.SetErrorText(GStr::Printf("Cannot cast to unknown type '%.64s'", keyword.c_str()));
    return result;
  }
  try {
    row->apply(result, keyword);
  } catch (const std::bad_alloc&) {
    AttachOutOfMemory(result);
  }
  return result;
}

refptr<ZenItem> ZenOps::SpelledName(const GStr& text, const ZenItem& name) {
  refptr<ZenItem> spelled = name.Copy();
  const int start = name.GetStart();
  const int end = name.GetEnd();
  if (start < 0 || end <= start || static_cast<size_t>(end) > text.GetLength()) return spelled;
  GStr written = text.Mid(static_cast<size_t>(start), static_cast<size_t>(end - start));
  GStr folded = written;
  if (folded.MakeLower() == name.GetName()) spelled->SetNameStr(&written);
  return spelled;
}

ZenItem& ZenOps::CallFunction(ZenItem& result, const ZenItem& name, ZenItem& arguments, const ZenFuncKey* key) {
  const GStr& function = name.GetName();
  const ZenSpan span = CallSpan(name, arguments);
  GPageHost* host = GPageHost::Get();
  ZenFuncs* registry = host ? host->ZenFuncPtr() : nullptr;
  bool called = false;
  {
    const CallLine line(name.GetLines());
    try {
      called = registry && (key ? registry->Call(*key, function, result, arguments)
                                : registry->Call(function, result, arguments));
    } catch (GFuncExc* e) {
      AttachFunctionError(result, e, nullptr);
      called = true;
    }
  }
  if (!called) {
    refptr<GErrMsg> error = new GErrMsg('S', 5);
    error->SetParam("badfunc", CallText(function, arguments));
    const GStr signatures = registry ? registry->GetSignatures(function) : GStr();
    // The page's message names them too, not only the debug details.
    if (!signatures.IsEmpty()) error->SetParam("signatures", GStr::Printf("%.256s", signatures.c_str()));
    error->AddDetail(signatures.IsEmpty()
                         ? GStr("No functions with the given name found")
                         : GStr::Printf("Existing functions with the same name:<br>\n%.256s", signatures.c_str()));
    result.SetError(error.get());
  }
  WriteCallSpan(result, span);
  return result;
}

ZenItem& ZenOps::CallMethod(ZenItem& result, const ZenItem& name, const ZenItem& object, ZenItem& arguments,
                            const ZenFuncKey* key) {
  if (object.Type() != ZEN_OBJECT) {
    // x.f(a) calls f(x, a).
    if (ZenList* list = arguments.GetList()) list->InsertAt(0, object, object.GetName());
    return CallFunction(result, name, arguments, key);
  }
  const GStr method = name.GetName();
  const ZenSpan span = CallSpan(name, arguments);
  ZenObj* target = object.GetData()->GetObject();
  if (!target) {
    result.SetError(refptr<GErrMsg>(new GErrMsg('S', 43)).get());
  } else {
    try {
      refptr<ZenItemData> value = target->MethodCall(method, arguments);
      if (value) {
        result.SetData(value.get());
        result.SetName(kZenTemporaryObject);
      } else {
        refptr<GErrMsg> error = new GErrMsg('S', 16);
        error->SetParam("method", method);
        error->SetParamInt("argcount", arguments.GetList() ? arguments.GetList()->Count() : 0);
        error->SetParam("type", target->KindName());
        result.SetError(error.get());
      }
    } catch (GFuncExc* e) {
      AttachFunctionError(result, e, &method);
    }
  }
  WriteCallSpan(result, span);
  return result;
}

void ZenOps::AddElement(ZenItem& list, const ZenItem& element) { list.ListAdd(element, element.GetName(), true); }

void ZenOps::AddEntry(ZenItem& hash, const ZenItem& element) {
  refptr<ZenItem> entry = new ZenItem(element.GetData() ? element.GetData() : new ZenItemData);
  hash.HashSet(entry.get(), element.GetName());
}
