// The argument readers, result clearing, coded failures and result builder
// of the built-ins.
#include "common/funcs/funcframe.h"

#include <cmath>

#include "common/base/exceptions.h"
#include "common/base/valuelimit.h"
#include "platform/saturate.h"

// The index must name an existing argument, since the item is dereferenced without a null test;
// callers with optional arguments check GetCountOrNone first, as FuncKeys does.
ZenItem& FuncArg(const ZenItem& args, int i) {
  const refptr<ZenItem> item = args.GetListItem(i);
  // The list holds the item: the reference stays valid after item ends.
  return *item;
}

GStr FuncArgText(const ZenItem& args, int i) { return FuncArg(args, i).GetCStr(); }

double FuncArgNumber(const ZenItem& args, int i) { return FuncArg(args, i).AsDouble(); }

// Goes through double and saturates, so 3000000000 becomes 2147483647 instead of wrapping.
int32_t FuncArgInt(const ZenItem& args, int i) { return platform::SaturateToInt32(FuncArgNumber(args, i)); }

bool FuncArgBool(const ZenItem& args, int i) { return FuncArg(args, i).AsBool(); }

// Drops the name as well as the payload, which lets FuncFirstOf return a nameless undef when no
// element passes.
void ClearResult(ZenItem& result) {
  result.SetName(GStr());
  result.SetData(nullptr);
}

FuncError::FuncError(char letter, int number) : message_(new GErrMsg(letter, number)) {}

// Returns the same object so that calls chain up to Raise.
FuncError& FuncError::Param(const char* name, const GStr& value) {
  message_->SetParam(name, value);
  return *this;
}

FuncError& FuncError::ParamInt(const char* name, long value) {
  message_->SetParamInt(name, value);
  return *this;
}

FuncError& FuncError::ParamItem(const char* name, ZenItem* value) {
  message_->SetParamItem(name, value);
  return *this;
}

FuncError& FuncError::Detail(const GStr& text) {
  message_->AddDetail(text);
  return *this;
}

// Never returns, so FuncIter can end on it without a return value; handlers must catch a pointer.
void FuncError::Raise() { throw new GFuncExc(message_.get()); }

void RaiseTableNotFound(const char* func, const char* table) {
  const refptr<GErrMsg> message = new GErrMsg('D', 1);
  message->SetParam("func", func);
  message->SetParam("table", table);
  throw new GFatalExc(message.get(), true);
}

ResultBytes& ResultBytes::Append(std::string_view bytes) {
  // Subtracting avoids overflow in a sum, but relies on bytes_ never exceeding the limit: with 90
  // of 100 bytes held, 10 more fit and 11 raise before anything is appended.
  if (bytes.size() > MaxValueBytes() - bytes_.GetLength()) RaiseValueTooLarge();
  bytes_.Append(bytes.data(), bytes.size());
  return *this;
}

// Passes the length explicitly rather than leaving it to a terminating zero.
void ResultBytes::SetString(ZenItem& result) const {
  result.SetString(bytes_.c_str(), static_cast<long>(bytes_.GetLength()));
}

void ResultBytes::SetBinary(ZenItem& result) const {
  result.SetBinary(bytes_.c_str(), static_cast<long>(bytes_.GetLength()));
}
