// The built-ins of the coded error messages: which categories and codes
// exist, a code's message formatted for the current request (the
// application's own texts first), and a row added to the request's error
// list.
#include <cstdint>

#include "common/base/cscan.h"
#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/threadstate.h"
#include "common/base/zendata.h"
#include "common/cache/c_errors.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/interpolate.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"

namespace {

// The lowest and highest character tried as a category letter.
constexpr int kFirstErrorLetter = 32;
constexpr int kLastErrorLetter = 127;

// The type and level of a row made from an application text.
constexpr int kApplicationErrorType = 1;
constexpr int kApplicationErrorLevel = 3;

// A message template expanded in the request's scopes; as written without
// a request.
GStr ExpandErrorTemplate(const GStr& text) {
  GScopeStack* request = GScopeStack::Current();
  return request ? InterpolateString(request, text) : text;
}

// The application's title and text of a code: in the request's language,
// else in the default one; false when the engine has no such texts or none
// for the code.
bool FindApplicationText(char letter, int number, GStr& title, GStr& text) {
  GEngineLink* engine = GEngineLink::Get();
  auto* errors = dynamic_cast<GCErrors*>(engine ? engine->GetErrorTexts() : nullptr);
  if (!errors) return false;
  refptr<ErrorNode> node = errors->Find(letter, number, nullptr);
  if (!node || node->GetError().IsEmpty()) node = errors->Find(letter, number, "<default>");
  if (!node || node->GetError().IsEmpty()) return false;
  title = node->GetError();
  text = node->GetInfo();
  return true;
}

// error_categories(): the letters that have a message table, in character
// order.
bool ErrorCategories(ZenItem& result, ZenItem&) {
  ClearResult(result);
  result.SetList();
  for (int letter = kFirstErrorLetter; letter <= kLastErrorLetter; ++letter) {
    const char c = static_cast<char>(letter);
    if (GErrMsg::TableSize(c) > 0) result.ListAdd(*ZenItem::String(GStr(&c, 1)), GStr(), true);
  }
  return true;
}

// error_codes(category): every code of the letter but the "no error" row,
// named by the code: the error's items and the raw title and text
// templates.
bool ErrorCodes(ZenItem& result, ZenItem& args) {
  const GStr category = FuncArgText(args, 0);
  const char letter = category.IsEmpty() ? '\0' : category[0];
  ClearResult(result);
  result.SetList();
  const int rows = GErrMsg::TableSize(letter);
  for (int number = 1; number < rows; ++number) {
    const refptr<GErrMsg> message = new GErrMsg(letter, number);
    const refptr<ZenItem> item = message->AsItem();
    item->ListAdd(*ZenItem::String(message->GetTitleTemplate()), "raw_error", true);
    item->ListAdd(*ZenItem::String(message->GetTextTemplate()), "raw_info", true);
    result.ListAdd(*item, message->GetCode(), true);
  }
  return true;
}

// error_addrow(row): the row joins the request's error list, which raises
// the request's error level, records it and logs it.
bool ErrorAddRow(ZenItem& result, ZenItem& args) {
  const refptr<ZenItem> row = new ZenItem;
  row->ShareData(FuncArg(args, 0));
  ClearResult(result);
  GThreadState* thread = GThreadState::Current(true);
  if (GRequestLink* request = thread->GetRequestLink()) request->AddError(row.get());
  return true;
}

// error_format_msg(code): the row of the code's message expanded for the
// request: the application's text (type 1, level 3) when it has one, else
// the message table's; "location" when the thread is at a page position.
// Undef for a code that has neither.
bool ErrorFormatMsg(ZenItem& result, ZenItem& args) {
  const GStr code = FuncArgText(args, 0);
  const char letter = code.IsEmpty() ? '\0' : code[0];
  int32_t number = 0;
  size_t read = 0;
  if (code.GetLength() > 1 && !ScanInt32(code.c_str() + 1, 0, &number, &read)) number = 0;
  ClearResult(result);
  GStr title;
  GStr text;
  int type = kApplicationErrorType;
  int level = kApplicationErrorLevel;
  if (!FindApplicationText(letter, number, title, text)) {
    if (number <= 0) return true;
    const refptr<GErrMsg> message = new GErrMsg(letter, number);
    if (!message->IsFound()) return true;
    title = message->GetTitleTemplate();
    text = message->GetTextTemplate();
    type = message->GetType();
    level = message->GetLevel();
  }
  result.SetList();
  result.ListAdd(*ZenItem::String(code), "code", true);
  result.ListAdd(*ZenItem::Number(type, 0), "type", true);
  result.ListAdd(*ZenItem::Number(level, 0), "level", true);
  result.ListAdd(*ZenItem::String(GStr()), "field", true);
  result.ListAdd(*ZenItem::String(ExpandErrorTemplate(title)), "error", true);
  result.ListAdd(*ZenItem::String(ExpandErrorTemplate(text)), "info", true);
  result.ListAdd(*ZenItem::String(GStr()), "debug", true);
  const GStr position = PagePosition();
  if (!position.IsEmpty()) result.ListAdd(*ZenItem::String(position), "location", true);
  return true;
}

}  // namespace

const FuncTableRow kErrorListFunctions[] = {
    {"error_categories", ErrorCategories, 0, {}},
    {"error_codes", ErrorCodes, 1, {ZEN_STRING}},
    {"error_addrow", ErrorAddRow, 1, {ZEN_LIST}},
    {"error_format_msg", ErrorFormatMsg, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
