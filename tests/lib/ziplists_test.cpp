// The archive procedures: a list of files packed and unpacked again, and
// unpacking archives that try to write outside their directory, through a
// symbolic link, or more bytes than the caller allows.
#include "common/lib/zip/ziplists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/funcs/funcframe.h"
#include "tests/command_output.h"
#include "tests/lib/zip_test_data.h"
#include "tests/lib/zlib_fixture.h"

namespace {

using testing_support::ErrorParam;
using testing_support::ProgramOutput;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The names of a directory's entries.
std::set<std::string> Listing(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// The rule of the file area: the entry's name below the base directory,
// reported as "<base>\<name>".
zip::UnzipTargetRule AreaRule(const std::string& base) {
  zip::UnzipTargetRule rule;
  rule.target = [](const GStr& name) { return name; };
  rule.reported = [base](const GStr& name, const GStr&) { return GStr((base + "\\" + name.c_str()).c_str()); };
  return rule;
}

// The coded error that a call raises, null when it raises none.
refptr<GErrMsg> Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    return failure->GetMessage();
  }
  return nullptr;
}

// An archive that Python writes to path; body uses the open ZipFile z.
void PythonZip(const TempDir& dir, const std::string& path, const std::string& body) {
  WriteFile(dir / "make.py", "import sys, zipfile, zlib, struct\nfrom zipfile import ZipInfo\n" + body);
  ProgramOutput({"/usr/bin/python3", dir / "make.py", path});
  ASSERT_TRUE(std::filesystem::exists(path)) << body;
}

class ZipListsTest : public testing_support::ZlibFuncTest {};

TEST_F(ZipListsTest, AFileListIsPackedAndUnpackedAgain) {
  const TempDir dir("fennor_zipl_");
  const std::string text = testing_support::RepeatedText(40000);
  WriteFile(dir / "one.txt", text);
  WriteFile(dir / "two.bin", "two");
  refptr<ZenItem> entries = ZenItem::List();
  for (const char* file : {"one.txt", "two.bin"}) {
    refptr<ZenItem> entry = ZenItem::List();
    entry->ListAdd(*ZenItem::String(file), "file", true);
    if (std::string(file) == "two.bin") entry->ListAdd(*ZenItem::String("sub\\renamed.bin"), "name", true);
    entries->ListAdd(*entry, GStr(), true);
  }
  const auto validate = [&dir](const GStr& file) { return GStr((dir / file.c_str()).c_str()); };
  zip::ZipFileList((dir / "list.zip").c_str(), *entries, "", validate);
  const std::string listing = ProgramOutput({"unzip", "-l", dir / "list.zip"});
  EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("sub/renamed.bin"), std::string::npos) << listing;

  std::filesystem::create_directory(dir / "out");
  ZenItem result;
  zip::UnzipToDirectory(result, (dir / "list.zip").c_str(), nullptr, (dir / "out").c_str(), AreaRule("area"), 1 << 20);
  ASSERT_EQ(result.GetCountOrNone(), 2);
  EXPECT_EQ(ReadFile(dir / "out/one.txt"), text);
  EXPECT_EQ(ReadFile(dir / "out/sub/renamed.bin"), "two");
  const refptr<ZenItem> second = result.GetListItem(1);
  EXPECT_EQ(std::string(second->GetNamedItem("file")->GetCStr().c_str()), "area\\sub/renamed.bin");
  EXPECT_EQ(std::string(second->GetNamedItem("name")->GetCStr().c_str()), "sub/renamed.bin");
  EXPECT_EQ(second->GetNamedItem("uncompressed_size")->AsDouble(), 3);
  EXPECT_NE(second->GetNamedItem("tstamp")->GetDateTimePtr(), nullptr);

  // A missing "file" and a validator's refusal: the archive is gone.
  refptr<ZenItem> no_file = ZenItem::List();
  no_file->ListAdd(*ZenItem::List(), GStr(), true);
  const refptr<GErrMsg> missing =
      Raised([&] { zip::ZipFileList((dir / "bad.zip").c_str(), *no_file, "", validate); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetCode(), "S044");
  EXPECT_EQ(ErrorParam(missing.get(), "name"), "file");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.zip"));
  const refptr<GErrMsg> refused = Raised([&] {
    zip::ZipFileList((dir / "bad.zip").c_str(), *entries, "", [](const GStr&) -> GStr { FuncError('R', 4).Raise(); });
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetCode(), "R004");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.zip"));
}

// Names that climb out or start at the root land inside the base
// directory; a symbolic link already in the tree is never followed; a
// symbolic link entry becomes a file holding the link's text.
TEST_F(ZipListsTest, NothingIsWrittenOutsideTheBaseDirectory) {
  const TempDir dir("fennor_zipl_");
  const std::string parent = dir / "parent";
  const std::string base = parent + "/base";
  std::filesystem::create_directories(base);
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", base + "/out");
  PythonZip(dir, dir / "slip.zip",
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for name in ['../../x', '/tmp/x', 'a/../../../y']:\n"
            "        z.writestr(ZipInfo(name), 'climbing')\n");
  ZenItem result;
  zip::UnzipToDirectory(result, (dir / "slip.zip").c_str(), nullptr, base.c_str(), AreaRule("a"), 1 << 20);
  EXPECT_EQ(result.GetCountOrNone(), 3);
  EXPECT_EQ(ReadFile(base + "/x"), "climbing");
  EXPECT_EQ(ReadFile(base + "/tmp/x"), "climbing");
  EXPECT_EQ(ReadFile(base + "/y"), "climbing");

  PythonZip(dir, dir / "link.zip",
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr(ZipInfo('out/evil'), 'through the link')\n");
  const refptr<GErrMsg> failure = Raised([&] {
    zip::UnzipToDirectory(result, (dir / "link.zip").c_str(), nullptr, base.c_str(), AreaRule("a"), 1 << 20);
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), "W022");
  EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), "UnzipItem");
  EXPECT_EQ(ErrorParam(failure.get(), "error"), "Couldn't create/open file");
  EXPECT_TRUE(Listing(dir / "outside").empty());
  EXPECT_EQ(Listing(parent), std::set<std::string>{"base"});
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"link.zip", "make.py", "outside", "parent", "slip.zip"}));

  // A link entry of the zip program (-y): a file with the link's text.
  std::filesystem::create_directories(dir / "tree");
  std::filesystem::create_symlink("/etc/passwd", dir / "tree/pw");
  ProgramOutput({"zip", "-q", "-y", dir / "y.zip", "pw"}, {.folder = dir / "tree"});
  zip::UnzipToDirectory(result, (dir / "y.zip").c_str(), nullptr, base.c_str(), AreaRule("a"), 1 << 20);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(base + "/pw")));
  EXPECT_EQ(ReadFile(base + "/pw"), "/etc/passwd");
}

