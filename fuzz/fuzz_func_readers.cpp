// Fuzzes the reading and formatting built-ins through the real general
// tables: the input, as a text and as a picture, goes through the time,
// date and number readers, the address test and the picture formatters.
// Each call must end with a value or a coded error, never with a crash, a
// hang or a read past the text. Built-ins that are not registered give the
// unknown-function error, which is not a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/date_fuzz_common.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// Every call, over the input t; p is the input as a picture.
const char* const kCalls[] = {
    "time2secs(t)",
    "settime(d, t)",
    "parsedate(t)",
    "parsetime(t)",
    "parsedatetime(t)",
    "parsedatetime(t, p)",
    "strftime(d, p)",
    "format(d, p)",
    "parseint(t)",
    "parsehex(t)",
    "parsehex(t, true)",
    "parsenumber(t)",
    "is_valid_ip(t)",
    "format(t, parseint(t))",
    "format(parsenumber(t), 8, parseint(t))",
    "hex(parsehex(t), parseint(t))",
};

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  FixFuzzClock();
  static ZEvalHost* host = new ZEvalHost();
  (void)host;
  ZEvalSession session;
  const std::string input(reinterpret_cast<const char*>(data), size);
  session.Top().SetVar("t", ZenItem::String(GStr(input.data(), input.size())).get());
  session.Top().SetVar("p", ZenItem::String(GStr(input.data(), input.size())).get());
  session.Evaluate("d = (datetime) '2024-05-06 07:08:09.123'");
  for (const char* call : kCalls) session.Evaluate(call);
  return 0;
}
