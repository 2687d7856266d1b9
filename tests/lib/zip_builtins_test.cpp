// zip and unzip as pages call them: archives that Python's zipfile reads,
// names through the OEM code page, times to two seconds, the entry errors
// with their numbers, the temporary file gone, passwords, and archives
// that state more than unzip may hand out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/datetime.h"
#include "tests/lib/zip_test_data.h"
#include "tests/code_page_1252.h"
#include "tests/lib/zlib_fixture.h"
#include "tests/scoped_env.h"

namespace {

using testing_support::BinaryValue;
using testing_support::ErrorParam;
using testing_support::ProgramOutput;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ValueBytes;
using testing_support::WriteFile;

// A datetime value of a Unix time as local time.
refptr<ZenItem> LocalTime(int64_t t) {
  GDateTime time;
  time.SetUnixTime(t, false);
  refptr<ZenItem> value = new ZenItem;
  value->SetDateTime(time);
  return value;
}

// One entry of a zip call; a null item is left out.
refptr<ZenItem> Entry(const refptr<ZenItem>& filename, const refptr<ZenItem>& data, const refptr<ZenItem>& tstamp) {
  refptr<ZenItem> entry = ZenItem::List();
  if (filename) entry->ListAdd(*filename, "filename", true);
  if (data) entry->ListAdd(*data, "data", true);
  if (tstamp) entry->ListAdd(*tstamp, "tstamp", true);
  return entry;
}

refptr<ZenItem> ListOf(const std::vector<refptr<ZenItem>>& items) {
  refptr<ZenItem> list = ZenItem::List();
  for (const refptr<ZenItem>& item : items) list->ListAdd(*item, GStr(), true);
  return list;
}

// The files below a directory whose names start with prefix.
int FilesStartingWith(const std::string& directory, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  return count;
}

class ZipBuiltinsTest : public testing_support::ZlibFuncTest {
 protected:
  ZipBuiltinsTest() : tmpdir_("TMPDIR", temp_.path()) {}

