// The ZIP reader on archives made by independent writers (the zip program
// and Python's zipfile) and by our own writer: names, contents, attributes,
// times, passwords, names that try to leave their directory, and archives
// that are broken or lie about their sizes.
#include "common/lib/zip/zipreader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/zip/zipwriter.h"
#include "platform/files.h"
#include "tests/command_output.h"
#include "tests/lib/zip_test_data.h"
#include "tests/scoped_clock.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ProgramOutput;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr uint64_t kFileTimeEpoch = 11644473600ULL;

int64_t UnixOf(uint64_t file_time) { return static_cast<int64_t>(file_time / 10000000ULL - kFileTimeEpoch); }

// The result of reading one entry whole into memory: the code and the bytes.
struct MemoryRead {
  uint32_t code = 0;
  std::string bytes;
};

MemoryRead ReadEntry(zip::HZIP handle, int index) {
  zip::ZipEntry entry;
  MemoryRead read;
  read.code = zip::GetZipItem(handle, index, &entry);
  if (read.code != zip::kZipOk) return read;
  read.bytes.assign(entry.uncompressed_size, '\0');
  read.code = zip::UnzipItemMemory(handle, index, read.bytes.data(), read.bytes.size());
  return read;
}

// Every entry of an archive by its name.
std::map<std::string, zip::ZipEntry> EntriesOf(zip::HZIP handle) {
  std::map<std::string, zip::ZipEntry> entries;
  zip::ZipEntry all;
  EXPECT_EQ(zip::GetZipItem(handle, -1, &all), zip::kZipOk);
  for (int i = 0; i < all.index; ++i) {
    zip::ZipEntry entry;
    EXPECT_EQ(zip::GetZipItem(handle, i, &entry), zip::kZipOk) << i;
    entries[entry.name] = entry;
  }
  return entries;
}

// A Python program that writes an archive with zipfile to the path given
// as its first argument; `body` uses the open ZipFile z and the module's
// names.
std::string PythonArchive(const TempDir& dir, const std::string& body) {
  const std::string program = "import sys, zipfile\nfrom zipfile import ZipInfo\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n" + body;
  WriteFile(dir / "make.py", program);
  const std::string path = dir / "made.zip";
  ProgramOutput({"/usr/bin/python3", dir / "make.py", path});
  return ReadFile(path);
}

std::string ResultText(uint32_t code) {
  char text[256];
  zip::FormatUnzipResult(code, text, sizeof text);
  return text;
}

// The zip program's archives: stored, deflated and encrypted, with a
// directory, a read-only file and a symbolic link kept as a link (-y).
TEST(ZipReader, ReadsTheZipProgramsArchives) {
  const TempDir dir("fennor_unz_");
  const std::string text = testing_support::RepeatedText(100000);
  const std::string random = testing_support::RandomBytes(3000, 3);
  std::filesystem::create_directories(dir / "tree/sub");
  WriteFile(dir / "tree/a.txt", text);
  WriteFile(dir / "tree/b.bin", random);
  WriteFile(dir / "tree/sub/c.txt", "read only");
  ::chmod((dir / "tree/sub/c.txt").c_str(), 0444);
  std::filesystem::create_symlink("a.txt", dir / "tree/link");
  ASSERT_EQ(platform::SetFileTime(dir / "tree/a.txt", 1721044800), 0u);
  struct Case {
    const char* options;
    const char* password;
  };
  for (const Case& c : {Case{"", nullptr}, Case{"-0", nullptr}, Case{"-e -P s3cret", "s3cret"}}) {
    SCOPED_TRACE(c.options);
    const std::string archive = dir / "out.zip";
    std::filesystem::remove(archive);
    std::vector<std::string> command = {"zip", "-q", "-y", "-r"};
    std::istringstream options(c.options);
    for (std::string option; options >> option;) command.push_back(option);
    command.insert(command.end(), {archive, "a.txt", "b.bin", "sub", "link"});
    ProgramOutput(command, {.folder = dir / "tree"});
    const std::string bytes = ReadFile(archive);
    ASSERT_FALSE(bytes.empty());
    for (const bool memory : {false, true}) {
      zip::HZIP handle = memory ? zip::OpenZipMemory(bytes.data(), bytes.size(), c.password)
                                : zip::OpenZip(archive, c.password);
      ASSERT_NE(handle, nullptr);
      const auto entries = EntriesOf(handle);
      ASSERT_EQ(entries.size(), 5u);
      EXPECT_EQ(entries.at("sub/").attributes & 0x10, 0x10u);
      EXPECT_EQ(entries.at("sub/c.txt").attributes, 0x21u) << "read-only and archive";
      EXPECT_EQ(entries.at("a.txt").attributes, 0x20u);
      EXPECT_EQ(UnixOf(entries.at("a.txt").write_time), 1721044800);
      EXPECT_EQ(entries.at("a.txt").uncompressed_size, text.size());
      const std::map<std::string, std::string> contents = {
          {"a.txt", text}, {"b.bin", random}, {"sub/c.txt", "read only"}, {"link", "a.txt"}};
      for (const auto& [name, content] : contents) {
        const MemoryRead read = ReadEntry(handle, entries.at(name).index);
        EXPECT_EQ(read.code, zip::kZipOk) << name;
        EXPECT_EQ(read.bytes, content) << name;
      }
      EXPECT_EQ(zip::CloseZipReader(handle), zip::kZipOk);
    }
  }
}

