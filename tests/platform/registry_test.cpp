// The registry file and the registry calls: the text format both ways,
// malformed files, the calls' results, saves, the cache, read-only files,
// change notification and the Content Type fallback.
#include "platform/codepage.h"
#include "platform/registry.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::WriteFile;

// Exercises the registry on two levels. The plain tests work on RegTree objects in memory, turning
// them into text with WriteRegFile and back with ParseRegFile. The fixture tests go through the
// Reg calls, which find their file by the path in FENNOR_REGISTRY, so SetUp, UseFile or a direct
// env_.emplace has to come before a call. Results are checked by querying again, by reading the
// saved file as raw bytes, or both. Values travel as std::string with an explicit length, because
// their bytes include NULs that belong to the data.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A key handle closed at the end of the scope.
class Key {
 public:
  Key() = default;
  ~Key() {
    // The handle stays null when an open failed or was never tried, and then there is nothing to
    // close.
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Hands out the raw slot without closing what it already holds, so one Key takes at most one
  // successful open. Reusing it after a failed open is fine, since the slot is still null.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  // Starts null because several tests ignore the result of the open and look at get() to learn
  // whether it succeeded.
  HKEY key_ = nullptr;
};

// A registry file in a temporary directory of its own, named by
// FENNOR_REGISTRY while the test runs.
class RegistryTest : public ::testing::Test {
 protected:
  // Only names the file and does not create it, so each test begins with a registry file that does
  // not exist yet.
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/registry.reg";
    env_.emplace("FENNOR_REGISTRY", path_);
  }
  // Ends the environment override while the temporary directory still exists.
  void TearDown() override { env_.reset(); }

  // Writes a file and points FENNOR_REGISTRY at it (a new path each time, so
  // the cached parse of an earlier file cannot answer).
  void UseFile(const std::string& text) {
    // The increment comes first, so the first call gives registry1.reg, which also differs from
    // the registry.reg that SetUp names.
    path_ = dir_ + "/registry" + std::to_string(++files_) + ".reg";
    WriteFile(path_, text);
    env_.emplace("FENNOR_REGISTRY", path_);
  }

  // Stores text the way Windows callers do, with its terminating NUL counted in the size: "value"
  // goes in as 6 bytes.
  long SetString(HKEY key, const char* name, const std::string& text, unsigned type = REG_SZ) {
    const std::string data = text + '\0';
    return RegSetValueEx(key, name, type, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<unsigned>(data.size()));
  }

  // The value's bytes, or nullopt with the result code in *result.
  std::optional<std::string> Query(HKEY key, const char* name, unsigned* type = nullptr, long* result = nullptr) {
    // Asks twice: a null buffer makes the first call report only the size, and the second call
    // fills a buffer of that size. A failure in the first call skips the second and becomes the
    // result.
    unsigned size = 0;
    long rc = RegQueryValueEx(key, name, type, nullptr, &size);
    std::string data(size, '\0');
    // For an empty value data() is still a non-null pointer, so this remains a request for data
    // and not another size query.
    if (rc == ERROR_SUCCESS) rc = RegQueryValueEx(key, name, type, reinterpret_cast<unsigned char*>(data.data()), &size);
    if (result != nullptr) *result = rc;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return data;
  }

  // Opens the key afresh by its path under HKEY_LOCAL_MACHINE and closes it on return. A missing
  // key and a missing value both give nullopt; a test that must tell them apart uses Query with a
  // result pointer.
  std::optional<std::string> QueryPath(const char* subkey, const char* name) {
    Key key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return std::nullopt;
    return Query(key.get(), name);
  }

  // Declared first so that it is destroyed last, after env_ and the paths that refer to the
  // directory.
  testing_support::TempDir temp_{"fennor_reg_"};
  std::string dir_;
  // The file set by SetUp or UseFile. Tests that emplace env_ themselves leave this unchanged, so
  // it may then differ from what the calls read.
  std::string path_;
  int files_ = 0;
  // Optional so that a test can point the variable elsewhere: emplace destroys the old override
  // before it constructs the next one.
  std::optional<ScopedEnv> env_;
};

// --- The text format -------------------------------------------------------

// Every kind of value the file holds, with the bytes the calls hand out.
struct ValueCase {
  // UTF-8 bytes; the empty name stands for the key's default value, which the file writes as @.
  const char* name;
  // A plain number, not an enumeration, because types without a name of their own, such as
  // 0x12345, must survive too.
  unsigned type;
  // The exact bytes, with any NULs written out. Nothing is added on the way in or out, so
  // "unterminated" must come back without a NUL.
  std::string data;
};

