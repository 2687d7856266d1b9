// Fuzzes the EXIF built-ins with outside bytes: the input, as a binary,
// goes through img::exif_info and img::exif_thumbnail via the engine's
// registry, as a page calls them. Each must end with undef or a value (a
// list of IFD lists of texts, a binary thumbnail); any exception, a crash or
// a read or write outside a buffer fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/zendata.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const ZenFuncs& funcs = *FuzzEngine()->ZenFuncPtr();
  const ZenItem jpeg(ZenItemData::NewBinary(data, static_cast<long>(size)));
  const refptr<ZenItem> info = CallFuzzedBuiltin(funcs, "img::exif_info", {&jpeg});
  if (!info) std::abort();
  if (info->Type() != ZEN_UNDEF) {
    if (info->Type() != ZEN_LIST) std::abort();
    for (int i = 0; i < info->GetCountOrNone(); ++i) {
      const refptr<ZenItem> ifd = info->GetListItem(i);
      if (ifd->GetCountOrNone() < 1) std::abort();
      for (int j = 0; j < ifd->GetCountOrNone(); ++j) {
        if (ifd->GetListItem(j)->Type() != ZEN_STRING) std::abort();
      }
    }
  }
  const refptr<ZenItem> thumbnail = CallFuzzedBuiltin(funcs, "img::exif_thumbnail", {&jpeg});
  if (!thumbnail || (thumbnail->Type() != ZEN_UNDEF && thumbnail->GetBinaryLength() < 1)) std::abort();
  return 0;
}