// Python's zipfile and our writer date entries in local time; the reader
// gives each the instant back with the offset in force at that instant.
TEST(ZipReader, EntryTimesUseTheOffsetOfTheirOwnInstant) {
  const ScopedTimeZone zone("Europe/Berlin");
  const TempDir dir("fennor_unz_");
  const std::string python = PythonArchive(dir, R"(
    z.writestr(ZipInfo('july.txt', (2024, 7, 15, 14, 0, 0)), 'summer')
    z.writestr(ZipInfo('january.txt', (2024, 1, 15, 13, 0, 0)), 'winter')
    z.writestr(ZipInfo('december.txt', (2024, 12, 15, 13, 1, 2)), 'december')
)");
  const std::string ours_path = dir / "ours.zip";
  zip::HZIP writer = zip::CreateZip(ours_path, nullptr);
  ASSERT_EQ(zip::ZipAddMemory(writer, "july.txt", "summer", 6, 1721044800), zip::kZipOk);
  ASSERT_EQ(zip::ZipAddMemory(writer, "january.txt", "winter", 6, 1705320000), zip::kZipOk);
  ASSERT_EQ(zip::ZipAddMemory(writer, "december.txt", "december", 8, 1734264062), zip::kZipOk);
  ASSERT_EQ(zip::CloseZipWriter(writer), zip::kZipOk);
  const std::string ours = ReadFile(ours_path);
  for (const std::string* bytes : {&python, &ours}) {
    zip::HZIP handle = zip::OpenZipMemory(bytes->data(), bytes->size(), nullptr);
    ASSERT_NE(handle, nullptr);
    const auto entries = EntriesOf(handle);
    EXPECT_EQ(UnixOf(entries.at("july.txt").write_time), 1721044800);
    EXPECT_EQ(UnixOf(entries.at("january.txt").write_time), 1705320000);
    EXPECT_EQ(UnixOf(entries.at("december.txt").write_time), 1734264062);
    EXPECT_EQ(entries.at("july.txt").access_time, entries.at("july.txt").write_time);
    EXPECT_EQ(entries.at("july.txt").creation_time, entries.at("july.txt").write_time);
    zip::CloseZipReader(handle);
  }
}