// Builds the list anew on each call. The lengths are spelled out because a std::string made from a
// literal alone would stop at its first NUL. They count every byte: "two\r\nlines" is 10
// characters, and its NUL makes 11. When changing a text, change its length with it.
std::vector<ValueCase> AllValueKinds() {
  std::string all_bytes;
  // The counter is an int because 256 does not fit in an unsigned char, and the loop would then
  // never end.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  // Every byte but NUL as the members of a multi-string.
  std::string all_characters;
  // Each member is one character and its own NUL. Byte 0 is left out because a NUL member would
  // read as an empty string.
  for (int b = 1; b < 256; ++b) all_characters += std::string(1, static_cast<char>(b)) + '\0';
  // The extra NUL that ends the list, which brings the value to 255 * 2 + 1 = 511 bytes.
  all_characters.push_back('\0');
  return {
      {"plain", REG_SZ, std::string("text\0", 5)},
      {"escapes", REG_SZ, std::string("C:\\dir\\ \"quoted\"\tend\0", 21)},
      {"cp1252", REG_SZ, Bytes({0xE9, 0x80, 0x81, 0x8D, 0x9F, 0xFF, 0})},
      {"empty text", REG_SZ, std::string("\0", 1)},
      {"no nul", REG_SZ, "unterminated"},
      {"line break", REG_SZ, std::string("two\r\nlines\0", 11)},
      {"embedded nul", REG_SZ, std::string("a\0b\0", 4)},
      {"expandable", REG_EXPAND_SZ, std::string("%PATH%;%SystemRoot%\\x\0", 23)},
      {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"multi with empty members", REG_MULTI_SZ, std::string("a\0\0b\0\0\0", 7)},
      {"multi empty", REG_MULTI_SZ, std::string("\0", 1)},
      {"every character", REG_MULTI_SZ, all_characters},
      {"binary", REG_BINARY, all_bytes},
      {"binary empty", REG_BINARY, ""},
      {"dword", REG_DWORD, Bytes({0x2A, 0, 0, 0})},
      {"dword max", REG_DWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"short dword", REG_DWORD, Bytes({1, 2, 3})},
      {"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"none", REG_NONE, ""},
      {"odd type", 0x12345, Bytes({0xAB})},
      {"", REG_SZ, std::string("default value\0", 14)},
      {"name \"with\" \\ and \xC3\xA9", REG_SZ, std::string("x\0", 2)},
  };
}

// Builds a tree, writes it, parses the text and compares, then writes the parsed tree again. The
// second write shows that the order of keys and values and the choice of notation survive as well
// as the contents.
TEST(RegFileTest, EveryValueKindAndNameWritesAndReadsBackIdentically) {
  RegTree tree;
  RegKeyNode* key = tree.local_machine.AddSubKey("SOFTWARE")->AddSubKey("Values");
  for (const ValueCase& c : AllValueKinds()) key->SetValue(c.name, c.type, c.data);
  // Relies on AddSubKey returning the SOFTWARE key made above; a second key of that name would
  // make the written file fail as a duplicate.
  RegKeyNode* names = tree.local_machine.AddSubKey("SOFTWARE")->AddSubKey("Names");
  // These names are hard for the [key] line: a bracket inside the name must not end it, and the
  // outer spaces of the next one must not be trimmed.
  names->AddSubKey("with ] bracket");
  names->AddSubKey(" spaced ");
  names->AddSubKey("\xC3\x84rger \xE2\x82\xAC");
  names->AddSubKey("[x]")->SetValue("v", REG_DWORD, Bytes({1, 0, 0, 0}));
  tree.current_user.AddSubKey("Console")->SetValue("", REG_SZ, std::string("u\0", 2));
  // A value directly on a root needs a section for the root itself, since values can only follow a
  // [key] line.
  tree.local_machine.SetValue("at the root", REG_SZ, std::string("r\0", 2));

  const std::string text = WriteRegFile(tree);
  RegTree back;
  RegParseError error;
  ASSERT_TRUE(ParseRegFile(text, &back, &error)) << "line " << error.line << ": " << error.reason << "\n" << text;
  EXPECT_TRUE(back == tree);
  // The tree comparison only says that something differs; this loop names the value and shows
  // whether its type or its data is wrong.
  for (const ValueCase& c : AllValueKinds()) {
    const RegValue* value = back.local_machine.FindSubKey("SOFTWARE")->FindSubKey("Values")->FindValue(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_EQ(value->type, c.type) << c.name;
    EXPECT_EQ(value->data, c.data) << c.name;
  }
  EXPECT_EQ(WriteRegFile(back), text);
}

// Names are UTF-8 bytes, compared without regard to case through the
// Windows-1252 table character by character; texts keep their UTF-8 form
// beside the Windows-1252 bytes the calls hand out.
TEST(RegFileTest, NamesAndTextsKeepTheirUtf8) {
  // The bytes of hex(2) are UTF-16 with the low byte first: e9,00 is U+00E9, 2d,4e is U+4E2D, and
  // 00,00 is the terminator.
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\S\\\xE4\xB8\xAD\xE6\x96\x87]\n\"Directory\"=\"inbox/\xE4\xB8\xAD\xE6\x96\x87\"\n\n"
      "[HKEY_LOCAL_MACHINE\\S\\\xE6\x97\xA5\xE6\x9C\xAC]\n\"journal_\xC3\xA9\"=hex(2):e9,00,2d,4e,00,00\n\n"
      "[HKEY_LOCAL_MACHINE\\S\\\xC3\x89t\xC3\xA9]\n\n";
  RegTree tree;
  RegParseError error;
  ASSERT_TRUE(ParseRegFile(text, &tree, &error)) << error.line << ": " << error.reason;
  const RegKeyNode* s = tree.local_machine.FindSubKey("s");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->subkeys().size(), 3u);  // no two names collide
  const RegValue* directory = s->FindSubKey("\xE4\xB8\xAD\xE6\x96\x87")->FindValue("directory");
  ASSERT_NE(directory, nullptr);
  // Six bytes for "inbox/", three for each of the two characters and one NUL make 13.
  EXPECT_EQ(directory->utf8, std::string("inbox/\xE4\xB8\xAD\xE6\x96\x87\0", 13));
  // A character with no Windows-1252 form becomes one question mark, counted by character and not
  // by byte: 6 + 2 + 1 = 9.
  EXPECT_EQ(directory->data, std::string("inbox/??\0", 9));
  // Case-blind across both spellings of a name: UTF-8 and Windows-1252.
  EXPECT_NE(s->FindSubKey("\xC3\xA9T\xC3\x89"), nullptr);
  // C9 followed by "t" is not valid UTF-8, so these bytes can match only when read as
  // Windows-1252.
  EXPECT_NE(s->FindSubKey("\xC9t\xE9"), nullptr);
  const RegValue* expandable = s->FindSubKey("\xE6\x97\xA5\xE6\x9C\xAC")->FindValue("JOURNAL_\xC3\x89");
  ASSERT_NE(expandable, nullptr);
  // The stored UTF-16 comes back as UTF-8: two bytes, three bytes and the NUL.
  EXPECT_EQ(expandable->utf8, std::string("\xC3\xA9\xE4\xB8\xAD\0", 6));
  // Written back unchanged.
  EXPECT_EQ(WriteRegFile(tree).find("\"Directory\"=\"inbox/\xE4\xB8\xAD\xE6\x96\x87\"\n") != std::string::npos, true);

  // A Windows-1252 name from a caller is written as UTF-8.
  RegTree legacy;
  // E9 on its own is no UTF-8 sequence, so the key name, the value name and the text all have to
  // be converted before they reach the file.
  legacy.local_machine.AddSubKey("\xC9t\xE9")->SetValue("caf\xE9", REG_SZ, std::string("\xE9\0", 2));
  const std::string written = WriteRegFile(legacy);
  EXPECT_NE(written.find("[HKEY_LOCAL_MACHINE\\\xC3\x89t\xC3\xA9]\n\"caf\xC3\xA9\"=\"\xC3\xA9\"\n"), std::string::npos)
      << written;
}

