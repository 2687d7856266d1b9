// The reference of the built-ins in docs/builtins.md: its generated region
// is what zmlref writes from the engine's tables today, and it names every
// built-in, with every signature, that the registry of an engine holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/global.h"
#include "common/page/zenfuncs.h"
#include "tests/command_output.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"
#include "tools/builtin_reference.h"

namespace {

const std::filesystem::path kZmlrefDocument = std::filesystem::path(FENNOR_SOURCE_DIR) / "docs/builtins.md";

// The command that writes the region again, with the build folder of the
// zmlref this test runs.
std::string ZmlrefRegenerateCommand() {
  const std::filesystem::path build = std::filesystem::path(FENNOR_ZMLREF).parent_path().parent_path();
  return "cmake --build " + testing_support::ShellWord(build.string()) + " --target builtins-reference";
}

// The line of text that starts at offset.
std::string_view DocumentLineAt(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "(the end)";
  const size_t end = text.find('\n', offset);
  return text.substr(offset, end == std::string_view::npos ? std::string_view::npos : end - offset);
}

// Where two texts first differ, as the line number in the document and both
// lines; empty when they are equal.
std::string FirstRegionDifference(std::string_view region, std::string_view generated, size_t first_line) {
  size_t at = 0;
  size_t line_start = 0;
  size_t line = first_line;
  while (at < region.size() && at < generated.size() && region[at] == generated[at]) {
    if (region[at] == '\n') {
      ++line;
      line_start = at + 1;
    }
    ++at;
  }
  if (at == region.size() && at == generated.size()) return {};
  return "line " + std::to_string(line) + " of docs/builtins.md is\n  " + std::string(DocumentLineAt(region, line_start)) +
         "\nwhere zmlref writes\n  " + std::string(DocumentLineAt(generated, line_start));
}

// The region of docs/builtins.md between the marker lines, and the line of
// the document it starts on.
struct BuiltinsRegion {
  std::string document;
  std::string_view region;
  size_t first_line = 0;
};

BuiltinsRegion ReadBuiltinsRegion() {
  BuiltinsRegion read;
  read.document = testing_support::ReadFile(kZmlrefDocument);
  const auto region = GeneratedRegion(read.document);
  if (region) {
    read.region = *region;
    const std::string_view before(read.document.data(), static_cast<size_t>(region->data() - read.document.data()));
    read.first_line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  }
  return read;
}

// What zmlref prints is the generated region of docs/builtins.md, so the
// reference cannot drift from the tables it is written from; the first
// difference is named with the command that writes the region again.
TEST(Zmlref, TheBuiltinsDocumentHoldsWhatZmlrefWrites) {
  const BuiltinsRegion read = ReadBuiltinsRegion();
  ASSERT_FALSE(read.document.empty()) << kZmlrefDocument << " cannot be read";
  ASSERT_FALSE(read.region.empty()) << kZmlrefDocument << " has no region between " << kReferenceBegin << " and "
                                    << kReferenceEnd;
  const std::string generated = testing_support::CommandOutput(testing_support::ShellWord(FENNOR_ZMLREF));
  ASSERT_FALSE(generated.empty()) << FENNOR_ZMLREF << " printed nothing";
  const std::string difference = FirstRegionDifference(read.region, generated, read.first_line);
  EXPECT_TRUE(difference.empty()) << difference << "\nWrite it again with: " << ZmlrefRegenerateCommand();
}

// Every overload the registry of an engine holds is in the reference with
// its name as a page calls it and its signature as the registry gives it:
// a family registered past the family tables would be missed by both.
TEST(Zmlref, TheReferenceNamesEveryBuiltinOfAnEngine) {
  const BuiltinsRegion read = ReadBuiltinsRegion();
  ASSERT_FALSE(read.region.empty()) << kZmlrefDocument;
  testing_support::PageRunner runner;
  const std::vector<refptr<FuncDef>> definitions = runner.Engine().ZenFuncPtr()->GetDefinitions();
  ASSERT_GT(definitions.size(), 300u);
  std::set<std::string> missing;
  for (const refptr<FuncDef>& def : definitions) {
    const std::string signature = "`" + std::string(def->GetSignature().view()) + "`";
    if (read.region.find(signature) == std::string_view::npos) missing.insert(signature);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " signatures missing from " << kZmlrefDocument << ", the first "
                               << *missing.begin() << "\nA family is registered as a row of the family tables "
                               << "(EngineFunctionFamilies); write the reference again with: "
                               << ZmlrefRegenerateCommand();
}

// zmlref --update writes the region and nothing else of a document, and
// refuses a document without the marker lines.
TEST(Zmlref, UpdateRewritesOnlyTheRegion) {
  testing_support::TempDir dir("fennor_zmlref_");
  const std::string before = "# Title\n\nprose\n" + std::string(kReferenceBegin) + "\nstale\n" +
                             std::string(kReferenceEnd) + "\n\nafter\n";
  testing_support::WriteFile(dir / "doc.md", before);
  const std::string update = testing_support::ShellWord(FENNOR_ZMLREF) + " --update " +
                             testing_support::ShellWord(dir / "doc.md") + " && echo done";
  EXPECT_EQ(testing_support::CommandOutput(update), "done\n");
  const std::string after = testing_support::ReadFile(dir / "doc.md");
  const std::string generated = testing_support::CommandOutput(testing_support::ShellWord(FENNOR_ZMLREF));
  EXPECT_EQ(after, "# Title\n\nprose\n" + std::string(kReferenceBegin) + "\n" + generated +
                       std::string(kReferenceEnd) + "\n\nafter\n");
  testing_support::WriteFile(dir / "plain.md", "no region\n");
  const std::string refused = testing_support::ShellWord(FENNOR_ZMLREF) + " --update " +
                              testing_support::ShellWord(dir / "plain.md") + " 2>/dev/null || echo refused";
  EXPECT_EQ(testing_support::CommandOutput(refused), "refused\n");
  EXPECT_EQ(testing_support::ReadFile(dir / "plain.md"), "no region\n");
}

}  // namespace