TEST(ZipReader, NamesThatLeaveTheirDirectoryAreCut) {
  const TempDir dir("fennor_unz_");
  const std::string bytes = PythonArchive(dir, R"(
    for name in ['C:\\x', '/etc/x', 'a/../../x', '..\\x', '\\..\\x', 'D:/../y/z', 'ok/name.txt', 'ok/name.txt',
                 'n' * 300]:
        z.writestr(ZipInfo(name), 'data')
)");
  zip::HZIP handle = zip::OpenZipMemory(bytes.data(), bytes.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  const char* expected[] = {"x", "etc/x", "x", "x", "x", "y/z", "ok/name.txt", "ok/name.txt"};
  for (int i = 0; i < 8; ++i) {
    zip::ZipEntry entry;
    ASSERT_EQ(zip::GetZipItem(handle, i, &entry), zip::kZipOk);
    EXPECT_STREQ(entry.name, expected[i]) << i;
  }
  zip::ZipEntry longest;
  ASSERT_EQ(zip::GetZipItem(handle, 8, &longest), zip::kZipOk);
  EXPECT_EQ(std::string(longest.name), std::string(259, 'n'));
  EXPECT_EQ(ReadEntry(handle, 8).bytes, "data");
  zip::CloseZipReader(handle);
}

TEST(ZipReader, AttributesFollowTheHostThatMadeTheEntry) {
  const TempDir dir("fennor_unz_");
  const std::string bytes = PythonArchive(dir, R"(
    for name, system, attributes in [('dir/', 3, (0o40755 << 16) | 0x10), ('ro.txt', 3, 0o100444 << 16),
                                     ('rw.txt', 3, 0o100644 << 16), ('dos.txt', 0, 0x23),
                                     ('dosdir/', 0, 0x10), ('ntfs.txt', 11, 0x04), ('amiga.txt', 1, 0x01)]:
        info = ZipInfo(name)
        info.create_system = system
        info.external_attr = attributes
        z.writestr(info, '')
)");
  zip::HZIP handle = zip::OpenZipMemory(bytes.data(), bytes.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  const auto entries = EntriesOf(handle);
  const std::map<std::string, uint32_t> expected = {
      {"dir/", 0x30}, {"ro.txt", 0x21}, {"rw.txt", 0x20}, {"dos.txt", 0x23},
      {"dosdir/", 0x10}, {"ntfs.txt", 0x04}, {"amiga.txt", 0x21}};
  for (const auto& [name, attributes] : expected) EXPECT_EQ(entries.at(name).attributes, attributes) << name;
  zip::CloseZipReader(handle);
}

// Our writer (time check byte, sizes after the data) and the zip program
// (CRC check byte) encrypt; a wrong or missing password shows at the first
// read as 4096.
TEST(ZipReader, AWrongPasswordFailsAtTheFirstRead) {
  const TempDir dir("fennor_unz_");
  const std::string ours_path = dir / "ours.zip";
  const std::string data = testing_support::RepeatedText(5000);
  zip::HZIP writer = zip::CreateZip(ours_path, "right");
  ASSERT_EQ(zip::ZipAddMemory(writer, "e.txt", data.data(), data.size(), 1721044800), zip::kZipOk);
  ASSERT_EQ(zip::CloseZipWriter(writer), zip::kZipOk);
  WriteFile(dir / "e.txt", data);
  ProgramOutput({"zip", "-q", "-e", "-P", "right", "program.zip", "e.txt"}, {.folder = dir.path()});
  for (const char* archive : {"ours.zip", "program.zip"}) {
    const std::string bytes = ReadFile(dir / archive);
    ASSERT_FALSE(bytes.empty()) << archive;
    struct Case {
      const char* password;
      uint32_t code;
    };
    for (const Case& c : {Case{"wrong", zip::kUnzipPassword}, Case{nullptr, zip::kUnzipPassword},
                          Case{"", zip::kUnzipPassword}, Case{"right", zip::kZipOk}}) {
      zip::HZIP handle = zip::OpenZipMemory(bytes.data(), bytes.size(), c.password);
      ASSERT_NE(handle, nullptr);
      zip::ZipEntry entry;
      ASSERT_EQ(zip::GetZipItem(handle, 0, &entry), zip::kZipOk) << "listing needs no password";
      const MemoryRead read = ReadEntry(handle, 0);
      EXPECT_EQ(read.code, c.code) << archive << " " << (c.password ? c.password : "(none)");
      if (c.code == zip::kZipOk) {
        EXPECT_EQ(read.bytes, data);
      }
      zip::CloseZipReader(handle);
    }
  }
  EXPECT_EQ(ResultText(zip::kUnzipPassword), "Correct password required");
}

TEST(ZipReader, MemoryPiecesContinueWhereTheyStopped) {
  const TempDir dir("fennor_unz_");
  const std::string data = testing_support::RandomBytes(1500, 11);
  const std::string path = dir / "pieces.zip";
  zip::HZIP writer = zip::CreateZip(path, nullptr);
  ASSERT_EQ(zip::ZipAddMemory(writer, "p.bin", data.data(), data.size(), 1721044800), zip::kZipOk);
  ASSERT_EQ(zip::CloseZipWriter(writer), zip::kZipOk);
  zip::HZIP handle = zip::OpenZip(path, nullptr);
  ASSERT_NE(handle, nullptr);
  std::string first(1024, '\0');
  std::string second(1024, '\0');
  EXPECT_EQ(zip::UnzipItemMemory(handle, 0, first.data(), first.size()), zip::kZipMore);
  EXPECT_EQ(zip::UnzipItemMemory(handle, 0, second.data(), second.size()), zip::kZipOk);
  EXPECT_EQ(first + second.substr(0, data.size() - 1024), data);
  EXPECT_EQ(ResultText(zip::kZipMore), "Still more data to unzip");
  zip::CloseZipReader(handle);
}

// Patches a little-endian field of an archive.
void PutLittleEndian(std::string* bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(ZipReader, BrokenArchivesFailWhereTheyAreBroken) {
  const TempDir dir("fennor_unz_");
  const std::string good = PythonArchive(dir, R"(
    z.writestr('first.txt', 'first ' * 100, zipfile.ZIP_DEFLATED)
    z.writestr('last.txt', 'last entry ' * 400, zipfile.ZIP_DEFLATED)
)");
  ASSERT_GT(good.size(), 100u);
  const size_t end_record = good.size() - 22;
  const size_t last_local = good.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(last_local, std::string::npos);
  std::string corrupt_data = good;
  for (size_t i = last_local + 30 + 8 + 5; i < last_local + 30 + 8 + 25; ++i) corrupt_data[i] ^= 0x55;
  // A directory offset that is off counts as bytes before the archive, so
  // the local headers are looked for in the wrong place.
  std::string bad_directory_offset = good;
  PutLittleEndian(&bad_directory_offset, end_record + 16, 7, 4);
  std::string bad_directory_record = good;
  bad_directory_record[good.find(std::string("PK\x01\x02", 4)) + 2] = 'X';
  std::string bad_local_header = good;
  bad_local_header[last_local + 1] = 'X';

  // Not a ZIP, and a directory that cannot be found: 512 at the open.
  for (const std::string& bytes : {std::string("not a zip archive at all"), std::string(),
                                   bad_directory_record, good.substr(0, good.size() - 10)}) {
    EXPECT_EQ(zip::OpenZipMemory(bytes.data(), bytes.size(), nullptr), nullptr);
    EXPECT_EQ(ResultText(zip::kZipRecent), "Couldn't create/open file");
  }
  EXPECT_EQ(zip::OpenZip(dir / "missing.zip", nullptr), nullptr);

  // Corrupt data in the last entry: it lists, and its reading fails.
  zip::HZIP handle = zip::OpenZipMemory(corrupt_data.data(), corrupt_data.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(EntriesOf(handle).size(), 2u);
  EXPECT_EQ(ReadEntry(handle, 0).code, zip::kZipOk);
  const uint32_t last = ReadEntry(handle, 1).code;
  EXPECT_TRUE(last == zip::kUnzipCrc || last == zip::kZipFlateError) << last;
  zip::SetUnzipBaseDir(handle, dir.path());
  EXPECT_EQ(zip::UnzipItem(handle, 1, "last.txt"), last);
  EXPECT_EQ(zip::UnzipItem(handle, 0, "/tmp/first.txt"), zip::kZipNoFile) << "outside the base directory";
  EXPECT_EQ(zip::UnzipItem(handle, 0, dir / "first.txt"), zip::kZipOk) << "inside the base directory";
  EXPECT_EQ(ReadFile(dir / "first.txt"), [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "first ";
    return s;
  }());
  zip::CloseZipReader(handle);

  // A local header that does not match the directory: 1792.
  zip::ZipEntry entry;
  handle = zip::OpenZipMemory(bad_directory_offset.data(), bad_directory_offset.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(zip::GetZipItem(handle, 0, &entry), zip::kZipCorrupt);
  zip::CloseZipReader(handle);
  handle = zip::OpenZipMemory(bad_local_header.data(), bad_local_header.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(zip::GetZipItem(handle, 0, &entry), zip::kZipOk);
  EXPECT_EQ(zip::GetZipItem(handle, 1, &entry), zip::kZipCorrupt);
  EXPECT_EQ(zip::GetZipItem(handle, 2, &entry), zip::kZipArgs);
  EXPECT_EQ(zip::GetZipItem(handle, -2, &entry), zip::kZipArgs);
  zip::CloseZipReader(handle);
  EXPECT_EQ(zip::GetZipItem(nullptr, 0, &entry), zip::kZipArgs);
}

// An entry whose data end before the size it states: the caller's buffer
// keeps what it held past the data, and the result is the CRC error.
TEST(ZipReader, AnEntryShorterThanItsStatedSizeIsACrcError) {
  const TempDir dir("fennor_unz_");
  std::string bytes = PythonArchive(dir, R"(
    z.writestr('short.txt', 'x' * 1000, zipfile.ZIP_DEFLATED)
)");
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  PutLittleEndian(&bytes, 22, 5000, 4);
  PutLittleEndian(&bytes, central + 24, 5000, 4);
  zip::HZIP handle = zip::OpenZipMemory(bytes.data(), bytes.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  const MemoryRead read = ReadEntry(handle, 0);
  EXPECT_EQ(read.code, zip::kUnzipCrc);
  EXPECT_EQ(read.bytes, std::string(1000, 'x') + std::string(4000, '\0'));
  EXPECT_EQ(ResultText(zip::kUnzipCrc), "CRC error in zipfile");
  zip::CloseZipReader(handle);
}

// 65,535 directory records of 4 GB entries over one local header: listing
// reads records only.
TEST(ZipReader, AHugeDeclaredArchiveListsWithoutAllocating) {
  std::string bytes = "PK\x03\x04";
  const auto put = [&bytes](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(20, 2), put(8, 2), put(8, 2), put(0, 4), put(0, 4), put(0, 4), put(0, 4), put(6, 2), put(0, 2);
  bytes += "e00000";
  bytes += std::string("\x03\x00", 2);  // an empty final block
  const uint32_t directory = static_cast<uint32_t>(bytes.size());
  for (uint32_t i = 0; i < 65535; ++i) {
    bytes += "PK\x01\x02";
    put(20, 2), put(20, 2), put(8, 2), put(8, 2), put(0, 4), put(0, 4), put(0xFFFFFFFF, 4), put(0xFFFFFFFF, 4);
    put(6, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 4), put(0, 4);
    char name[8];
    std::snprintf(name, sizeof name, "e%05u", i);
    bytes += name;
  }
  const uint32_t directory_size = static_cast<uint32_t>(bytes.size()) - directory;
  bytes += "PK\x05\x06";
  put(0, 4), put(65535, 2), put(65535, 2), put(directory_size, 4), put(directory, 4), put(0, 2);
  zip::HZIP handle = zip::OpenZipMemory(bytes.data(), bytes.size(), nullptr);
  ASSERT_NE(handle, nullptr);
  zip::ZipEntry entry;
  ASSERT_EQ(zip::GetZipItem(handle, -1, &entry), zip::kZipOk);
  EXPECT_EQ(entry.index, 65535);
  for (int i = 0; i < 65535; ++i) {
    ASSERT_EQ(zip::GetZipItem(handle, i, &entry), zip::kZipOk) << i;
    ASSERT_EQ(entry.uncompressed_size, 0xFFFFFFFFu);
  }
  zip::CloseZipReader(handle);
}

// The end record counts entries in 16 bits: past 65,535 the directory's
// records decide (Python writes a ZIP64 end record, a writer without it
// lets the count wrap), and a count that disagrees with the records in its
// 16 bits as well is a broken archive.
TEST(ZipReader, TheDirectoryDecidesHowManyEntriesThereAre) {
  const TempDir dir("fennor_unz_");
  const std::string python = PythonArchive(dir, R"(
    for i in range(70000):
        z.writestr('e%d.txt' % i, str(i))
)");
  struct Case {
    const char* title;
    std::string archive;
    int entries;  // -1: the open fails
  } const cases[] = {
      {"ZIP64 end record", python, 70000},
      {"count wrapped to 4464", testing_support::StoredArchive(70000, 70000), 70000},
      {"65,536 entries, count wrapped to 0", testing_support::StoredArchive(65536, 65536), 65536},
      {"count off by one", testing_support::StoredArchive(70000, 70001), -1},
      {"count short of the records", testing_support::StoredArchive(5, 3), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    zip::HZIP handle = zip::OpenZipMemory(c.archive.data(), c.archive.size(), nullptr);
    if (c.entries < 0) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(ResultText(zip::kZipRecent), "Couldn't create/open file");
      continue;
    }
    ASSERT_NE(handle, nullptr);
    zip::ZipEntry all;
    ASSERT_EQ(zip::GetZipItem(handle, -1, &all), zip::kZipOk);
    EXPECT_EQ(all.index, c.entries);
    // Entries on both sides of the wrap, out of order.
    for (const int index : {c.entries - 1, 4464, 0, 65535, 4463}) {
      zip::ZipEntry entry;
      ASSERT_EQ(zip::GetZipItem(handle, index, &entry), zip::kZipOk) << index;
      EXPECT_EQ(std::string(entry.name), "e" + std::to_string(index) + ".txt");
      EXPECT_EQ(ReadEntry(handle, index).bytes, std::to_string(index));
    }
    zip::ZipEntry beyond;
    EXPECT_EQ(zip::GetZipItem(handle, c.entries, &beyond), zip::kZipArgs);
    zip::CloseZipReader(handle);
  }
}

// The end record may lie up to 65,557 bytes before the end: a comment of up
// to 65,535 bytes follows it. The record is found whatever the comment's
// length, from memory and from a file.
TEST(ZipReader, TheEndRecordIsFoundBeforeACommentOfAnyLength) {
  const TempDir dir("fennor_unz_");
  for (const int length : {0, 1, 65513, 65514, 65535}) {
    SCOPED_TRACE(length);
    const std::string bytes = PythonArchive(dir, R"(
    z.writestr('inside.txt', 'the entry ' * 50, zipfile.ZIP_DEFLATED)
    z.comment = bytes((i * 7 + 1) % 256 for i in range()" + std::to_string(length) + R"())
)");
    ASSERT_GT(bytes.size(), static_cast<size_t>(length));
    const std::string path = dir / "commented.zip";
    WriteFile(path, bytes);
    for (const bool memory : {true, false}) {
      zip::HZIP handle = memory ? zip::OpenZipMemory(bytes.data(), bytes.size(), nullptr) : zip::OpenZip(path, nullptr);
      ASSERT_NE(handle, nullptr) << (memory ? "memory" : "file");
      const auto entries = EntriesOf(handle);
      ASSERT_EQ(entries.size(), 1u);
      std::string expected;
      for (int i = 0; i < 50; ++i) expected += "the entry ";
      EXPECT_EQ(ReadEntry(handle, entries.at("inside.txt").index).bytes, expected);
      zip::CloseZipReader(handle);
    }
  }
}

// The last result belongs to the thread that made it.
TEST(ZipReader, TheLastResultIsTheCallingThreadsOwn) {
  EXPECT_EQ(zip::OpenZipMemory("junk", 4, nullptr), nullptr);
  std::string other;
  std::thread([&other] {
    zip::ZipEntry entry;
    zip::GetZipItem(nullptr, 0, &entry);
    char text[256];
    zip::FormatUnzipResult(zip::kZipRecent, text, sizeof text);
    other = text;
  }).join();
  EXPECT_EQ(other, "Caller: faulty arguments");
  EXPECT_EQ(ResultText(zip::kZipRecent), "Couldn't create/open file");
}

}  // namespace