// A 10 MB entry against a 1 MB budget, and a small archive whose entries
// all share one deflated run of zeros (over 4 GB in all): both stop at the
// budget and leave no file behind, neither the partial one nor the whole
// ones written before it.
TEST_F(ZipListsTest, TheByteBudgetStopsBombs) {
  const TempDir dir("fennor_zipl_");
  PythonZip(dir, dir / "big.zip",
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr('big.bin', bytes(10 << 20))\n");
  PythonZip(dir, dir / "bomb.zip",
            "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
            "size = 41 << 20\n"
            "data = c.compress(bytes(size)) + c.flush()\n"
            "crc = zlib.crc32(bytes(size))\n"
            "local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(data), size, 4, 0) + b'b000'\n"
            "out = local + data\n"
            "directory = b''\n"
            "for i in range(100):\n"
            "    directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(data),\n"
            "                             size, 4, 0, 0, 0, 0, 0, 0) + b'b%03d' % i\n"
            "out += directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 100, 100, len(directory), len(out), 0)\n"
            "open(sys.argv[1], 'wb').write(out)\n");
  EXPECT_LT(std::filesystem::file_size(dir / "bomb.zip"), 64u << 10);
  struct Case {
    const char* archive;
    uint64_t budget;
  };
  for (const Case& c : {Case{"big.zip", 1 << 20}, Case{"bomb.zip", 100 << 20}}) {
    const std::string base = dir / (std::string(c.archive) + ".out");
    std::filesystem::create_directory(base);
    ZenItem result;
    const refptr<GErrMsg> failure = Raised([&] {
      zip::UnzipToDirectory(result, (dir / c.archive).c_str(), nullptr, base.c_str(), AreaRule("a"), c.budget);
    });
    ASSERT_TRUE(failure) << c.archive;
    EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), "UnzipItem") << c.archive;
    EXPECT_EQ(ErrorParam(failure.get(), "error"), "Caller: the unpacked data exceed the allowed size") << c.archive;
    EXPECT_TRUE(Listing(base).empty()) << c.archive;
    EXPECT_EQ(result.GetCountOrNone(), 0) << c.archive;
  }
}

// Entries in folders of their own and beside what the folder held: a
// refused unpacking removes the files and the folders it made and keeps
// what was there before, a folder it wrote into among them.
TEST_F(ZipListsTest, AnUnpackingRefusedAtItsBudgetLeavesTheFolderAsBefore) {
  const TempDir dir("fennor_zipl_");
  PythonZip(dir, dir / "tree.zip",
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr('new/deeper/a.bin', bytes(2 << 20))\n"
            "    z.writestr('old/b.bin', bytes(2 << 20))\n"
            "    z.writestr('c.bin', bytes(2 << 20))\n");
  const std::string base = dir / "base";
  std::filesystem::create_directories(base + "/old");
  WriteFile(base + "/old/kept.txt", "kept");
  WriteFile(base + "/kept.txt", "kept");
  const auto tree = [&base] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base))
      names.insert(std::filesystem::relative(entry.path(), base).string());
    return names;
  };
  const std::set<std::string> before = tree();
  ZenItem result;
  const refptr<GErrMsg> failure = Raised([&] {
    zip::UnzipToDirectory(result, (dir / "tree.zip").c_str(), nullptr, base.c_str(), AreaRule("a"), 5 << 20);
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), "W022");
  EXPECT_EQ(ErrorParam(failure.get(), "error"), "Caller: the unpacked data exceed the allowed size");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(ReadFile(base + "/old/kept.txt"), "kept");
  // Within the budget everything is written.
  zip::UnzipToDirectory(result, (dir / "tree.zip").c_str(), nullptr, base.c_str(), AreaRule("a"), 7 << 20);
  EXPECT_EQ(result.GetCountOrNone(), 3);
  EXPECT_EQ(std::filesystem::file_size(base + "/new/deeper/a.bin"), 2u << 20);
}

}  // namespace
