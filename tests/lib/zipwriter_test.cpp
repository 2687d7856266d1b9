// The ZIP writer's archives as independent readers see them: Info-ZIP's
// "unzip -t" and Python's zipfile test every archive and read every entry
// back, and zlib inflates each deflated entry's raw data.
#include "common/lib/zip/zipwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt_rand.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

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

std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

// Python's reading of an archive; expected holds the files whose bytes each
// entry must give back, in order.
std::string PythonReading(const TempDir& dir, const std::string& archive, const std::string& password,
                          const std::vector<std::string>& expected) {
  const std::string script = dir / "check.py";
  WriteFile(script, kZipCheckScript);
  std::string command = "/usr/bin/python3 " + script + " " + archive + " '" + password + "'";
  for (const std::string& file : expected) command += " " + file;
  return RunCommand(command + " 2>&1");
}

// Whether "unzip -t" accepts the archive.
bool UnzipAccepts(const std::string& archive, const std::string& password) {
  const std::string pass = password.empty() ? "" : " -P '" + password + "'";
  return std::system(("unzip -t -q" + pass + " " + archive + " > /dev/null 2>&1").c_str()) == 0;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string RepeatedText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 50) + " of a page that repeats itself\n";
  s.resize(n);
  return s;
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
  const std::string source = dir / "shrinks.txt";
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

struct BadCallCase {
  const char* title;
  uint32_t expected;
};

TEST(ZipWriter, BadCallsAnswerTheirCodes) {
  const TempDir dir("fennor_zipw_");
  zip::HZIP zip = zip::CreateZip(dir / "a.zip", nullptr);
  zip::ZipHandleRecord reader_handle{zip::kZipHandleReader, nullptr};
  EXPECT_EQ(zip::ZipAddMemory(zip, "", "x", 1, kZipTestTime), zip::kZipArgs);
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

}  // namespace