// Pins the exact output. Subkeys come out sorted, so Empty precedes Vendor although it was added
// later, while values keep the order in which they were set. SOFTWARE has subkeys but no values
// and gets no section of its own.
TEST(RegFileTest, WritesTheExportFormat) {
  RegTree tree;
  RegKeyNode* key = tree.local_machine.AddSubKey("SOFTWARE")->AddSubKey("Vendor");
  key->SetValue("Path", REG_SZ, std::string("C:\\x \"y\"\0", 9));
  // The data holds the low byte first, while the file shows the number: 0A 00 00 00 becomes
  // 0000000a.
  key->SetValue("", REG_DWORD, Bytes({0x0A, 0, 0, 0}));
  key->SetValue("Exp", REG_EXPAND_SZ, std::string("%A%\0", 4));
  key->SetValue("Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  // Long enough to force a line break. The name and "hex:" take 11 columns and 22 bytes at three
  // columns each bring that to 77, then the backslash follows; the other 8 bytes go on an indented
  // line.
  key->SetValue("Long", REG_BINARY, std::string(30, '\x11'));
  // A key with neither values nor subkeys must still get its [key] line, or it would vanish when
  // the file is read back.
  tree.local_machine.AddSubKey("SOFTWARE")->AddSubKey("Empty");
  EXPECT_EQ(WriteRegFile(tree),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n"
            "\"Path\"=\"C:\\\\x \\\"y\\\"\"\n"
            "@=dword:0000000a\n"
            "\"Exp\"=hex(2):25,00,41,00,25,00,00,00\n"
            "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
            "\"Long\"=hex:11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
            "  11,11,11,11,11,11,11,11\n"
            "\n");
}

// Collects what the writer never produces but a person or another tool may: a byte order mark,
// CRLF line ends, comments, stray spaces, spaces around the equals sign, upper-case DWORD with few
// digits, and differing case in key names.
TEST(RegFileTest, ReadsHandWrittenFiles) {
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]  \r\n"
      "  \"Name\" = \"Caf\xC3\xA9 \xE2\x82\xAC \xE2\x9C\x93\"\r\n"
      "\"Level\"=DWORD:1F\r\n"
      "\"Data\"=hex:01,02,\\\r\n"
      "    03,04,\\\r\n"
      "  05\r\n"
      "   ; indented comment\r\n"
      "[hkey_local_machine\\software]\r\n"
      "@=\"default\"\r\n"
      "[HKEY_CLASSES_ROOT\\.txt]\r\n"
      "\"Content Type\"=\"text/plain\"\r\n";
  RegTree tree;
  RegParseError error;
  ASSERT_TRUE(ParseRegFile(text, &tree, &error)) << "line " << error.line << ": " << error.reason;
  const RegKeyNode* software = tree.local_machine.FindSubKey("Software");
  ASSERT_NE(software, nullptr);
  // The first spelling wins. SOFTWARE came into being as a parent of Vendor\Product, so the later
  // section in lower case neither renames it nor counts as a duplicate.
  EXPECT_EQ(software->name(), "SOFTWARE");
  EXPECT_EQ(software->FindValue("")->data, std::string("default\0", 8));
  const RegKeyNode* product = software->FindSubKey("VENDOR")->FindSubKey("product");
  ASSERT_NE(product, nullptr);
  // The accented letter becomes E9, the euro sign 80 and the check mark, which Windows-1252 lacks,
  // a question mark: nine bytes with the NUL.
  EXPECT_EQ(product->FindValue("name")->data, std::string("Caf\xE9 \x80 ?\0", 9));
  // Missing leading digits count as zero, so 1F is 0000001F and is stored with the low byte first.
  EXPECT_EQ(product->FindValue("Level")->data, Bytes({0x1F, 0, 0, 0}));
  // The continued lines join into one list; neither their indentation nor the CR after the
  // backslash becomes data.
  EXPECT_EQ(product->FindValue("Data")->data, Bytes({1, 2, 3, 4, 5}));
  // A section under HKEY_CLASSES_ROOT is stored in SOFTWARE\Classes of the machine tree and has no
  // root of its own there.
  EXPECT_EQ(software->FindSubKey("Classes")->FindSubKey(".TXT")->FindValue("Content Type")->data,
            std::string("text/plain\0", 11));
}

TEST(RegFileTest, TheExampleConfigurationParses) {
  RegTree tree;
  RegParseError error;
  // FENNOR_SOURCE_DIR must expand to a string literal, since it is joined to the path by literal
  // concatenation.
  ASSERT_TRUE(ParseRegFile(ReadFile(FENNOR_SOURCE_DIR "/examples/registry.reg"), &tree, &error))
      << "line " << error.line << ": " << error.reason;
  // Guards against an example file that parses but holds nothing.
  EXPECT_FALSE(tree.local_machine.subkeys().empty());
}

TEST(RegFileTest, MalformedFilesNameTheLine) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n";
  struct Case {
    std::string text;
    int line;
    // Only a part of the message, searched for within the whole, so the wording around it may
    // change.
    const char* reason;
  } cases[] = {
      {"", 1, "first line"},
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "first line"},
      {"\xFF\xFEW\0i\0", 1, "UTF-16"},
      {header + "\"x\"=\"abc\n", 4, "unterminated string"},
      {header + "\"x=\"abc\"\n", 4, "expected \"=\""},
      {header + "\"x\"=\"a\\nb\"\n", 4, "unknown escape"},
      {header + "\"x\"=\"\xC3(\"\n", 4, "not UTF-8"},
      {header + "\"x\"=\"a\" junk\n", 4, "after the closing quote"},
      {header + "\"x\"=hex:0g\n", 4, "bad hex byte \"0g\""},
      {header + "\"x\"=hex:123\n", 4, "bad hex byte \"123\""},
      {header + "\"x\"=hex:00,,01\n", 4, "empty item"},
      {header + "\"x\"=hex:00,\\\n  01,\\\n  zz\n", 6, "bad hex byte \"zz\""},
      {header + "\"x\"=hex:00,\\\n", 4, "past the end of the file"},
      {header + "\"x\"=hex(7):61,00,00\n", 4, "odd number of bytes"},
      {header + "\"x\"=hex(zz):00\n", 4, "bad type"},
      {header + "\"x\"=dword:123456789\n", 4, "1 to 8 hex digits"},
      {header + "\"x\"=dword:\n", 4, "1 to 8 hex digits"},
      {header + "\"x\"=something\n", 4, "unrecognised value data"},
      {header + "\"x\"=-\n", 4, "deleting a value"},
      {header + "\"x\"=\"1\"\n\"X\"=\"2\"\n", 5, "duplicate value \"X\""},
      {header + "@=\"1\"\n\"\"=\"2\"\n", 5, "duplicate value"},
      {header + "\n[hkey_local_machine\\a]\n", 5, "duplicate key"},
      {"Windows Registry Editor Version 5.00\n\"x\"=\"1\"\n", 2, "before the first [key]"},
      {header + "[HKEY_USERS\\x]\n", 4, "unknown root key \"HKEY_USERS\""},
      {header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 4, "invalid key name"},
      {header + "[HKEY_LOCAL_MACHINE\\A\n", 4, "no closing"},
      {header + "[-HKEY_LOCAL_MACHINE\\A]\n", 4, "deleting a key"},
      {header + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 4, "invalid key name"},
      {header + "just text\n", 4, "expected a [key]"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case, so nothing left from one failed parse can influence the next.
    RegTree tree;
    RegParseError error;
    EXPECT_FALSE(ParseRegFile(c.text, &tree, &error)) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.text << " gave: " << error.reason;
  }
}