  TempDir temp_{"fennor_zipb_"};
  testing_support::ScopedEnv tmpdir_;
};

// The cases whose texts are Windows-1252: CTest runs them with
// FENNOR_ACP=1252.
class ZipBuiltinsCp1252Test : public testing_support::CodePage1252<ZipBuiltinsTest> {};

TEST_F(ZipBuiltinsCp1252Test, UnzipOfZipKeepsNamesBytesAndTimes) {
  const std::string random = testing_support::RandomBytes(70000, 5);
  const std::string text = testing_support::RepeatedText(50000);
  const int64_t summer = 1721044801;  // odd: ZIP times have two seconds
  const int64_t winter = 1705320000;
  const refptr<ZenItem> list =
      ListOf({Entry(ZenItem::String("a.txt"), ZenItem::String(text.c_str()), LocalTime(summer)),
              Entry(ZenItem::String("dir\\b.bin"), BinaryValue(random), LocalTime(winter)),
              Entry(ZenItem::String("\xDC" "bersicht.txt"), ZenItem::String("umlaut"), LocalTime(winter)),
              Entry(ZenItem::String("empty.txt"), BinaryValue(""), nullptr)});
  // An entry without a time takes the time of packing: between these two.
  GDateTime before;
  before.SetNow(false);
  const std::string archive = ValueBytes(*Call("zip", {list}));
  GDateTime after;
  after.SetNow(false);
  ASSERT_GT(archive.size(), 100u);
  EXPECT_NE(archive.find("\x9A" "bersicht.txt"), std::string::npos) << "the name in the OEM code page";
  EXPECT_EQ(FilesStartingWith(temp_.path(), "zip"), 0) << "the temporary archive is gone";

  // Python's zipfile reads the names (as code page 437, where 0x9A is also
  // U-umlaut) and the bytes.
  const TempDir dir("fennor_zipb_");
  WriteFile(dir / "a.zip", archive);
  const std::string listing = testing_support::PythonOutput(
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    print(i.filename.encode('utf-8').hex(), len(z.read(i)), hashlib.md5(z.read(i)).hexdigest())\n",
      dir / "a.zip");
  EXPECT_NE(listing.find(std::string("c39c") + "6265727369636874" + "2e747874 6"), std::string::npos) << listing;
  EXPECT_NE(listing.find("6469722f622e62696e 70000"), std::string::npos) << "dir/b.bin\n" << listing;

  const refptr<ZenItem> back = Call("unzip", {BinaryValue(archive)});
  ASSERT_EQ(back->GetCountOrNone(), 4);
  struct Expected {
    const char* name;
    std::string data;
    int64_t time;
  };
  const Expected expected[] = {{"a.txt", text, summer},
                               {"dir/b.bin", random, winter},
                               {"\xDC" "bersicht.txt", "umlaut", winter},
                               {"empty.txt", "", 0}};
  for (int i = 0; i < 4; ++i) {
    const refptr<ZenItem> item = back->GetListItem(i);
    EXPECT_EQ(std::string(item->GetNamedItem("filename")->GetCStr().c_str()), expected[i].name);
    EXPECT_EQ(item->GetNamedItem("data")->Type(), ZEN_BINARY);
    EXPECT_EQ(ValueBytes(*item->GetNamedItem("data")), expected[i].data) << i;
    const GDateTime* time = item->GetNamedItem("tstamp")->GetDateTimePtr();
    ASSERT_NE(time, nullptr);
    // ZIP times have two seconds.
    if (expected[i].time != 0) {
      EXPECT_LE(std::abs(time->ToUnixTime(true) - expected[i].time), 1) << i;
    } else {
      EXPECT_GE(time->ToUnixTime(true), before.ToUnixTime(true) - 2) << i;
      EXPECT_LE(time->ToUnixTime(true), after.ToUnixTime(true) + 2) << i;
    }
  }
}

TEST_F(ZipBuiltinsTest, AnEmptyListIsTheEndRecordAlone) {
  const std::string archive = ValueBytes(*Call("zip", {ZenItem::List()}));
  EXPECT_EQ(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const refptr<ZenItem> back = Call("unzip", {BinaryValue(archive)});
  EXPECT_EQ(back->Type(), ZEN_LIST);
  EXPECT_EQ(back->GetCountOrNone(), 0);
}

TEST_F(ZipBuiltinsTest, BadEntriesFailWithTheirNumberAndLeaveNoFile) {
  const refptr<ZenItem> good = Entry(ZenItem::String("ok.txt"), ZenItem::String("x"), nullptr);
  struct Case {
    refptr<ZenItem> bad;
    const char* name;
  };
  const Case cases[] = {
      {ZenItem::String("not a list"), "[sublist]"},
      {Entry(nullptr, ZenItem::String("x"), nullptr), "filename"},
      {Entry(ZenItem::Number(7), ZenItem::String("x"), nullptr), "filename"},
      {Entry(ZenItem::String("no-data.txt"), nullptr, nullptr), "data"},
      {Entry(ZenItem::String("n.txt"), ZenItem::Number(1), nullptr), "data"},
      {Entry(ZenItem::String("t.txt"), ZenItem::String("x"), ZenItem::String("2024-01-01")), "tstamp"},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> failure = Failure("zip", {ListOf({good, good, c.bad})});
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->GetCode(), "S044") << c.name;
    EXPECT_EQ(ErrorParam(failure.get(), "number"), "3") << c.name;
    EXPECT_EQ(ErrorParam(failure.get(), "name"), c.name);
    EXPECT_EQ(FilesStartingWith(temp_.path(), "zip"), 0) << c.name;
  }
}

// No ZIP64: zip refuses the 65,536th entry with the writer's text and
// leaves no archive behind; unzip counts the entries of an archive whose
// end record let the count wrap by its directory.
TEST_F(ZipBuiltinsTest, EntriesPastTheSixteenBitCount) {
  refptr<ZenItem> many = ZenItem::List();
  for (int i = 0; i < 65536; ++i) {
    const std::string name = "f" + std::to_string(i) + ".zip";
    many->ListAdd(*Entry(ZenItem::String(name.c_str()), BinaryValue(""), nullptr), GStr(), true);
  }
  const refptr<GErrMsg> failure = Failure("zip", {many});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->GetCode(), "W022");
  EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), "ZipAdd");
  EXPECT_EQ(ErrorParam(failure.get(), "errcode"), "655360");
  EXPECT_EQ(ErrorParam(failure.get(), "error"), "Caller: an archive without ZIP64 holds at most 65535 entries");
  EXPECT_EQ(FilesStartingWith(temp_.path(), "zip"), 0);

  const refptr<ZenItem> back = Call("unzip", {BinaryValue(testing_support::StoredArchive(70000, 70000))});
  ASSERT_EQ(back->GetCountOrNone(), 70000);
  const refptr<ZenItem> last = back->GetListItem(69999);
  EXPECT_EQ(std::string(last->GetNamedItem("filename")->GetCStr().c_str()), "e69999.txt");
  EXPECT_EQ(ValueBytes(*last->GetNamedItem("data")), "69999");
}

