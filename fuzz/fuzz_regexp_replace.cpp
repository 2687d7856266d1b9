// Fuzzes the regular-expression built-ins: the input holds a pattern, its
// option letters, a replacement and a subject, separated by NUL bytes
// (missing fields are empty). The pattern is compiled by regexp and applied
// by the replace, split and match rows of the general tables; each call must
// end with a value or a coded error, never with a crash, a hang or a read
// outside the texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// The input's NUL-separated fields, at least four.
std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  if (fields.size() < 4) fields.resize(4);
  return fields;
}

// Calls the built-in name with the arguments; a coded error is an answer.
void Call(ZenFuncs& funcs, const char* name, const std::vector<const ZenItem*>& arguments) {
  ZenItem args;
  args.SetList();
  for (const ZenItem* argument : arguments) args.ListAdd(*argument, GStr(), true);
  ZenItem result;
  try {
    funcs.Call(name, result, args);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  const std::vector<std::string> fields = Fields(data, size);
  ZenItem pattern;
  try {
    pattern.SetRegexp(GStr(fields[0].data(), fields[0].size()), GStr(fields[1].data(), fields[1].size()));
  } catch (GFatalExc* e) {
    // A pattern that does not compile is an answer (S050).
    GExcHolder hold(e);
    e->Handled();
    return 0;
  }
  const refptr<ZenItem> replacement = ZenItem::String(GStr(fields[2].data(), fields[2].size()));
  const refptr<ZenItem> subject = ZenItem::String(GStr(fields[3].data(), fields[3].size()));
  const refptr<ZenItem> limit = ZenItem::Number(3, 0);
  ZenFuncs& funcs = *host->ZenFuncPtr();
  Call(funcs, "replace", {subject.get(), &pattern, replacement.get()});
  Call(funcs, "split", {subject.get(), &pattern});
  Call(funcs, "split", {subject.get(), &pattern, limit.get()});
  Call(funcs, "match", {subject.get(), &pattern});
  Call(funcs, "match", {&pattern, replacement.get()});
  return 0;
}