// Checks both sides of the limit: 512 keys below the root are accepted and one more is refused.
// The root itself does not count.
TEST(RegFileTest, KeysNestAtMost512Deep) {
  std::string path = "HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 512; ++i) path += "\\k";
  const std::string header = "Windows Registry Editor Version 5.00\n[";
  RegTree deepest;
  RegParseError error;
  EXPECT_TRUE(ParseRegFile(header + path + "]\n", &deepest, &error)) << error.reason;
  // A new tree, so that the refusal comes from the depth alone and not from keys that were already
  // parsed.
  RegTree too_deep;
  EXPECT_FALSE(ParseRegFile(header + path + "\\k]\n", &too_deep, &error));
  EXPECT_NE(error.reason.find("nested too deeply"), std::string::npos);
}

// --- The calls ---------------------------------------------------------------

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistryAndTheFirstWriteMakesIt) {
  Key key;
  // Opening never creates: the key is simply not found, and the absent file is not an error.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  unsigned disposition = 0;
  // Creates SOFTWARE and Vendor on the way to App in a single call.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\App", KEY_ALL_ACCESS, key.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetString(key.get(), "Name", "value"), ERROR_SUCCESS);

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // A file made by the calls is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parents have no values of their own, so only App gets a section.
  EXPECT_EQ(ReadFile(path_),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App]\n"
            "\"Name\"=\"value\"\n\n");
  // Nothing is left behind beside the file.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) entries += entry.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1);

  Key again;
  // The same key in other letter case must be found, not created a second time; the disposition
  // tells which happened.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\VENDOR\\app", KEY_ALL_ACCESS, again.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(Query(again.get(), "NAME"), std::string("value\0", 6));
}

// Takes each kind of value through RegSetValueEx, a save, a fresh parse and RegQueryValueEx, so
// that a loss at any stage shows.
TEST_F(RegistryTest, EveryValueKindSurvivesTheCallsAndTheFile) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Values", KEY_ALL_ACCESS, key.out(), nullptr),
            ERROR_SUCCESS);
  for (const ValueCase& c : AllValueKinds()) {
    ASSERT_EQ(RegSetValueEx(key.get(), c.name, c.type, reinterpret_cast<const unsigned char*>(c.data.data()),
                            static_cast<unsigned>(c.data.size())),
              ERROR_SUCCESS)
        << c.name;
  }
  const std::string written = ReadFile(path_);
  UseFile(written);  // a fresh parse of the saved file
  for (const ValueCase& c : AllValueKinds()) {
    unsigned type = 0;
    // The optional keeps an empty value apart from a missing one: the first compares equal to "",
    // the second does not.
    EXPECT_EQ(QueryPath("SOFTWARE\\Values", c.name), c.data) << c.name;
    Key reopened;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Values", 0, KEY_READ, reopened.out()), ERROR_SUCCESS);
    // Called again only for the type, which QueryPath does not report.
    Query(reopened.get(), c.name, &type);
    EXPECT_EQ(type, c.type) << c.name;
  }
  // A save of the unchanged tree writes the same bytes.
  Key values;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Values", 0, KEY_ALL_ACCESS, values.out()), ERROR_SUCCESS);
  // Adding and then deleting a value forces two saves while leaving the tree as it was, so the
  // file must return to the same bytes.
  ASSERT_EQ(SetString(values.get(), "extra", "x"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(values.get(), "extra"), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(path_), written);
}

