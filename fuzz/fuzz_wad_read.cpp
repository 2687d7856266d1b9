// Fuzzes the application data reader. The first byte picks the mode: even
// reads the rest as a whole file (header, version, scrambled body); odd
// wraps the rest as the plain body of a valid version-34 file (deflated and
// scrambled), so that the input reaches the record readers. Every failure
// must be the invalid-data error C005.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tests/cache/wad_writer.h"

namespace {

GGlobal* Engine() {
  static GGlobal* engine = [] {
    GGlobal* made = FuzzEngine();
    made->SetDataFile("/srv/app.wad");
    return made;
  }();
  return engine;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  GGlobal* engine = Engine();
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    testing_support::WadFile wad;
    wad.plain_body = true;
    wad.body = std::move(input);
    input = testing_support::WadBytes(wad);
  }
  const platform::UniqueFd fd = testing_support::MemoryFile(input);
  GCache cache;
  try {
    cache.Read(fd.get(), *engine);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    if (e->GetMessage()->GetCode() != "C005") std::abort();
  }
  return 0;
}
