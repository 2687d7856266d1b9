// The ZIP writer's archives as independent readers see them: Info-ZIP's
// "unzip -t" and Python's zipfile test every archive and read every entry
// back, and zlib inflates each deflated entry's raw data.
#include "common/lib/zip/zipwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/crt_rand.h"
#include "platform/files.h"
#include "tests/command_output.h"
#include "tests/lib/zip_test_data.h"
#include "tests/scoped_clock.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::RandomBytes;
using testing_support::RepeatedText;

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Reads an archive with Python: zipfile's testzip verdict, then one line per
// entry with its header fields, whether its data equals the expected file
// (argv[4 + i]) and, for an unencrypted deflated entry, whether its raw data
// inflates with zlib to the same bytes.
constexpr const char* kZipCheckScript = R"PY(
import sys, zipfile, zlib, struct
path, pwd = sys.argv[1], sys.argv[2]
expected = sys.argv[3:]
raw = open(path, 'rb').read()
z = zipfile.ZipFile(path)
if pwd:
    z.setpassword(pwd.encode())
print('testzip', z.testzip())
for i, info in enumerate(z.infolist()):
    data = z.read(info)
    want = open(expected[i], 'rb').read() if i < len(expected) else None
    inflated = '-'
    if info.compress_type == 8 and not info.flag_bits & 1:
        name_len, extra_len = struct.unpack('<HH', raw[info.header_offset + 26:info.header_offset + 30])
        start = info.header_offset + 30 + name_len + extra_len
        d = zlib.decompressobj(-15)
        out = d.decompress(raw[start:start + info.compress_size]) + d.flush()
        inflated = 'yes' if out == want and d.eof and not d.unused_data else 'no'
    print('entry', info.filename, info.flag_bits, info.compress_type, info.compress_size, info.file_size,
          info.external_attr, info.create_version, info.extract_version, 'same' if data == want else 'differs',
          inflated, '%04d-%02d-%02d %02d:%02d:%02d' % info.date_time)
)PY";

// Python's reading of an archive; expected holds the files whose bytes each
// entry must give back, in order.
std::string PythonReading(const TempDir& dir, const std::string& archive, const std::string& password,
                          const std::vector<std::string>& expected) {
  const std::string script = dir / "check.py";
  WriteFile(script, kZipCheckScript);
  std::vector<std::string> command = {"/usr/bin/python3", script, archive, password};
  command.insert(command.end(), expected.begin(), expected.end());
  return testing_support::ProgramOutput(command, {.errors_in_output = true});
}

// Whether "unzip -t" accepts the archive.
bool UnzipAccepts(const std::string& archive, const std::string& password) {
  std::vector<std::string> command = {"unzip", "-t", "-q"};
  if (!password.empty()) command.insert(command.end(), {"-P", password});
  command.push_back(archive);
  return testing_support::ProgramSucceeds(command);
}

struct ZipEntryCase {
  std::string name;
  std::string bytes;
  bool from_file;
};

// 2024-03-05 12:34:56 UTC, an instant in the past with an even second.
constexpr int64_t kZipTestTime = 1709642096;

struct ArchiveCase {
  const char* title;
  std::vector<ZipEntryCase> entries;
};

std::vector<ArchiveCase> ArchiveCases() {
  return {
      {"no entries", {}},
      {"empty entry", {{"empty.txt", "", false}}},
      {"mixed",
       {{"random.bin", RandomBytes(1 << 20, 7), true},
        {"text.txt", RepeatedText(200000), false},
        {"one", "x", false},
        {"dir\\sub\\name.txt", RepeatedText(5000), true}}},
  };
}

// Writes the archive of a case with the password; the expected files of its
// entries go to expected.
std::string WriteArchive(const TempDir& dir, const ArchiveCase& c, const std::string& password,
                         std::vector<std::string>* expected) {
  const std::string archive = dir / "out.zip";
  zip::HZIP zip = zip::CreateZip(archive, password.c_str());
  EXPECT_NE(zip, nullptr);
  for (size_t i = 0; i < c.entries.size(); ++i) {
    const ZipEntryCase& e = c.entries[i];
    const std::string file = dir / ("expected" + std::to_string(i));
    WriteFile(file, e.bytes);
    expected->push_back(file);
    const uint32_t result = e.from_file ? zip::ZipAdd(zip, e.name, file, kZipTestTime)
                                        : zip::ZipAddMemory(zip, e.name, e.bytes.data(), e.bytes.size(), kZipTestTime);
    EXPECT_EQ(result, zip::kZipOk) << e.name;
  }
  EXPECT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
  return archive;
}

