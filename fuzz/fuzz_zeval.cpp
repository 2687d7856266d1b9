// Fuzzes the expression evaluator with arbitrary bytes: scanning, parsing
// and every operator, cast and call they reach, against a few variables
// (number, string, list, hash, datetime, binary, regexp) and a small
// function table. Each text must end with a result (undef when the
// evaluation gave up on an error), never with a crash, a hang or a read
// outside the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/page/zenlexer.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

bool ArgumentsOf(ZenItem& result, ZenItem& args) {
  result.SetData(args.GetData());
  return true;
}

bool Substring(ZenItem& result, ZenItem& args) {
  const GStr text = args.GetListItem(0)->GetCStr();
  const int start = args.GetListItem(1)->AsNumber();
  if (start < 0 || static_cast<size_t>(start) > text.GetLength()) {
    refptr<GErrMsg> message = new GErrMsg('S', 4);
    message->SetParam("errmsg", "start outside the text");
    throw new GFuncExc(message.get());
  }
  result.SetString(text.Mid(static_cast<size_t>(start)).c_str());
  return true;
}

bool Exists(ZenItem& result, ZenItem& args) {
  const refptr<ZenItem> first = args.GetListItem(0);
  result.SetBool(first && first->Type() != ZEN_UNDEF);
  return true;
}

const FuncTableRow kFunctions[] = {
    {"f", ArgumentsOf, -1, {}},
    {"substr", Substring, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"exists", Exists, -1, {}},
    {nullptr, nullptr, 0, {}},
};

const char* const kVariables[] = {
    "n = 5.25", "s = 'text'", "l = [1, 'a', k => [2]]", "h = {a => 1, b => 'x'}",
    "d = (datetime) '2024-02-29 12:00:00'", "b = (binary) 'xy'", "r = ~/a+/i",
};

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost(kFunctions);
  (void)host;
  ZEvalSession session;
  for (const char* assignment : kVariables) session.Evaluate(assignment);
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZenLexer lexer(nullptr);
  try {
    lexer.Evaluate(text.c_str());
  } catch (GFatalExc* e) {
    // Engine errors of lookups and stores pass through; they are not faults.
    GExcHolder hold(e);
    e->Handled();
    return 0;
  }
  if (!lexer.GetResult()) __builtin_trap();
  return 0;
}
