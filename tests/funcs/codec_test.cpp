// The Base64, URL and blob built-ins: Base64 against the system's own
// encoder with the engine's CRLF lines, decoding through line breaks and
// junk, the URL coders' table, blobs of every type nested deep and read
// back, the exact bytes of a blob, hostile blobs, and the temporary files
// that blob_encode must never leave behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/base/zendata.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "platform/files.h"
#include "tests/command_output.h"
#include "tests/funcs/func_fixture.h"
#include "tests/scoped_value_limit.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

// The bytes of a text or binary value.
std::string BytesOf(const ZenItem& item) { return item.GetData() ? std::string(item.GetData()->AsString().view()) : ""; }

// A binary value of the bytes.
refptr<ZenItem> Binary(const std::string& bytes) {
  return new ZenItem(ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())));
}

// length bytes running through every byte value, NUL included.
std::string ByteRun(size_t length) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  return bytes;
}

// What coreutils' base64 makes of the bytes with lines of 72 characters,
// each LF turned into CRLF; the LF it writes after a last line shorter than
// 72 characters is dropped, since only full lines end in a break.
std::string CoreutilsBase64(const std::string& bytes, const std::string& directory) {
  const std::string path = directory + "/base64-input";
  testing_support::WriteFile(path, bytes);
  std::string lines = testing_support::ProgramOutput({"base64", "-w", "72", path});
  const size_t last_line = lines.rfind('\n', lines.size() >= 2 ? lines.size() - 2 : 0);
  const size_t last_start = last_line == std::string::npos || lines.size() < 2 ? 0 : last_line + 1;
  if (!lines.empty() && lines.size() - 1 - last_start < 72) lines.pop_back();
  std::string crlf;
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// The names of the blob files in directory.
std::vector<std::string> BlobFiles(const std::string& directory) {
  std::vector<platform::DirectoryEntry> entries;
  platform::ListDirectory(directory, &entries);
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.name.rfind("blob", 0) == 0) names.push_back(entry.name);
  }
  return names;
}

// A list nested depth levels deep whose every level holds one value of
// each kind under a mixed-case name (lower-case with lower) and the next
// level under "Inner".
refptr<ZenItem> EveryTypeNested(int depth, bool lower) {
  const auto name = [lower](std::string text) {
    if (lower) {
      for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return GStr(text.c_str());
  };
  GDateTime when;
  when.Parse("2023-05-17 08:05:09.123");
  refptr<ZenItem> inner;
  for (int level = 0; level < depth; ++level) {
    const refptr<ZenItem> list = ZenItem::List();
    list->ListAdd(ZenItem(new ZenItemData), name("Nothing"), true);
    list->ListAdd(*ZenItem::Bool(level % 2 == 0), name("Flag"), true);
    list->ListAdd(*ZenItem::Number(level + 0.25, 2), name("Num"), true);
    list->ListAdd(*ZenItem::String("Text"), name("Text"), true);
    list->ListAdd(*Binary(ByteRun(256)), name("Bytes"), true);
    list->ListAdd(ZenItem(ZenItemData::NewDateTime(when)), name("When"), true);
    const refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
    hash->HashSet(ZenItem::String("v").get(), "key");
    list->ListAdd(*hash, name("Map"), true);
    if (inner) list->ListAdd(*inner, name("Inner"), true);
    inner = list;
  }
  return inner;
}

class CodecTest : public testing_support::FuncTest {
 protected:
  // Stores value as the variable name of the session's top scope.
  void Set(const char* name, const refptr<ZenItem>& value) { session_.Top().SetVar(name, value.get()); }

  // The code of the error the built-in raises for the argument ("" when it
  // raises none).
  GStr FailureOf(const char* name, const refptr<ZenItem>& argument) {
    Set("arg", argument);
    const GStr outcome = Eval(GStr::Printf("%s(arg)", name));
    return outcome.Left(4);
  }

  // The blob files left in the engine's temporary directory.
  std::vector<std::string> LeftBlobFiles() { return BlobFiles(GetTempDir(nullptr).c_str()); }

  testing_support::TempDir temp_;
  // The engine's temporary directory lies inside the test's own.
  testing_support::ScopedEnv tmpdir_{"TMPDIR", temp_.path()};
};

// Files written by the process may not grow past limit bytes for the
// object's life; a write past it fails instead of raising a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(CodecTest, Base64MatchesCoreutilsWithCrlfLinesAndDecodesBack) {
  for (size_t length : {0, 1, 2, 3, 54, 55, 108, 1000}) {
    const std::string bytes = ByteRun(length);
    const refptr<ZenItem> encoded = Call("base64_encode", Binary(bytes));
    EXPECT_EQ(encoded->Type(), ZEN_STRING);
    EXPECT_EQ(BytesOf(*encoded), CoreutilsBase64(bytes, temp_.path())) << length;
    const refptr<ZenItem> decoded = Call("base64_decode", encoded);
    EXPECT_EQ(decoded->Type(), ZEN_BINARY) << length;
    EXPECT_EQ(BytesOf(*decoded), bytes) << length;
  }
}