TEST(ZipWriter, ArchivesPassUnzipAndPythonWithAndWithoutPassword) {
  for (const std::string password : {"", "s3cret pass"}) {
    for (const ArchiveCase& c : ArchiveCases()) {
      SCOPED_TRACE(std::string(c.title) + " password '" + password + "'");
      const TempDir dir("fennor_zipw_");
      std::vector<std::string> expected;
      const std::string archive = WriteArchive(dir, c, password, &expected);
      const std::string reading = PythonReading(dir, archive, password, expected);
      EXPECT_NE(reading.find("testzip None\n"), std::string::npos) << reading;
      const bool encrypted = !password.empty();
      for (const ZipEntryCase& e : c.entries) {
        std::string name = e.name;
        for (char& ch : name)
          if (ch == '\\') ch = '/';
        // Flags 9 (encrypted, sizes in a descriptor) or 0; the data comes back;
        // unencrypted deflated data inflates raw.
        const std::string line = "entry " + name + " " + (encrypted ? "9" : "0") + " 8 ";
        const size_t at = reading.find(line);
        ASSERT_NE(at, std::string::npos) << reading;
        const std::string rest = reading.substr(at, reading.find('\n', at) - at);
        EXPECT_NE(rest.find(encrypted ? " same - " : " same yes "), std::string::npos) << rest;
      }
      if (c.entries.empty()) {
        EXPECT_EQ(ReadFile(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
      } else {
        EXPECT_TRUE(UnzipAccepts(archive, password));
        // The wrong password is refused.
        if (encrypted) {
          EXPECT_FALSE(UnzipAccepts(archive, "wrong"));
        }
      }
      if (!encrypted && c.entries.size() == 1 && c.entries[0].bytes.empty()) {
        // The empty entry's data is the two bytes of an empty final block.
        EXPECT_EQ(ReadFile(archive).substr(30 + c.entries[0].name.size(), 2), std::string("\x03\x00", 2));
      }
    }
  }
}

// The encrypted entry's data descriptor follows its data: "PK\7\8", CRC,
// compressed size with the 12-byte header, size.
TEST(ZipWriter, EncryptedEntryEndsWithDescriptorAndHeaderChecksTheTime) {
  const TempDir dir("fennor_zipw_");
  const std::string archive = dir / "enc.zip";
  const std::string data = "stored data";
  zip::HZIP zip = zip::CreateZip(archive, "pw");
  ASSERT_EQ(zip::ZipAddMemory(zip, "a.zip", data.data(), data.size(), kZipTestTime), zip::kZipOk);
  ASSERT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
  const std::string bytes = ReadFile(archive);
  const size_t descriptor = 30 + 5 + 12 + data.size();
  ASSERT_GT(bytes.size(), descriptor + 16);
  EXPECT_EQ(bytes.substr(descriptor, 4), "PK\x07\x08");
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                 static_cast<unsigned char>(bytes[at + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
  };
  EXPECT_EQ(u32(descriptor + 8), data.size() + 12);
  EXPECT_EQ(u32(descriptor + 12), data.size());
  // Python decrypts with the key stream and checks the 12th header byte
  // against the high byte of the DOS time; a reading that works proves it.
  EXPECT_TRUE(UnzipAccepts(archive, "pw"));
}

struct HeaderCase {
  const char* name;
  bool read_only_file;
  // Expected: method, external attributes.
  int method;
  int attributes;
};

TEST(ZipWriter, HeaderFieldsByNameAndSource) {
  const HeaderCase cases[] = {
      {"photo.JPG", false, 8, 0},  {"noextension", false, 8, 0}, {"inner.Zip", false, 0, 0},
      {"backup.tgz", false, 0, 0}, {"backup.tar.gz", false, 0, 0}, {".gz", false, 0, 0},
      {"readonly.txt", true, 8, 1}, {"archive.arj", true, 0, 1}, {"old.Z", false, 0, 0},
      {"x.z", false, 0, 0},
  };
  const TempDir dir("fennor_zipw_");
  const std::string archive = dir / "headers.zip";
  const std::string content = RepeatedText(3000);
  std::vector<std::string> expected;
  zip::HZIP zip = zip::CreateZip(archive, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = dir / ("source" + std::to_string(i));
    WriteFile(file, content);
    if (cases[i].read_only_file) ::chmod(file.c_str(), 0444);
    expected.push_back(file);
    ASSERT_EQ(zip::ZipAdd(zip, cases[i].name, file, 0), zip::kZipOk) << cases[i].name;
  }
  ASSERT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
  EXPECT_TRUE(UnzipAccepts(archive, ""));
  const std::string reading = PythonReading(dir, archive, "", expected);
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Flags 0; compressed size of a stored entry = its size; made by 23, needs 20.
    const std::string stored_size = c.method == 0 ? std::to_string(content.size()) + " " : "";
    const std::string line = std::string("entry ") + c.name + " 0 " + std::to_string(c.method) + " " + stored_size;
    const size_t at = reading.find(line);
    ASSERT_NE(at, std::string::npos) << reading;
    const std::string rest = reading.substr(at, reading.find('\n', at) - at);
    EXPECT_NE(rest.find(" " + std::to_string(content.size()) + " " + std::to_string(c.attributes) + " 23 20 same "),
              std::string::npos)
        << rest;
  }
}

TEST(ZipWriter, AddingAfterAFailureAnswersPreviousError) {
  const TempDir dir("fennor_zipw_");
  // A source that fails while read: a directory opens but cannot be read.
  const std::string folder = dir / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  zip::HZIP zip = zip::CreateZip(dir / "a.zip", nullptr);
  EXPECT_EQ(zip::ZipAdd(zip, "folder.txt", folder, kZipTestTime), zip::kZipWriteFailed);
  EXPECT_EQ(zip::ZipAddMemory(zip, "b.txt", "b", 1, kZipTestTime), zip::kZipPreviousError);
  char text[64];
  zip::FormatZipResult(zip::kZipRecent, text, sizeof text);
  EXPECT_STREQ(text, "Caller: there was a previous error");
  zip::CloseZipWriter(zip);
}

TEST(ZipWriter, BadCallsAnswerTheirCodes) {
  const TempDir dir("fennor_zipw_");
  zip::HZIP zip = zip::CreateZip(dir / "a.zip", nullptr);
  zip::ZipHandleRecord reader_handle{zip::kZipHandleReader, nullptr};
  EXPECT_EQ(zip::ZipAddMemory(zip, "", "x", 1, kZipTestTime), zip::kZipArgs);
  // The name is judged before the source is looked for.
  EXPECT_EQ(zip::ZipAdd(zip, "", dir / "no such file", 0), zip::kZipArgs);
  EXPECT_EQ(zip::ZipAddMemory(nullptr, "a", "x", 1, kZipTestTime), zip::kZipArgs);
  EXPECT_EQ(zip::ZipAddMemory(&reader_handle, "a", "x", 1, kZipTestTime), zip::kZipMixedKinds);
  EXPECT_EQ(zip::CloseZipWriter(&reader_handle), zip::kZipMixedKinds);
  EXPECT_EQ(zip::ZipAdd(zip, "missing", dir / "no such file", 0), zip::kZipNoFile);
  EXPECT_EQ(zip::CreateZip(dir / "no dir/a.zip", nullptr), nullptr);
  char text[64];
  zip::FormatZipResult(zip::kZipRecent, text, sizeof text);
  EXPECT_STREQ(text, "Couldn't create/open file");
  EXPECT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
}

TEST(ZipWriter, FormatZipResultCutsToTheBufferAndGivesTheFullLength) {
  struct {
    uint32_t code;
    const char* text;
  } const rows[] = {
      {zip::kZipNoDuplicate, "Culdn't duplicate handle"},
      {zip::kZipPreviousError, "Caller: there was a previous error"},
      {zip::kZipFlateError, "Zip-bug: an internal error during flation"},
      {12345, "unknown zip result code"},
  };
  for (const auto& row : rows) {
    char buffer[10];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(zip::FormatZipResult(row.code, buffer, sizeof buffer), std::strlen(row.text));
    EXPECT_EQ(std::string(buffer), std::string(row.text, 9));
  }
}

// No ZIP64: an entry that would need it is refused before any of its bytes
// are written, and the archive stays sound.
TEST(ZipWriter, EntriesBeyondTheClassicLimitsAreRefusedUnwritten) {
  const TempDir dir("fennor_zipw_");
  const std::string archive = dir / "limits.zip";
  const std::string source = dir / "source.txt";
  WriteFile(source, "small");
  zip::HZIP zip = zip::CreateZip(archive, nullptr);
  ASSERT_EQ(zip::ZipAddMemory(zip, "first.txt", "abc", 3, kZipTestTime), zip::kZipOk);
  const std::string name259(259, 'n');
  const std::string name260(260, 'n');
  struct {
    const char* title;
    std::string name;
    std::optional<uint64_t> size;
  } const refused[] = {
      {"260-byte name", name260, std::nullopt},
      {"size of 4 GiB", "big.bin", uint64_t{1} << 32},
      {"size just short of 4 GiB", "big.bin", (uint64_t{1} << 32) - 1},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.title);
    zip::SetZipSourceSizeForTesting(r.size);
    EXPECT_EQ(zip::ZipAdd(zip, r.name, source, kZipTestTime), zip::kZipArgs);
    zip::SetZipSourceSizeForTesting(std::nullopt);
  }
  // The refusals are not sticky: the next entry is written.
  ASSERT_EQ(zip::ZipAdd(zip, name259, source, kZipTestTime), zip::kZipOk);
  ASSERT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
  // Exactly the two written entries, and readers find nothing amiss.
  const std::string reading = PythonReading(dir, archive, "", {});
  EXPECT_NE(reading.find("testzip None"), std::string::npos) << reading;
  EXPECT_EQ(std::count(reading.begin(), reading.end(), '\n'), 3) << reading;
  EXPECT_TRUE(UnzipAccepts(archive, ""));
}

// The end record counts entries in 16 bits and there is no ZIP64: the
// 65,536th entry is refused with a text that says why, and the archive of
// the first 65,535 stays sound for Info-ZIP and Python.
TEST(ZipWriter, The65536thEntryIsRefused) {
  const TempDir dir("fennor_zipw_");
  const std::string archive = dir / "many.zip";
  zip::HZIP zip = zip::CreateZip(archive, nullptr);
  for (int i = 0; i < 65535; ++i) {
    const std::string name = "e" + std::to_string(i) + ".zip";
    ASSERT_EQ(zip::ZipAddMemory(zip, name, "", 0, kZipTestTime), zip::kZipOk) << i;
  }
  EXPECT_EQ(zip::ZipAddMemory(zip, "one.txt", "x", 1, kZipTestTime), zip::kZipTooManyEntries);
  char text[128];
  zip::FormatZipResult(zip::kZipRecent, text, sizeof text);
  EXPECT_STREQ(text, "Caller: an archive without ZIP64 holds at most 65535 entries");
  ASSERT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
  WriteFile(dir / "count.py", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                              "print(len(z.infolist()), z.testzip(), z.infolist()[-1].filename)\n");
  EXPECT_EQ(testing_support::ProgramOutput({"/usr/bin/python3", dir / "count.py", archive}), "65535 None e65534.zip\n");
  EXPECT_TRUE(UnzipAccepts(archive, ""));
}

// The encryption header's 11 random bytes come from the OS generator: two
// archives made at once with one password differ, and the thread's C
// generator is neither seeded nor drawn from.
TEST(ZipWriter, EncryptionHeadersAreUnpredictableAndLeaveTheCGeneratorAlone) {
  const TempDir dir("fennor_zipw_");
  const auto make = [&](const std::string& name) {
    zip::HZIP zip = zip::CreateZip(dir / name, "same password");
    EXPECT_EQ(zip::ZipAddMemory(zip, "a.txt", "same", 4, kZipTestTime), zip::kZipOk);
    EXPECT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
    return ReadFile(dir / name);
  };
  platform::CrtSrand(4242);
  std::vector<int> plain;
  for (int i = 0; i < 8; ++i) plain.push_back(platform::CrtRand());
  platform::CrtSrand(4242);
  std::vector<int> with_archives;
  with_archives.push_back(platform::CrtRand());
  const std::string first = make("one.zip");
  for (int i = 1; i < 4; ++i) with_archives.push_back(platform::CrtRand());
  const std::string second = make("two.zip");
  for (int i = 4; i < 8; ++i) with_archives.push_back(platform::CrtRand());
  EXPECT_EQ(with_archives, plain);
  // The 12 bytes after the 35-byte local header hold the encryption header.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(35, 11), second.substr(35, 11));
  EXPECT_EQ(first.substr(0, 35), second.substr(0, 35));
}

// Entry times are local wall-clock times with the offset in force at the
// file's own instant, not at the clock's: in a zone with summer time, a July
// file archived under a January clock keeps its July time.
TEST(ZipWriter, EntryTimesUseTheOffsetOfTheirOwnInstant) {
  const ScopedTimeZone zone("Europe/Berlin");
  const ScopedNow january(int64_t{1705320000} * 1000);  // 2024-01-15 12:00 UTC
  struct {
    const char* name;
    int64_t mtime;
    const char* local;  // as Python's zipfile gives it
    const char* listed;  // as "unzip -l" lists it
  } const cases[] = {
      {"july.txt", 1721044800, "2024-07-15 14:00:00", "2024-07-15 14:00"},      // 12:00 UTC, summer time
      {"january.txt", 1705320000, "2024-01-15 13:00:00", "2024-01-15 13:00"},   // 12:00 UTC, winter time
      {"december.txt", 1734264062, "2024-12-15 13:01:02", "2024-12-15 13:01"},  // 12:01:02 UTC
  };
  const TempDir dir("fennor_zipw_");
  const std::string archive = dir / "times.zip";
  zip::HZIP zip = zip::CreateZip(archive, nullptr);
  for (const auto& c : cases) {
    const std::string file = dir / c.name;
    WriteFile(file, "dated");
    ASSERT_EQ(platform::SetFileTime(file, c.mtime), 0u);
    ASSERT_EQ(zip::ZipAdd(zip, c.name, file, 0), zip::kZipOk);
  }
  ASSERT_EQ(zip::CloseZipWriter(zip), zip::kZipOk);
  const std::string reading = PythonReading(dir, archive, "", {});
  const std::string listing = testing_support::ProgramOutput({"env", "TZ=Europe/Berlin", "unzip", "-l", archive});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = reading.find(std::string("entry ") + c.name + " ");
    ASSERT_NE(at, std::string::npos) << reading;
    EXPECT_NE(reading.substr(at, reading.find('\n', at) - at).find(c.local), std::string::npos) << reading;
    EXPECT_NE(listing.find(std::string(c.listed) + "   " + c.name), std::string::npos) << listing;
  }
}

