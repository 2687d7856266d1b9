// Fuzzes the file-area path validator with the paths pages give: every
// path is either refused with an R code in the error or becomes the root,
// one "/" and a path that has no ".." part, no empty part and no ":".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/host/global.h"
#include "common/lib/func_rfs.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

// The root: a directory of its own with one subdirectory "a", so that
// paths below it pass the parent check.
const std::string& FuzzRfsRoot() {
  static const std::string root = [] {
    const std::filesystem::path made = std::filesystem::temp_directory_path() / "fennor_fuzz_rfs";
    std::filesystem::create_directories(made / "a");
    FuzzEngine()->SetRFSArea(GStr(made.c_str()), 1000);
    return made.string();
  }();
  return root;
}

bool HasDotDotOrEmptyPart(std::string_view rest) {
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part == ".." || (part.empty() && end != rest.size())) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string& root = FuzzRfsRoot();
  const GStr path(std::string_view(reinterpret_cast<const char*>(data), size));
  refptr<GErrMsg> error;
  const GStr full = validate_path(path, error);
  if (full.IsEmpty()) {
    if (!error) std::abort();
    const GStr code = error->GetCode();
    if (code != "R001" && code != "R003" && code != "R004" && code != "R005") std::abort();
    return 0;
  }
  const std::string_view text = full.view();
  if (!text.starts_with(root + "/")) std::abort();
  const std::string_view rest = text.substr(root.size() + 1);
  if (rest.find(':') != std::string_view::npos || rest.find('\\') != std::string_view::npos) std::abort();
  if (HasDotDotOrEmptyPart(rest)) std::abort();
  return 0;
}
