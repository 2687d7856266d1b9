// The include checker of the layers (scripts/check-layers), run on small
// planted source trees: every include form and path spelling that reaches a
// higher layer is named, and includes of the own and lower layers pass.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Runs the checker on root; its exit code and its output.
int CheckLayers(const std::string& root, std::string* output) {
  const std::string command = "/usr/bin/python3 " + testing_support::ShellWord(FENNOR_SOURCE_DIR "/scripts/check-layers") + " " +
                              testing_support::ShellWord(root) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return -1;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output->append(buffer, got);
  const int status = ::pclose(pipe.release());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CheckLayers, NamesEveryIncludeThatRunsUpALayerInAnySpelling) {
  struct Case {
    const char* file;
    const char* include;
    bool refused;
  };
  const Case cases[] = {
      {"common/base/a.cpp", "#include \"common/host/global.h\"", true},
      {"common/base/b.cpp", "#include <common/host/global.h>", true},
      {"common/base/c.h", "#include \"../host/global.h\"", true},
      {"common/base/d.cpp", "#include \"common/base/../host/global.h\"", true},
      {"platform/e.cpp", "  #  include   <service/config.h>", true},
      {"common/host/f.cpp", "#include \"../base/gstr.h\"", false},
      {"common/base/g.cpp", "#include <common/base/gstr.h>", false},
      {"common/base/h.cpp", "#include \"./gstr.h\"", false},
      {"platform/i.cpp", "#include <vector>", false},
  };
  // One tree with every case, then one with the allowed ones alone.
  for (const bool with_refused : {true, false}) {
    TempDir temp("fennor_layers_");
    for (const Case& c : cases) {
      if (c.refused && !with_refused) continue;
      const std::filesystem::path file = std::filesystem::path(temp.path()) / c.file;
      std::filesystem::create_directories(file.parent_path());
      WriteFile(file, std::string("// planted\n") + c.include + "\n");
    }
    std::string output;
    EXPECT_EQ(CheckLayers(temp.path(), &output), with_refused ? 1 : 0) << output;
    for (const Case& c : cases) {
      EXPECT_EQ(output.find(std::string(c.file) + ":2: ") != std::string::npos, c.refused && with_refused)
          << c.file << ": " << c.include << "\n"
          << output;
    }
  }
}

}  // namespace