// A source file whose length changes between its opening and its reading
// (the test seam announces another size): a shrunk source fails the entry;
// a grown one is written with its real size when the header can be rewritten,
// and refused when an encrypted stored entry has announced its size already.
TEST(ZipWriter, SourcesThatChangeSizeWhileReadNeverGiveWrongHeaders) {
  struct {
    const char* title;
    const char* name;
    const char* password;
    int64_t size_change;
    uint32_t expected;
  } const cases[] = {
      {"shrunk", "a.txt", "", 10, zip::kZipWriteFailed},
      {"shrunk, stored and encrypted", "a.zip", "pw", 10, zip::kZipWriteFailed},
      {"grown, stored", "a.zip", "", -2, zip::kZipOk},
      {"grown, deflated and encrypted", "a.txt", "pw", -2, zip::kZipOk},
      {"grown, stored and encrypted", "a.zip", "pw", -2, zip::kZipChangedMind},
  };
  const std::string content = RepeatedText(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir("fennor_zipw_");
    const std::string source = dir / "source";
    WriteFile(source, content);
    const std::string archive = dir / "changed.zip";
    zip::HZIP zip = zip::CreateZip(archive, c.password);
    zip::SetZipSourceSizeForTesting(content.size() + c.size_change);
    EXPECT_EQ(zip::ZipAdd(zip, c.name, source, kZipTestTime), c.expected);
    zip::SetZipSourceSizeForTesting(std::nullopt);
    const uint32_t next = zip::ZipAddMemory(zip, "next.txt", "n", 1, kZipTestTime);
    EXPECT_EQ(zip::CloseZipWriter(zip), c.expected == zip::kZipOk ? zip::kZipOk : c.expected);
    if (c.expected == zip::kZipOk) {
      EXPECT_EQ(next, zip::kZipOk);
      const std::string reading = PythonReading(dir, archive, c.password, {source});
      EXPECT_NE(reading.find("testzip None"), std::string::npos) << reading;
      EXPECT_NE(reading.find(" " + std::to_string(content.size()) + " 0 23 20 same "), std::string::npos) << reading;
      EXPECT_TRUE(UnzipAccepts(archive, c.password));
    } else {
      EXPECT_EQ(next, zip::kZipPreviousError);
    }
  }
}

}  // namespace