TEST_F(CodecTest, Base64OfAStringEndsAtItsFirstNul) {
  const refptr<ZenItem> text = new ZenItem(ZenItemData::NewString("Ma\0n", 4));
  EXPECT_EQ(BytesOf(*Call("base64_encode", text)), "TWE=");
  EXPECT_EQ(BytesOf(*Call("base64_encode", Binary(std::string("Ma\0n", 4)))), "TWEAbg==");
}

TEST_F(CodecTest, Base64DecodingSkipsLineBreaksAndJunkAndRefusesTruncatedGroups) {
  Expect({
      {"base64_decode('TWFu\r\nTWFu')", "binary: ManMan"},
      {"base64_decode(' T*W!F u')", "binary: Man"},
      {"base64_decode('TWE=junk')", "binary: Ma"},
      {"typeof(base64_decode(''))", "string: binary"},
      {"typeof(base64_decode('TWFuT'))", "string: undef"},
      {"typeof(base64_decode('TWF'))", "string: undef"},
  });
}

TEST_F(CodecTest, UrlCodersFollowTheirTable) {
  Expect({
      {"url_encode('a b-c')", "string: a%20b%2Dc"},
      {"url_encode('Az09_.~+%')", "string: Az09_%2E%7E%2B%25"},
      {"url_encode('')", "string: "},
      {"url_decode('a+b%41')", "string: a bA"},
      {"url_decode('%4a%4A')", "string: JJ"},
      {"url_decode('100%')", "string: 100%"},
  });
  // Bytes above 127, and UTF-16 units written as bytes of the ANSI page
  // (UTF-8).
  const struct {
    const char* name;
    const char* argument;
    const char* bytes;
  } cases[] = {
      {"url_encode", "\xE9\x80", "%E9%80"},
      {"url_decode", "%u00E9", "\xC3\xA9"},
      {"url_decode", "%u20ac%E9", "\xE2\x82\xAC\xE9"},
      {"url_decode", "%u0410", "\xD0\x90"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesOf(*Call(c.name, ZenItem::String(c.argument))), c.bytes) << c.argument;
}

TEST_F(CodecTest, BlobOfANumberIsItsExactStreamForm) {
  EXPECT_EQ(BytesOf(*Call("blob_encode", ZenItem::Number(1.5, 2))), "Z2.2,-1,-1:1.50#");
}

TEST_F(CodecTest, BlobsOfEveryTypeNestedDeepComeBackWithLowerCasedNames) {
  const refptr<ZenItem> blob = Call("blob_encode", EveryTypeNested(100, false));
  EXPECT_EQ(blob->Type(), ZEN_BINARY);
  const refptr<ZenItem> back = Call("blob_decode", blob);
  EXPECT_EQ(BytesOf(*Call("blob_encode", back)), BytesOf(*Call("blob_encode", EveryTypeNested(100, true))));
  // The innermost level, read through the page language.
  Set("back", back);
  std::string path = "back";
  for (int level = 1; level < 100; ++level) path += ".inner";
  Expect({
      {(path + ".num").c_str(), "number: 0.25"},
      {("length(" + path + ".text)").c_str(), "number: 4"},
      {("length(" + path + ".bytes)").c_str(), "number: 256"},
      {("typeof(" + path + ".nothing)").c_str(), "string: undef"},
      {(path + ".when").c_str(), "datetime: 2023-05-17 08:05:09.123"},
      {(path + ".map{'key'}").c_str(), "string: v"},
  });
  EXPECT_EQ(BytesOf(*Call("blob_decode", Call("blob_encode", Binary(ByteRun(300))))), ByteRun(300));
}

TEST_F(CodecTest, BlobsOfRegexpsAndObjectsComeBackAsTheyCan) {
  Set("object", Binary(std::string("Z8.0,-1,-1:undef\0", 17)));
  Set("ident", Binary(std::string("Z5~Who\0" "0,-1,-1:", 15)));
  Expect({
      {"match(blob_decode(blob_encode(regexp('a+', 'i'))), 'xAAy')", "list: ((string)AA)"},
      {"typeof(blob_decode(blob_encode(nothing)))", "string: undef"},
      {"typeof(blob_decode(object))", "string: object"},
      {"objtype(blob_decode(object))", "string: NULL"},
      {"typeof(blob_decode(ident))", "string: identifier"},
  });
}

TEST_F(CodecTest, HostileBlobsFailWithS051) {
  const std::string deep(100000, '\0');
  std::string nesting;
  for (int i = 0; i < 100000; ++i) nesting += "Z6.0,-1,-1::";
  const std::string cases[] = {
      "",
      "X",
      "Z2.2,-1,-1;1.50#",
      "Z3.0,-1,-1:1099511627776=ab",
      "Z7.0,-1,-1:1099511627776=ab",
      "Z99.0,-1,-1:",
      nesting,
      "Z2.2,-1,-1:",
      "Z3.0,-1,-1:5=ab",
      "Z4.0,-1,-1:2023-05-17 08:05:09",
      std::string("Z10.0,-1,-1:(\0\0", 15),
      "Z6.0,-1,-1::Z1.0,-1,-1:T",
  };
  for (const std::string& bytes : cases) EXPECT_EQ(FailureOf("blob_decode", Binary(bytes)), "S051") << bytes.substr(0, 40);
}

TEST_F(CodecTest, BlobDecodeErrorsCarryNoParametersOfTheirOwn) {
  ZenItem args(ZenItemData::NewList());
  args.ListAdd(*Binary("Z2.2,-1,-1;"), GStr(), true);
  ZenItem result;
  try {
    host_.ZenFuncPtr()->Call("Blob_Decode", result, args);
    ADD_FAILURE() << "no error";
  } catch (GFatalExc* failure) {
    const GExcHolder hold(failure);
    failure->Handled();
    GErrMsg& message = *failure->GetMessage();
    EXPECT_EQ(message.GetCode(), GStr("S051"));
    EXPECT_EQ(message.GetText().view().substr(0, 37), "Blob_Decode: Parse error in BLOB data") << message.GetText().c_str();
    EXPECT_EQ(message.GetParam("file"), nullptr);
    EXPECT_EQ(message.GetParam("description"), nullptr);
  }
  EXPECT_EQ(result.GetData(), nullptr);
}

// Values past the size limit (lowered to 1 MiB, a 256th of the product's)
// fail with W037; blob_encode leaves no file behind.
TEST_F(CodecTest, ValuesPastTheSizeLimitFailWithW037AndLeaveNoFile) {
  const testing_support::ScopedValueLimit limit;
  const refptr<ZenItem> big = new ZenItem(ZenItemData::NewBinary(std::string(size_t{200} << 12, 'x').data(), long{200} << 12));
  EXPECT_EQ(FailureOf("base64_encode", big), "W037");
  const refptr<ZenItem> list = ZenItem::List();
  const refptr<ZenItem> part = Binary(std::string(size_t{1} << 12, 'y'));
  for (int i = 0; i < 257; ++i) list->ListAdd(*part, GStr(), true);
  EXPECT_EQ(FailureOf("blob_encode", list), "W037");
  EXPECT_EQ(LeftBlobFiles(), std::vector<std::string>{});
}

TEST_F(CodecTest, BlobEncodeLeavesNoTemporaryFileWhetherItSucceedsOrFails) {
  const refptr<ZenItem> small = EveryTypeNested(3, false);
  const refptr<ZenItem> large = Binary(ByteRun(size_t{1} << 20));
  const std::string expected = BytesOf(*Call("blob_encode", small));
  const FileSizeLimit limit(size_t{64} << 10);
  for (int i = 0; i < 1000; ++i) {
    if (i % 4 == 0) {
      // The file refuses the stream midway.
      EXPECT_EQ(FailureOf("blob_encode", large), "R015") << i;
    } else {
      EXPECT_EQ(BytesOf(*Call("blob_encode", small)), expected) << i;
    }
  }
  EXPECT_EQ(LeftBlobFiles(), std::vector<std::string>{});
}


// Set in the process that runs without any usable temporary directory.
constexpr const char* kNoTempDirFlag = "FENNOR_TEST_NO_TEMPDIR";

TEST(CodecTempDirTest, BlobEncodeWithoutAUsableTemporaryDirectoryFailsWithR013) {
  if (std::getenv(kNoTempDirFlag)) {
    ZEvalHost host;
    ZEvalSession session;
    EXPECT_EQ(testing_support::FirstLine(session.Evaluate("blob_encode(1)")).Left(4), GStr("R013"));
    return;
  }
  // The test runs again in a namespace of its own in which /tmp and /var/tmp
  // are read-only and TMPDIR names no directory. The binary is opened before
  // the mounts and run through that descriptor: a build folder below /tmp
  // is hidden once they are made. Its path comes through the environment,
  // so that no quoting of the shell meets it.
  if (std::system("unshare -Urm true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces";
  const testing_support::ScopedEnv binary("FENNOR_TEST_BINARY", platform::ResolvedPath("/proc/self/exe"));
  const std::string command = std::string(kNoTempDirFlag) +
                              "=1 TMPDIR=/nonexistent unshare -Urm sh -c '"
                              "exec 3<\"$FENNOR_TEST_BINARY\" && "
                              "mount -t tmpfs -o ro none /tmp && mount -t tmpfs -o ro none /var/tmp && "
                              "exec /proc/self/fd/3 --gtest_filter=CodecTempDirTest.* >/dev/null'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