// A wrong password passes the check byte of the encryption header one time
// in 256 and then fails in the data: thousands of wrong passwords make sure
// some do, and every one is told as a wrong password.
TEST_F(ZipBuiltinsTest, AWrongOrMissingPasswordIsCorrectPasswordRequired) {
  const refptr<ZenItem> list = ListOf({Entry(ZenItem::String("secret.txt"), ZenItem::String("hidden"), nullptr)});
  const std::string archive = ValueBytes(*Call("zip", {list, ZenItem::String("pw")}));
  EXPECT_EQ(ValueBytes(*Call("unzip", {BinaryValue(archive), ZenItem::String("pw")})->GetListItem(0)->GetNamedItem("data")),
            "hidden");
  std::vector<std::vector<refptr<ZenItem>>> calls = {{BinaryValue(archive), ZenItem::String("")},
                                                     {BinaryValue(archive)}};
  for (int i = 0; i < 3000; ++i) {
    calls.push_back({BinaryValue(archive), ZenItem::String(("wrong" + std::to_string(i)).c_str())});
  }
  for (const std::vector<refptr<ZenItem>>& arguments : calls) {
    const refptr<GErrMsg> failure = Failure("unzip", arguments);
    ASSERT_TRUE(failure);
    const std::string password = arguments.size() > 1 ? arguments[1]->GetCStr().c_str() : "(none)";
    ASSERT_EQ(ErrorParam(failure.get(), "error"), "Correct password required") << password;
    EXPECT_EQ(failure->GetCode(), "W022");
    EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), "UnzipItem");
    EXPECT_EQ(ErrorParam(failure.get(), "errcode"), "4096");
  }
  // An empty password makes an archive without encryption.
  const std::string open = ValueBytes(*Call("zip", {list, ZenItem::String("")}));
  EXPECT_EQ(ValueBytes(*Call("unzip", {BinaryValue(open)})->GetListItem(0)->GetNamedItem("data")), "hidden");
}

// The zip program's archive with directories: only the files come back.
TEST_F(ZipBuiltinsTest, DirectoryEntriesAreLeftOut) {
  const TempDir dir("fennor_zipb_");
  std::filesystem::create_directories(dir / "tree/one/two");
  WriteFile(dir / "tree/one/two/deep.txt", "deep");
  ProgramOutput({"zip", "-q", "-r", dir / "d.zip", "one"}, {.folder = dir / "tree"});
  const refptr<ZenItem> back = Call("unzip", {BinaryValue(ReadFile(dir / "d.zip"))});
  ASSERT_EQ(back->GetCountOrNone(), 1);
  EXPECT_EQ(std::string(back->GetListItem(0)->GetNamedItem("filename")->GetCStr().c_str()), "one/two/deep.txt");
}

TEST_F(ZipBuiltinsTest, BrokenAndOversizedArchivesFail) {
  const TempDir dir("fennor_zipb_");
  // An entry whose stated size is above its data.
  WriteFile(dir / "make.py",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr('short.txt', 'x' * 1000, zipfile.ZIP_DEFLATED)\n");
  ProgramOutput({"/usr/bin/python3", dir / "make.py", dir / "s.zip"});
  std::string short_entry = ReadFile(dir / "s.zip");
  ASSERT_FALSE(short_entry.empty());
  const size_t central = short_entry.find(std::string("PK\x01\x02", 4));
  for (const size_t at : {size_t{22}, central + 24}) short_entry.replace(at, 4, std::string("\x88\x13\0\0", 4));
  // Two entries of 4 GB each stated, over one small local entry.
  std::string oversized = "PK\x03\x04";
  const auto put = [](std::string* bytes, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  for (const uint32_t v : {20u, 8u, 8u, 0u, 0u, 0u, 0u}) put(&oversized, v, v == 20 || v == 8 ? 2 : 4);
  put(&oversized, 1, 2), put(&oversized, 0, 2);
  oversized += "a";
  oversized += std::string("\x03\x00", 2);
  const uint32_t directory = static_cast<uint32_t>(oversized.size());
  for (int i = 0; i < 2; ++i) {
    oversized += "PK\x01\x02";
    put(&oversized, 20, 2), put(&oversized, 20, 2), put(&oversized, 8, 2), put(&oversized, 8, 2);
    put(&oversized, 0, 4), put(&oversized, 0, 4), put(&oversized, 2, 4), put(&oversized, 0xFFFFFFFFu, 4);
    put(&oversized, 1, 2), put(&oversized, 0, 2), put(&oversized, 0, 2), put(&oversized, 0, 2), put(&oversized, 0, 2);
    put(&oversized, 0, 4), put(&oversized, 0, 4);
    oversized += "a";
  }
  const uint32_t size = static_cast<uint32_t>(oversized.size()) - directory;
  oversized += "PK\x05\x06";
  put(&oversized, 0, 4), put(&oversized, 2, 2), put(&oversized, 2, 2), put(&oversized, size, 4);
  put(&oversized, directory, 4), put(&oversized, 0, 2);
  struct Case {
    const char* what;
    std::string archive;
    const char* zlibfunc;
    const char* errcode;
    const char* error;
  };
  const Case cases[] = {
      {"not a zip", "plain bytes", "OpenZip", "1", "Couldn't create/open file"},
      {"short entry", short_entry, "UnzipItem", "-105", "CRC error in zipfile"},
      {"oversized", oversized, "UnzipItem", "768", "Data length exceeds the limit of 268435456 bytes"},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> failure = Failure("unzip", {BinaryValue(c.archive)});
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->GetCode(), "W022") << c.what;
    EXPECT_EQ(ErrorParam(failure.get(), "zlibfunc"), c.zlibfunc) << c.what;
    EXPECT_EQ(ErrorParam(failure.get(), "errcode"), c.errcode) << c.what;
    EXPECT_EQ(ErrorParam(failure.get(), "error"), c.error) << c.what;
  }
}

}  // namespace
