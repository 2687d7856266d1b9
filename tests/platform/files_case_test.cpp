// The case-blind lookup of application paths over a real directory tree,
// under each ANSI code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/codepage.h"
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

// Names that differ in the case of a letter beyond ASCII, as the ANSI code
// page reads them: under UTF-8 every letter folds by its Unicode case and
// each character stays whole, so no byte of one character is folded into
// another; under Windows-1252 each byte folds by that code page's table.
TEST(FindPathNoCaseEachCodePageTest, FoldsLettersBeyondAsciiAsTheCodePageReadsThem) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  const struct {
    const char* on_disk;
    const char* asked;
    bool found_utf8;
    bool found_1252;
  } cases[] = {
      {"Äpfel.txt", "äpfel.txt", true, false},
      {"äpfel.txt", "ÄPFEL.TXT", true, false},
      {"ΩΜΈΓΑ", "ωμέγα", true, false},
      {"ΟΔΟΣ", "οδος", true, false},  // a final sigma folds as a sigma
      {"Москва", "МОСКВА", true, false},
      {"Ê.txt", "Ú.txt", false, true},  // C3 8A and C3 9A: 1252 pairs Š and š
      {"К", "Њ", false, true},          // D0 9A and D0 8A
      {"Ü", "Ì", false, true},          // C3 9C and C3 8C: Œ and œ
      {"\xC4pfel", "\xE4PFEL", true, true},  // Windows-1252 bytes fold by the table
      {"straße", "STRASSE", false, false},
  };
  TempDir dir;
  int folder = 0;
  for (const auto& c : cases) {
    // Each pair in a folder of its own, so that no other name can answer.
    const std::string root = dir.path() + "/" + std::to_string(++folder);
    std::filesystem::create_directories(root);
    WriteFile(root + "/" + c.on_disk, "x");
    const bool found = utf8 ? c.found_utf8 : c.found_1252;
    EXPECT_EQ(platform::FindPathNoCase(root + "/" + c.asked), root + "/" + (found ? c.on_disk : c.asked))
        << c.on_disk << " asked as " << c.asked;
  }
}
