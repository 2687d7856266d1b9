// Fuzzes multipart bodies, which come from the client: the first line of
// the input is the Content-Type, the rest the body. Parsing works on the
// body in place and must never read past it; without a boundary the count
// is -1, and never below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/exceptions.h"
#include "common/page/scope.h"
#include "common/request/multipart.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  const std::string content_type = input.substr(0, line_end);
  // The body in a block of its own, so that a read past it is seen.
  const std::string body = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
  const GStr boundary = GMultipart::FindBoundary(GStr(content_type.data(), content_type.size()));
  refptr<GScope> scope = new GScope("input", "", false, false);
  const refptr<ZenItem> values = ZenItem::List();
  const GStr name = "f";
  GMultipart parser(body.data(), body.size());
  parser.SetBoundary(boundary);
  parser.SetOutput(values.get(), &name);
  int count = 0;
  try {
    count = parser.Parse(scope.get());
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return 0;
  }
  if (count < -1 || (boundary.IsEmpty() && count != -1)) std::abort();
  return 0;
}