TEST_F(RegistryTest, QueryFollowsTheWindowsBufferRules) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q", KEY_ALL_ACCESS, key.out(), nullptr), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), "Text", "hello"), ERROR_SUCCESS);

  unsigned type = 0;
  unsigned size = 0;
  // With a null buffer the call succeeds and reports the size needed.
  EXPECT_EQ(RegQueryValueEx(key.get(), "text", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);
  unsigned char small[3];
  size = sizeof small;
  // A buffer of 3 bytes is too small for "hello" and its NUL, so the call fails and replaces the
  // given size with the 6 that are needed.
  EXPECT_EQ(RegQueryValueEx(key.get(), "Text", nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(RegQueryValueEx(key.get(), "Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(nullptr, "Text", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

  // Both counts start at 9 so that a call that failed to set them would be noticed.
  unsigned subkeys = 9, values = 9, longest_name = 0, longest_data = 0;
  EXPECT_EQ(RegQueryInfoKey(key.get(), &subkeys, nullptr, &values, &longest_name, &longest_data), ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 1u);
  // Name lengths leave out the terminating NUL, so "Text" counts 4, while data sizes include it,
  // so "hello" counts 6.
  EXPECT_EQ(longest_name, 4u);
  EXPECT_EQ(longest_data, 6u);

  // A read-only handle cannot write, and names the file cannot hold are refused.
  Key reader;
  // Access belongs to the handle and not to the key: key, opened with full access, can still write
  // to the same place.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q", 0, KEY_READ, reader.out()), ERROR_SUCCESS);
  EXPECT_EQ(SetString(reader.get(), "Text", "no"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetString(key.get(), "two\nlines", "no"), ERROR_INVALID_PARAMETER);
  Key bad;
  // An overlong name is refused as a bad argument, before the question of whether such a key
  // exists.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str(), 0, KEY_READ, bad.out()),
            ERROR_INVALID_PARAMETER);
}

// Covers the two orders and the size arguments, which go in as the buffer's capacity and come back
// as the length used.
TEST_F(RegistryTest, SubkeysEnumerateSortedWithoutCaseAndValuesInTheirOrder) {
  Key key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", KEY_ALL_ACCESS, key.out(), nullptr), ERROR_SUCCESS);
  for (const char* name : {"beta", "Alpha", "gamma", "_x", "\xC9t\xE9"}) {
    Key sub;
    ASSERT_EQ(RegCreateKeyEx(key.get(), name, KEY_ALL_ACCESS, sub.out(), nullptr), ERROR_SUCCESS);
  }
  for (const char* name : {"zeta", "Alpha", "mid"}) ASSERT_EQ(SetString(key.get(), name, name), ERROR_SUCCESS);

  std::vector<std::string> subkeys;
  char name[256];
  unsigned size = sizeof name;
  // The call overwrites size with the length of the name, so it must be reset on each round or a
  // longer name after a short one would not fit.
  for (unsigned i = 0; RegEnumKeyEx(key.get(), i, name, &size) == ERROR_SUCCESS; ++i, size = sizeof name) {
    subkeys.emplace_back(name, size);
  }
  // The underscore, 5F, comes before "Alpha", so the comparison folds letters to lower case, where
  // "a" is 61. Folded to upper case, "A" is 41 and the underscore would come last among the ASCII
  // names.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"_x", "Alpha", "beta", "gamma", "\xC9t\xE9"}));
  size = sizeof name;
  // Five subkeys have the indices 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(RegEnumKeyEx(key.get(), 5, name, &size), ERROR_NO_MORE_ITEMS);
  size = 3;
  // Index 1 is "Alpha", which does not fit in 3 characters.
  EXPECT_EQ(RegEnumKeyEx(key.get(), 1, name, &size), ERROR_MORE_DATA);

  std::vector<std::string> values;
  unsigned type = 0;
  unsigned char data[16];
  unsigned data_size = sizeof data;
  size = sizeof name;
  // Any failure ends the loop, not only the end of the list; the comparison of values afterwards
  // catches a loop that stopped early.
  for (unsigned i = 0; RegEnumValue(key.get(), i, name, &size, &type, data, &data_size) == ERROR_SUCCESS; ++i) {
    values.emplace_back(name, size);
    // Each value was given its own name as text, so data paired with the wrong name would show
    // here.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), data_size), std::string(name) + '\0');
    size = sizeof name;
    data_size = sizeof data;
  }
  EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  Key key;
  // This handle refers to the innermost key and stays open while that key is deleted through its
  // ancestor below.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\D\\Child\\Grandchild", KEY_ALL_ACCESS, key.out(), nullptr),
            ERROR_SUCCESS);
  Key parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\D", 0, KEY_ALL_ACCESS, parent.out()), ERROR_SUCCESS);
  ASSERT_EQ(SetString(parent.get(), "v", "1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(parent.get(), "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(parent.get(), "V"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(parent.get(), "Child"), ERROR_ACCESS_DENIED);  // it has a subkey
  EXPECT_EQ(RegDeleteKey(parent.get(), "Nothing"), ERROR_FILE_NOT_FOUND);
  // The path may have several parts; only its last key is deleted, so Child remains and is now
  // empty.
  EXPECT_EQ(RegDeleteKey(parent.get(), "child\\GRANDCHILD"), ERROR_SUCCESS);
  // The open handle of a deleted key answers as Windows does.
  EXPECT_EQ(SetString(key.get(), "v", "1"), ERROR_KEY_DELETED);
  EXPECT_EQ(Query(key.get(), "v"), std::nullopt);
  long result = 0;
  // A null optional would also come from a value that is merely missing, so the code itself is
  // checked as well.
  Query(key.get(), "v", nullptr, &result);
  EXPECT_EQ(result, ERROR_KEY_DELETED);
  // Works now, unlike the attempt above, because the only subkey is gone.
  EXPECT_EQ(RegDeleteKey(parent.get(), "Child"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ClassesRootIsTheClassesKeyOfTheMachine) {
  Key ext;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, ".abc", KEY_ALL_ACCESS, ext.out(), nullptr), ERROR_SUCCESS);
  ASSERT_EQ(SetString(ext.get(), "Content Type", "application/x-abc"), ERROR_SUCCESS);
  EXPECT_EQ(QueryPath("Software\\Classes\\.ABC", "content type"), std::string("application/x-abc\0", 18));
  // The key was created through HKEY_CLASSES_ROOT but is saved under its place in the machine
  // tree.
  EXPECT_NE(ReadFile(path_).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.abc]"), std::string::npos);
}

TEST_F(RegistryTest, ContentTypeFallsBackToTheMimeTypesFile) {
  const std::string mime = dir_ + "/mime.types";
  // Each line is a type followed by its extensions, parted by spaces or tabs. "tst" is listed
  // twice, and the first line that has it must win.
  WriteFile(mime, "# comment\ntext/x-first  tst tst2\ntext/x-second tst\n\napplication/pdf\tpdf\n");
  ScopedEnv mime_env("FENNOR_MIME_TYPES", mime);
  UseFile(
      "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\.pdf]\n\"Content Type\"=\"application/x-own\"\n"
      "[HKEY_CLASSES_ROOT\\.tst2]\n\"Other\"=\"x\"\n");
  // An empty type means that no key may open at all. For .pdf the registry's own type must beat
  // the application/pdf of the MIME file.
  struct Case {
    const char* extension;
    std::optional<std::string> type;
  } cases[] = {
      {".TST", std::string("text/x-first\0", 13)},
      {".tst2", std::string("text/x-first\0", 13)},
      {".pdf", std::string("application/x-own\0", 18)},
      {".zzz", std::nullopt},
  };
  for (const Case& c : cases) {
    Key key;
    // The result is not looked at, since a handle that is still null says the same.
    RegOpenKeyEx(HKEY_CLASSES_ROOT, c.extension, 0, KEY_READ, key.out());
    EXPECT_EQ(key.get() != nullptr, c.type.has_value()) << c.extension;
    if (key.get() != nullptr) {
      EXPECT_EQ(Query(key.get(), "Content Type"), c.type) << c.extension;
    }
  }
  // The key given in the file keeps its own values beside the fallback.
  Key tst2;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, ".tst2", 0, KEY_READ, tst2.out()), ERROR_SUCCESS);
  unsigned values = 0;
  EXPECT_EQ(RegQueryInfoKey(tst2.get(), nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // "Other" from the registry file and the "Content Type" supplied by the fallback.
  EXPECT_EQ(values, 2u);
}

// Key, value and extension names that differ in the case of a letter beyond
// ASCII, as the ANSI code page reads them: under UTF-8 every letter folds by
// its Unicode case and each character stays whole; under Windows-1252 only
// that code page's letters fold, as before.
class RegistryNamesEachCodePageTest : public RegistryTest {};

TEST_F(RegistryNamesEachCodePageTest, NamesFoldAsTheCodePageReadsThem) {
  // The expected results depend on the code page in force, so one run checks only one of the two
  // columns below.
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  // The name as the file spells it, the name the caller asks for, and whether they must match
  // under each code page.
  const struct {
    const char* in_file;
    const char* asked;
    bool found_utf8;
    bool found_1252;
  } names[] = {
      {"Äpfel", "äpfel", true, true},
      {"Äpfel", "\xE4PFEL", true, true},  // asked in Windows-1252
      {"ΩΜΈΓΑ", "ωμέγα", true, false},
      {"ΟΔΟΣ", "οδος", true, false},  // a final sigma folds as a sigma
      {"Москва", "МОСКВА", true, false},
      {"Ê", "Ú", false, false},
      {"中文", "日本", false, false},
  };
  std::string file = "Windows Registry Editor Version 5.00\n\n";
  for (size_t i = 0; i < std::size(names); ++i) {
    // Each pair gets a parent of its own, N0, N1 and so on. "Äpfel" occurs twice and would
    // otherwise be a duplicate key, and one pair could answer for another.
    file += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\N" + std::to_string(i) + "\\" + names[i].in_file + "]\n\"" +
            names[i].in_file + "\"=\"" + std::to_string(i) + "\"\n\n";
  }
  UseFile(file);
  for (size_t i = 0; i < std::size(names); ++i) {
    const auto& c = names[i];
    const bool found = utf8 ? c.found_utf8 : c.found_1252;
    // The asked spelling serves for both the key and the value, so both kinds of name must fold
    // alike.
    const std::string key = "SOFTWARE\\N" + std::to_string(i) + "\\" + c.asked;
    EXPECT_EQ(QueryPath(key.c_str(), c.asked), found ? std::optional(std::to_string(i) + '\0') : std::nullopt)
        << c.in_file << " asked as " << c.asked;
  }

  // The Content Type of an extension from the MIME types file.
  const std::string mime = dir_ + "/mime.types";
  WriteFile(mime, "text/x-apfel äpfel\ntext/x-omega ωμέγα\ntext/x-u Ú\n");
  ScopedEnv mime_env("FENNOR_MIME_TYPES", mime);
  // A null type means that no key may open under that code page. For .ÄPFEL under Windows-1252 the
  // bytes are C3 84 against C3 A4, and neither 84 nor A4 is a letter there, so they do not fold
  // together.
  const struct {
    const char* extension;
    const char* type_utf8;
    const char* type_1252;
  } extensions[] = {
      {".ÄPFEL", "text/x-apfel", nullptr},
      {".ΩΜΈΓΑ", "text/x-omega", nullptr},
      {".Ê", nullptr, "text/x-u"},  // C3 8A and C3 9A: 1252 pairs Š and š
  };
  for (const auto& c : extensions) {
    const char* want = utf8 ? c.type_utf8 : c.type_1252;
    Key key;
    RegOpenKeyEx(HKEY_CLASSES_ROOT, c.extension, 0, KEY_READ, key.out());
    EXPECT_EQ(key.get() != nullptr, want != nullptr) << c.extension;
    // A null want must not reach std::string, which cannot be built from a null pointer.
    if (key.get() != nullptr && want != nullptr) {
      EXPECT_EQ(Query(key.get(), "Content Type"), std::string(want) + '\0') << c.extension;
    }
  }
}

// The font key: the system's fonts by fontconfig, Tahoma answered by DejaVu
// Sans, the file's own values first, and no writes.
TEST_F(RegistryTest, TheFontKeyListsTheSystemFontsAfterTheFilesAndIsReadOnly) {
  constexpr const char* kFonts = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
  // Needs the DejaVu fonts installed in this directory and known to fontconfig.
  const std::pair<const char*, std::string> system_fonts[] = {
      {"DejaVu Sans (TrueType)", dejavu + "DejaVuSans.ttf"},
      {"dejavu sans bold (truetype)", dejavu + "DejaVuSans-Bold.ttf"},
      {"Tahoma (TrueType)", dejavu + "DejaVuSans.ttf"},
      {"Tahoma bold (TrueType)", dejavu + "DejaVuSans-Bold.ttf"},
  };
  // No registry file exists at this point, so these answers come from the system's fonts alone.
  for (const auto& [name, file] : system_fonts) {
    EXPECT_EQ(QueryPath(kFonts, name), file + '\0') << name;
  }
  EXPECT_EQ(QueryPath(kFonts, "No Such Font (TrueType)"), std::nullopt);

  UseFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kFonts) +
          "]\n\"Tahoma (TrueType)\"=\"tahoma.ttf\"\n\"Own (TrueType)\"=\"/x/own.ttf\"\n");
  // The file's value is returned in place of the system's answer for the same name, while Tahoma
  // Bold, which the file does not mention, still comes from the system.
  EXPECT_EQ(QueryPath(kFonts, "tahoma (truetype)"), std::string("tahoma.ttf\0", 11));
  EXPECT_EQ(QueryPath(kFonts, "Tahoma Bold (TrueType)"), dejavu + "DejaVuSans-Bold.ttf" + '\0');
  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kFonts, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  char name[256];
  unsigned size = sizeof name;
  // Index 1 is the file's second value, so both of its values precede the system fonts. The
  // pointers for type and data may be null when only the name is wanted.
  ASSERT_EQ(RegEnumValue(key.get(), 1, name, &size, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Own (TrueType)");
  std::string utf8;
  unsigned type = 0;
  EXPECT_EQ(RegQueryValueUtf8(key.get(), "Own (TrueType)", &type, &utf8), ERROR_SUCCESS);
  EXPECT_EQ(utf8, std::string("/x/own.ttf\0", 11));

  EXPECT_EQ(SetString(key.get(), "New (TrueType)", "/x.ttf"), ERROR_ACCESS_DENIED);
  Key writable;
  // Refused at the open, so a caller learns it before trying to write.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kFonts, 0, KEY_ALL_ACCESS, writable.out()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(kFonts) + "\\Sub").c_str(), KEY_ALL_ACCESS,
                           writable.out(), nullptr),
            ERROR_ACCESS_DENIED);
  Key parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_ALL_ACCESS,
                         parent.out()),
            ERROR_SUCCESS);
  // The parent can be opened for writing, yet the font key below it cannot be deleted through it.
  EXPECT_EQ(RegDeleteKey(parent.get(), "fonts"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(QueryPath(kFonts, "Own (TrueType)"), std::string("/x/own.ttf\0", 11));
}

TEST_F(RegistryTest, AChangedFileIsReadAgain) {
  UseFile("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"one\"\n");
  EXPECT_EQ(QueryPath("S", "v"), std::string("one\0", 4));
  // Rewritten in place with the same size: the modification time tells.
  WriteFile(path_, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"two\"\n");
  EXPECT_EQ(QueryPath("S", "v"), std::string("two\0", 4));
  // Replaced by another file.
  const std::string other = dir_ + "/other.reg";
  WriteFile(other, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"three\"\n");
  // The rename puts a different file at the same path, and its longer text also changes the size.
  ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
  EXPECT_EQ(QueryPath("S", "v"), std::string("three\0", 6));
}

TEST_F(RegistryTest, SavesKeepTheModeAndOwnerAndWriteThroughALink) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n";
  UseFile(header + "\"v\"=\"one\"\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  // Any write will do here; it only makes the calls save the file whose mode is checked next.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, nullptr, "x"), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // A file that already exists keeps its mode, here 0644, and does not get the 0600 of a newly
  // made one.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A registry path that is a link: the target gets the change, the link stays.
  std::filesystem::create_directories(dir_ + "/real");
  const std::string target = dir_ + "/real/registry.reg";
  WriteFile(target, header + "\"v\"=\"one\"\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string link = dir_ + "/link.reg";
  // The link is relative, so it must be resolved from the link's own directory and not from the
  // process's working directory.
  std::filesystem::create_symlink("real/registry.reg", link);
  env_.emplace("FENNOR_REGISTRY", link);
  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "S", 0, KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), "v", "two"), ERROR_SUCCESS);
  // Renaming a new file over the link's path would have replaced the link with a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(ReadFile(target).find("\"v\"=\"two\""), std::string::npos) << ReadFile(target);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(QueryPath("S", "v"), std::string("two\0", 4));
  // Nothing is left beside the target.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/real")) entries += entry.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST_F(RegistryTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo.reg";
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test for good.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string fault;
  } cases[] = {
      {fifo, "cannot read registry file '" + fifo + "': it is a FIFO, not a regular file"},
      {"/dev/null", "cannot read registry file '/dev/null': it is a character device, not a regular file"},
      {dir_, "cannot read registry file '" + dir_ + "': Is a directory"},
  };
  for (const auto& c : cases) {
    env_.emplace("FENNOR_REGISTRY", c.path);
    Key key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "S", 0, KEY_READ, key.out()), ERROR_BADDB) << c.path;
    // The message for ERROR_BADDB carries the details of the failure, and the status text must
    // report the same fault without a prior call having to fail.
    EXPECT_EQ(RegErrorText(ERROR_BADDB), c.fault);
    EXPECT_EQ(RegistryFileStatusText(), c.fault);
  }
  env_.emplace("FENNOR_REGISTRY", dir_ + "/gone/r.reg");
  // The message points out the missing directory, which tells this case apart from a file that has
  // simply not been created yet.
  EXPECT_EQ(RegistryFileStatusText(), "cannot read registry file '" + dir_ +
                                          "/gone/r.reg': No such file or directory (the directory '" + dir_ +
                                          "/gone' is missing)");
}

