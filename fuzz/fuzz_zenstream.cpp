// Fuzzes the value stream reader with hostile bytes, as blob_decode and the
// application data file feed it: it must either raise its stream error or
// give a value that writes and reads back again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "fuzz/fuzz_target.h"

namespace {

// Reads one value; false when the reader raised its error.
bool Read(const std::string& bytes, ZenItem& item) {
  std::istringstream in(bytes);
  try {
    ZenItem::Deserialize(in, item);
    return true;
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return false;
  }
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  refptr<ZenItem> item = new ZenItem;
  if (!Read(std::string(reinterpret_cast<const char*>(data), size), *item)) return 0;
  std::ostringstream out;
  ZenItem::Serialize(out, *item);
  refptr<ZenItem> again = new ZenItem;
  if (!Read(out.str(), *again) || again->Type() != item->Type()) std::abort();
  return 0;
}
