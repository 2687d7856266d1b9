// Fuzzes the resolution of page-relative paths, which pages and procedures
// hand over as they were written, and the reading of composed cache keys.
// Input: the path, a NUL byte, then the base (no NUL: no base, root paths
// only). A resolved path is empty or begins with "/", and holds no empty,
// "." or ".." segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

GGlobal* Engine() {
  static GGlobal* engine = [] {
    GGlobal* made = FuzzEngine();
    made->SetSourceDir("/srv/app");
    made->SetHaveIdentities(true);
    made->SetHaveTranslations(true);
    return made;
  }();
  return engine;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  Engine();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const GStr path(input.substr(0, nul));
  const GStr base = nul == std::string_view::npos ? GStr("/") : GStr(input.substr(nul + 1));
  try {
    const FullPath full = MakeFullPath(path, base.c_str());
    const std::string_view result = full.path.view();
    if (!result.empty() && result[0] != '/') std::abort();
    if (result.find("//") != std::string_view::npos || result.find("/./") != std::string_view::npos ||
        result.find("/../") != std::string_view::npos || result.ends_with("/.") || result.ends_with("/..") ||
        result.ends_with("/")) {
      std::abort();
    }
    if (full.file.view() != "/srv/app" + std::string(result)) std::abort();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    if (e->GetMessage()->GetCode() != "S030") std::abort();
  }
  const UserKey key = ParseUserKey(path.c_str());
  if (key.language.GetLength() > 5) std::abort();
  return 0;
}