TEST_F(RegistryTest, AMalformedFileFailsEveryCallAndIsNeverOverwritten) {
  const std::string broken =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"one\"\n\"w\"=hex:zz\n";
  UseFile(broken);
  Key key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "S", 0, KEY_READ, key.out()), ERROR_BADDB);
  EXPECT_EQ(RegErrorText(ERROR_BADDB), "registry file '" + path_ + "' line 5: bad hex byte \"zz\"");
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "v", "x"), ERROR_BADDB);
  Key created;
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "T", KEY_ALL_ACCESS, created.out(), nullptr), ERROR_BADDB);
  // Saving writes the whole tree, so a save after a failed parse would wipe out whatever could not
  // be read.
  EXPECT_EQ(ReadFile(path_), broken);
  // Mended, it is read again.
  WriteFile(path_, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"one\"\n");
  EXPECT_EQ(QueryPath("S", "v"), std::string("one\0", 4));
}

// Each save rewrites the whole file, so two writers that start from the same contents would drop
// each other's values. Four processes and four threads write under different names, and any lost
// update lowers the final count.
TEST_F(RegistryTest, WritesFromManyThreadsAndProcessesAreAllKept) {
  constexpr int kWriters = 4;
  constexpr int kValues = 15;
  // Opens a handle of its own, so each thread and process works independently. It returns a bool
  // because a failed expectation inside a child process would not reach the parent.
  auto write_values = [](const std::string& prefix) {
    Key key;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_ALL_ACCESS, key.out(), nullptr) != 0) return false;
    for (int i = 0; i < kValues; ++i) {
      const std::string name = prefix + std::to_string(i);
      const unsigned char data[4] = {static_cast<unsigned char>(i), 0, 0, 0};
      if (RegSetValueEx(key.get(), name.c_str(), REG_DWORD, data, 4) != ERROR_SUCCESS) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kWriters; ++p) {
    // The children are forked before any thread starts: a fork copies only the calling thread, and
    // a lock held by another one would stay locked in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips destructors and exit handlers, so the child does not remove the temporary
    // directory the others are still using.
    if (child == 0) ::_exit(write_values("process" + std::to_string(p) + "_") ? 0 : 1);
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  // Ints and not bools, because std::vector<bool> packs its elements into shared words and the
  // threads' writes would race.
  std::vector<int> ok(kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    // The index is captured by value, since the loop goes on changing t while the thread runs.
    threads.emplace_back([&, t] { ok[t] = write_values("thread" + std::to_string(t) + "_"); });
  }
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ok, std::vector<int>(kWriters, 1));
  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  unsigned values = 0;
  ASSERT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // Two groups of 4 writers with 15 values each: 120.
  EXPECT_EQ(values, 2u * kWriters * kValues);
}

