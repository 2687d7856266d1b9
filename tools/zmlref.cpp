// zmlref [--update FILE]: prints the reference of the built-in functions
// that an engine made as the service makes it knows, grouped by family in
// registration order, each family with its title and description and each
// name with its signatures, all from the engine's own tables. With
// --update it writes the reference into FILE instead, between its marker
// lines (kReferenceBegin and kReferenceEnd of tools/builtin_reference.h).
// Exits 0 when done, 1 when FILE cannot be read or written or lacks those
// lines, 2 for a bad call.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tools/builtin_reference.h"

namespace {

constexpr const char* kZmlrefUsage =
    "usage: zmlref [--update FILE]\n"
    "Prints the reference of the built-in functions from the engine's tables;\n"
    "with --update, writes it into FILE between its generated-region lines.\n";

// Rewrites the generated region of the file at path; 0 when written.
int UpdateFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zmlref: cannot read '%s'\n", path);
    return 1;
  }
  std::ostringstream read;
  read << in.rdbuf();
  const std::optional<std::string> updated = WithGeneratedRegion(read.str(), EngineBuiltinReference());
  if (!updated) {
    std::fprintf(stderr, "zmlref: '%s' has no lines %s and %s\n", path, std::string(kReferenceBegin).c_str(),
                 std::string(kReferenceEnd).c_str());
    return 1;
  }
  if (*updated == read.str()) return 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << *updated) || !out.flush()) {
    std::fprintf(stderr, "zmlref: cannot write '%s'\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kZmlrefUsage, stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--update") == 0) return UpdateFile(argv[2]);
  if (argc != 1) {
    std::fputs(kZmlrefUsage, stderr);
    return 2;
  }
  const std::string reference = EngineBuiltinReference();
  std::fwrite(reference.data(), 1, reference.size(), stdout);
  return 0;
}
