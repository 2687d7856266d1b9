// The case-blind lookup of application paths over a real directory tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(FindPathNoCase, GivesEachComponentItsSpellingOnDisk) {
  TempDir dir;
  const std::string root = dir.path();
  std::filesystem::create_directories(root + "/Web/Img");
  WriteFile(root + "/Web/Img/Logo.PNG", "png");
  WriteFile(root + "/Web/index.html", "html");
  // Two entries equal without regard to case: the first in byte order wins.
  WriteFile(root + "/Web/a.txt", "lower");
  WriteFile(root + "/Web/A.txt", "upper");
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/Web/Img/Logo.PNG", "/Web/Img/Logo.PNG"},
      {"/web/img/logo.png", "/Web/Img/Logo.PNG"},
      {"/WEB/index.HTML", "/Web/index.html"},
      {"/web/a.TXT", "/Web/A.txt"},
      {"/web/a.txt", "/Web/a.txt"},
      {"/web/img/", "/Web/Img/"},
      {"/web//img/logo.png", "/Web//Img/Logo.PNG"},
      {"/web/./img/logo.png", "/Web/./Img/Logo.PNG"},
      // From the first component that matches nothing the rest is as written.
      {"/web/missing/logo.png", "/Web/missing/logo.png"},
      {"/web/img/none.png", "/Web/Img/none.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::FindPathNoCase(root + c.path), root + c.expected) << c.path;
  }
}

}  // namespace