// Runs check in a child process that cannot write the registry file: the
// file and its directory are read-only, and a root child drops to nobody.
// The child's exit code is the number of failed expectations.
int RunWithoutWriteAccess(const std::string& dir, const std::string& file, const std::function<int()>& check) {
  ::chmod(file.c_str(), 0444);
  ::chmod(dir.c_str(), 0555);
  const pid_t child = ::fork();
  if (child == 0) {
    // Root passes the permission checks, so it has to become an ordinary user. The group goes
    // first, because after giving up the user id the process may no longer change its group.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(dir.c_str(), 0700);
  // 200 marks a child that was ended by a signal, and 100 one that could not drop its rights; both
  // lie well above the number of checks, so they cannot be taken for a count of failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(RegistryTest, ARegistryThatCannotBeWrittenDeniesWriteAccess) {
  UseFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"one\"\n");
  ::chmod(dir_.c_str(), 0755);
  // The lambda runs in the child, where gtest's own failures would be lost, so each check adds 0
  // or 1 to the count that becomes the exit code.
  const int failures = RunWithoutWriteAccess(dir_, path_, [this] {
    int failed = 0;
    Key writer;
    failed += RegCreateKeyEx(HKEY_LOCAL_MACHINE, "S", KEY_READ | KEY_WRITE, writer.out(), nullptr) !=
              ERROR_ACCESS_DENIED;
    // The same Key can be used again because the call before is expected to fail and leave it
    // null.
    failed += RegOpenKeyEx(HKEY_LOCAL_MACHINE, "S", 0, KEY_ALL_ACCESS, writer.out()) != ERROR_ACCESS_DENIED;
    Key reader;
    failed += RegOpenKeyEx(HKEY_LOCAL_MACHINE, "S", 0, KEY_READ, reader.out()) != ERROR_SUCCESS;
    failed += Query(reader.get(), "v") != std::string("one\0", 4);
    failed += SetString(HKEY_LOCAL_MACHINE, "v", "x") != ERROR_ACCESS_DENIED;
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

// --- Change notification -----------------------------------------------------

TEST_F(RegistryTest, NotificationFiresOnlyForChangesInsideTheWatchedKey) {
  // This handle is for the Sub key, while root below is for Watched itself; the difference is what
  // separates the two notifications.
  Key watched;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Watched\\Sub", KEY_ALL_ACCESS, watched.out(), nullptr),
            ERROR_SUCCESS);
  Key other;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", KEY_ALL_ACCESS, other.out(), nullptr),
            ERROR_SUCCESS);
  Key root;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Watched", 0, KEY_READ, root.out()), ERROR_SUCCESS);
  constexpr unsigned kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET;
  std::unique_ptr<RegChangeNotification> subtree;
  std::unique_ptr<RegChangeNotification> key_only;
  // The flag decides whether changes in subkeys count: subtree includes them and key_only does
  // not.
  ASSERT_EQ(RegNotifyChangeKeyValue(root.get(), true, kFilter, &subtree), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(root.get(), false, kFilter, &key_only), ERROR_SUCCESS);

  // This save changes the same file the notifications depend on, so they must compare the watched
  // key and not merely notice that the file changed.
  ASSERT_EQ(SetString(other.get(), "v", "outside"), ERROR_SUCCESS);
  EXPECT_FALSE(subtree->Wait(200));
  ASSERT_EQ(SetString(watched.get(), "v", "inside"), ERROR_SUCCESS);
  // A wait that timed out does not use up the notification; the same object reports the later
  // change.
  EXPECT_TRUE(subtree->Wait(5000));
  EXPECT_FALSE(key_only->Wait(200));  // the change was below the key itself
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, "unrelated", "x"), ERROR_SUCCESS);
  EXPECT_FALSE(key_only->Wait(200));

  // Another process's save, a new subkey and the key's own deletion all count.
  std::unique_ptr<RegChangeNotification> again;
  ASSERT_EQ(RegNotifyChangeKeyValue(root.get(), false, kFilter, &again), ERROR_SUCCESS);
  const std::string replacement = dir_ + "/replacement";
  // Appends a section to the saved text, which ends with a blank line, and so adds a subkey
  // directly below Watched.
  WriteFile(replacement, ReadFile(path_) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Watched\\New]\n\n");
  ASSERT_EQ(std::rename(replacement.c_str(), path_.c_str()), 0);
  EXPECT_TRUE(again->Wait(5000));
  // The earlier notification, still pending after its two timeouts, must report the new subkey as
  // well; with a limit of 0 it has to know already.
  EXPECT_TRUE(key_only->Wait(0));

  std::unique_ptr<RegChangeNotification> deletion;
  ASSERT_EQ(RegNotifyChangeKeyValue(other.get(), false, kFilter, &deletion), ERROR_SUCCESS);
  // The key is deleted by its path while the watching handle to it is still open.
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other"), ERROR_SUCCESS);
  EXPECT_TRUE(deletion->Wait(5000));
}

TEST_F(RegistryTest, NotificationNeedsNotifyAccess) {
  Key key;
  // The handle may set values but was not opened for notification, so creating the key succeeds
  // and only the request below is refused.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "S", KEY_SET_VALUE, key.out(), nullptr), ERROR_SUCCESS);
  std::unique_ptr<RegChangeNotification> notification;
  EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), true, REG_NOTIFY_CHANGE_LAST_SET, &notification), ERROR_ACCESS_DENIED);
  // A refused request must leave the caller's pointer empty.
  EXPECT_EQ(notification, nullptr);
}

}  // namespace
}  // namespace platform
