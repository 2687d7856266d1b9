// Fuzzes the request's header lines and header values, which come from the
// client: the lines are split into a list, every value is split into its
// main value and attributes, and the cookies into their pseudo-headers.
// Nothing may read past the text; what the list writes out must read back
// to the same headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/request/header.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  const char* text = reinterpret_cast<const char*>(data);
  GHeaderList list;
  list.ParseLines(text, static_cast<long>(size));
  list.ForEach([](const GHeader& header) {
    refptr<GHeader> copy = new GHeader(header.GetName(), header.GetRawValue());
    copy->GetValue();
    copy->GetAttribute("name");
    copy->GetAttribute("boundary");
  });
  // Written out and read again, every header keeps its value.
  GHeaderList again;
  const GStr written = list.ToString();
  again.ParseLines(written.c_str(), static_cast<long>(written.GetLength()));
  if (again.Count() != list.Count()) std::abort();
  list.ForEach([&](const GHeader& header) {
    const GStr* value = again.GetValue(header.GetName());
    if (!value || *value != header.GetRawValue()) std::abort();
  });
  return 0;
}
