// The registry key wrapper: reads with defaults, multi-strings, the prefix
// search, enumeration, writes and C019, and the file open with retry.
#include "common/base/regkey.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/exceptions.h"
#include "platform/lasterror.h"
#include "tests/base/engine_fixture.h"
#include "tests/permission_override.h"
#include "tests/temp_dir.h"

namespace {

using platform::HKEY_LOCAL_MACHINE;

using testing_support::DropPermissionOverride;
using testing_support::WriteFile;

// An engine with a registry file of its own, named by FENNOR_REGISTRY.
class RegKeyTest : public EngineTest {
 protected:
  // Saves the variable's old value before the first UseFile call overwrites it. The test then
  // starts on a file with nothing but the header line, so a key exists only once the test has made
  // it.
  void SetUp() override {
    EngineTest::SetUp();
    if (const char* old = std::getenv("FENNOR_REGISTRY")) saved_env_ = old;
    UseFile("Windows Registry Editor Version 5.00\n");
  }
  void TearDown() override {
    // A variable that was not set before is removed again instead of being set to an empty text,
    // so later tests in the same process find the environment as it was.
    if (saved_env_) {
      ::setenv("FENNOR_REGISTRY", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("FENNOR_REGISTRY");
    }
    EngineTest::TearDown();
  }

  // Writes a registry file under a new name and points FENNOR_REGISTRY at it.
  void UseFile(const std::string& text) {
    // The counter gives every call a new path, registry1.reg, then registry2.reg and so on, so a
    // test that calls this in a loop begins each round without the keys of the round before.
    registry_ = dir_ + "/registry" + std::to_string(++files_) + ".reg";
    WriteFile(registry_, text);
    ::setenv("FENNOR_REGISTRY", registry_.c_str(), 1);
  }

  // Stores raw bytes with a type, below HKEY_LOCAL_MACHINE.
  void SetRaw(const char* subkey, const char* name, unsigned type, const std::string& data) {
    // Goes to the platform calls directly, because the wrapper's SetString adds a closing NUL and
    // these tests also need values stored without one. A failed ASSERT here leaves this helper but
    // not the test that called it.
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, subkey, platform::KEY_ALL_ACCESS, &key, nullptr), 0);
    ASSERT_EQ(platform::RegSetValueEx(key, name, type, reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<unsigned>(data.size())),
              0);
    platform::RegCloseKey(key);
  }

  // The stored bytes of a value, or nullopt.
  std::optional<std::string> RawValue(const char* subkey, const char* name, unsigned* type = nullptr) {
    // The handle is opened anew for each call, so what comes back is what the registry holds and
    // not what a GRegKey of the test may remember.
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, platform::KEY_READ, &key) != 0) return std::nullopt;
    unsigned size = 0;
    std::optional<std::string> data;
    // The first query passes no buffer and yields just the size and the type; the second fills a
    // buffer of that size. A value of zero bytes therefore gives an empty string, which stays
    // distinct from the nullopt of a missing value.
    if (platform::RegQueryValueEx(key, name, type, nullptr, &size) == 0) {
      data.emplace(size, '\0');
      platform::RegQueryValueEx(key, name, type, reinterpret_cast<unsigned char*>(data->data()), &size);
    }
    platform::RegCloseKey(key);
    return data;
  }

  // Must stay declared before dir_: members are initialised in the order of their declaration, and
  // dir_ reads this object's path.
  testing_support::TempDir registry_dir_{"fennor_regkey_"};
  const std::string dir_ = registry_dir_.path();
  std::string registry_;
  int files_ = 0;
  std::optional<std::string> saved_env_;
};

TEST_F(RegKeyTest, AKeyThatDidNotOpenAnswersWithItsDefaults) {
  GRegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", false);
  EXPECT_FALSE(key.IsOpen());
  EXPECT_EQ(key.GetError(), platform::ERROR_FILE_NOT_FOUND);
  // Each getter hands back what the caller passed in, a null default included. The type and the
  // counts answer -1, which leaves 0 free for a key that is open but empty, and the enumerators
  // answer null, which ends a loop over them at once.
  EXPECT_EQ(key.GetDWORD("any", 7), 7u);
  EXPECT_STREQ(key.GetString("any", "fallback"), "fallback");
  EXPECT_EQ(key.GetString("any", nullptr), nullptr);
  EXPECT_EQ(key.GetValueType("any"), -1);
  EXPECT_EQ(key.GetSubKeyCount(), -1);
  EXPECT_EQ(key.GetValueCount(), -1);
  EXPECT_EQ(key.EnumKey(0), nullptr);
  EXPECT_EQ(key.EnumValue(0), nullptr);
  // On a key that never opened, a write returns false without raising C019, unlike a failed write
  // on an open key. The LoggedReports check at the end confirms that no report was made either.
  EXPECT_FALSE(key.SetString("any", "x"));
  EXPECT_FALSE(key.SetDWORD("any", 1));
  EXPECT_NE(std::string(key.ErrorText()), "");
  EXPECT_EQ(key.GetPath(), "SOFTWARE\\Missing");
  EXPECT_EQ(LoggedReports(), 0);
}

TEST_F(RegKeyTest, ReadsTakeTheirDefaultUnlessTheTypeFits) {
  // The bytes are stored low byte first, so 2A 00 00 00 reads as 42. The explicit length is needed
  // because a std::string built from a bare literal would stop at the first NUL.
  SetRaw("SOFTWARE\\T", "dword", platform::REG_DWORD, std::string("\x2A\0\0\0", 4));
  SetRaw("SOFTWARE\\T", "text", platform::REG_SZ, std::string("hello\0", 6));
  SetRaw("SOFTWARE\\T", "expand", platform::REG_EXPAND_SZ, std::string("%PATH%\0", 7));
  SetRaw("SOFTWARE\\T", "binary", platform::REG_BINARY, "\x01\x02");
  // Three bytes and no terminator: the reader has to go by the stored size and end the text
  // itself.
  SetRaw("SOFTWARE\\T", "no nul", platform::REG_SZ, "abc");
  SetRaw("SOFTWARE\\T", "multi", platform::REG_MULTI_SZ, std::string("one\0two\0\0", 9));
  // The empty string between the two NULs ends the list, so "b" is never reached and the result is
  // "a".
  SetRaw("SOFTWARE\\T", "multi gap", platform::REG_MULTI_SZ, std::string("a\0\0b\0\0", 6));
  // A list without its closing NULs ends with the data, so the last string still counts and the
  // result is "x" and "y" on two lines.
  SetRaw("SOFTWARE\\T", "multi open", platform::REG_MULTI_SZ, std::string("x\0y", 3));
  // The path is spelled in lower case although the key was made in upper case, so this also checks
  // that case is ignored when a key is looked up.
  GRegKey key(HKEY_LOCAL_MACHINE, "software\\t", false);
  ASSERT_TRUE(key.IsOpen());

  struct Case {
    const char* name;
    const char* text;  // GetString with the default "default"
    uint32_t number;   // GetDWORD with the default 99
    int type;
  } cases[] = {
      {"dword", "default", 42, platform::REG_DWORD},
      {"text", "hello", 99, platform::REG_SZ},
      {"expand", "default", 99, platform::REG_EXPAND_SZ},
      {"binary", "default", 99, platform::REG_BINARY},
      {"no nul", "abc", 99, platform::REG_SZ},
      {"multi", "one\ntwo", 99, platform::REG_MULTI_SZ},
      {"multi gap", "a", 99, platform::REG_MULTI_SZ},
      {"multi open", "x\ny", 99, platform::REG_MULTI_SZ},
      {"missing", "default", 99, -1},
  };
  // Every value goes through both getters, so a type that does not fit one of them shows as that
  // getter's default: "dword" gives 42 as a number but "default" as text, and REG_EXPAND_SZ fits
  // neither.
  for (const Case& c : cases) {
    EXPECT_STREQ(key.GetString(c.name, "default"), c.text) << c.name;
    EXPECT_EQ(key.GetDWORD(c.name, 99), c.number) << c.name;
    EXPECT_EQ(key.GetValueType(c.name), c.type) << c.name;
  }
  key.GetDWORD("missing", 0);
  EXPECT_EQ(key.GetError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegKeyTest, MultiStringsAndDwordsAreWrittenAsStored) {
  GRegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\W", true);
  ASSERT_TRUE(key.IsOpen());
  // A line feed separates the strings here and becomes a NUL in the registry, with a second NUL to
  // close the list: "one", NUL, "two", NUL, NUL make the nine bytes compared below.
  EXPECT_TRUE(key.SetString("multi", "one\ntwo", platform::REG_MULTI_SZ));
  EXPECT_TRUE(key.SetString("text", "plain"));
  // A null text is stored as an empty string, one NUL byte, and counts as a successful write.
  EXPECT_TRUE(key.SetString("null", nullptr));
  EXPECT_TRUE(key.SetDWORD("number", 0x01020304));
  // The type argument changes the label and not the data: 5 is still written as four bytes, low
  // byte first.
  EXPECT_TRUE(key.SetDWORD("typed", 5, platform::REG_BINARY));
  unsigned type = 0;
  EXPECT_EQ(RawValue("SOFTWARE\\W", "multi", &type), std::string("one\0two\0\0", 9));
  EXPECT_EQ(type, platform::REG_MULTI_SZ);
  EXPECT_EQ(RawValue("SOFTWARE\\W", "text"), std::string("plain\0", 6));
  EXPECT_EQ(RawValue("SOFTWARE\\W", "null"), std::string("\0", 1));
  EXPECT_EQ(RawValue("SOFTWARE\\W", "number"), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(RawValue("SOFTWARE\\W", "typed", &type), std::string("\x05\0\0\0", 4));
  EXPECT_EQ(type, platform::REG_BINARY);
  EXPECT_STREQ(key.GetString("multi", nullptr), "one\ntwo");
}

TEST_F(RegKeyTest, SubkeysAndValuesEnumerate) {
  GRegKey parent(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent", true);
  // Each temporary creates its subkey and closes it again within the statement. The names are out
  // of order so that the enumeration below shows sorting and not the order of creation.
  for (const char* name : {"zulu", "Alpha", "mike"}) GRegKey(parent, name, true);
  parent.SetString("second", "2");
  parent.SetString("first", "1");
  EXPECT_EQ(parent.GetSubKeyCount(), 3);
  EXPECT_EQ(parent.GetValueCount(), 2);
  std::vector<std::string> keys;
  for (int i = 0; const char* name = parent.EnumKey(i); ++i) keys.emplace_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "mike", "zulu"}));
  std::vector<std::string> values;
  for (int i = 0; const char* name = parent.EnumValue(i); ++i) values.emplace_back(name);
  // Values, unlike subkeys, come in the order they were written: "second" was set before "first".
  EXPECT_EQ(values, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(parent.GetError(), platform::ERROR_NO_MORE_ITEMS);

  GRegKey child(parent, "MIKE", false);
  EXPECT_TRUE(child.IsOpen());
  // The path repeats the spelling the caller asked for, "MIKE", although the key was created as
  // "mike".
  EXPECT_EQ(child.GetPath(), "SOFTWARE\\Parent\\MIKE");
}

TEST_F(RegKeyTest, PrefixSearchFindsTheLongestKeyKeepingTwoCharacters) {
  struct Case {
    std::vector<const char*> present;
    const char* wanted;
    bool search;
    const char* opened;  // the path of the key that opens, or null
  } cases[] = {
      {{"SOFTWARE\\V\\shop"}, "SOFTWARE\\V\\shop2", true, "SOFTWARE\\V\\shop"},
      {{"SOFTWARE\\V\\shop", "SOFTWARE\\V\\sho"}, "SOFTWARE\\V\\shop2", true, "SOFTWARE\\V\\shop"},
      {{"SOFTWARE\\V\\shop2", "SOFTWARE\\V\\shop"}, "SOFTWARE\\V\\shop2", true, "SOFTWARE\\V\\shop2"},
      // Two characters after the last "\" are the shortest prefix tried.
      {{"SOFTWARE\\V\\sh"}, "SOFTWARE\\V\\shop2", true, "SOFTWARE\\V\\sh"},
      {{"SOFTWARE\\V\\s"}, "SOFTWARE\\V\\shop2", true, nullptr},
      {{"SOFTWARE\\V\\shop"}, "SOFTWARE\\V\\shop2", false, nullptr},
      // Without a "\", three characters are the shortest.
      {{"sho"}, "shop2", true, "sho"},
      {{"sh"}, "shop2", true, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh file for every case matters here: a "shop" left over from the first case would open
    // in the cases that expect nothing to be found.
    UseFile("Windows Registry Editor Version 5.00\n");
    for (const char* present : c.present) GRegKey(HKEY_LOCAL_MACHINE, present, true);
    // With the search on, the last part loses one character at a time: "shop2", "shop", "sho",
    // "sh". The first that exists wins, which is why "shop" is chosen over "sho" when both are
    // present.
    GRegKey key(HKEY_LOCAL_MACHINE, c.wanted, false, c.search);
    EXPECT_EQ(key.IsOpen(), c.opened != nullptr) << c.wanted << " with " << c.present[0];
    if (c.opened != nullptr) {
      EXPECT_EQ(key.GetPath(), c.opened) << c.wanted << " with " << c.present[0];
    } else {
      EXPECT_EQ(key.GetError(), platform::ERROR_FILE_NOT_FOUND);
    }
  }
  // Below a parent key, the subkey's name is searched and the path follows.
  UseFile("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\V\\shop]\n");
  GRegKey parent(HKEY_LOCAL_MACHINE, "SOFTWARE\\V", false);
  // The path is built from the parent's path and the name that was found, so it ends in "shop" and
  // not in the "shop2" that was asked for.
  GRegKey engine(parent, "shop2", false, true);
  EXPECT_TRUE(engine.IsOpen());
  EXPECT_EQ(engine.GetPath(), "SOFTWARE\\V\\shop");
}

// Takes the C019 a call throws; fails the test when it throws nothing.
GExcHolder CatchRegistryError(const std::function<void()>& call) {
  // The engine throws a pointer, so a pointer is caught. The holder is set up before Handled is
  // called and is what the caller receives, so the message can still be read after the catch
  // block. Callers must test the result, since null means that nothing was thrown.
  try {
    call();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return hold;
  }
  return nullptr;
}

TEST_F(RegKeyTest, AFailedWriteRaisesC019NamingTheKeyAndTheReason) {
  GRegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\App", true);
  ASSERT_TRUE(key.IsOpen());
  // A file broken behind the key's back cannot be written.
  WriteFile(registry_, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:zz\n");
  // The fourth argument turns the exception into a plain false. This call adds no report, so the
  // count of 2 at the end belongs to the two calls that raise.
  EXPECT_FALSE(key.SetString("Setting", "x", platform::REG_SZ, true));
  GExcHolder error = CatchRegistryError([&] { key.SetString("Setting", "x"); });
  ASSERT_TRUE(error);
  GErrMsg* message = error->GetMessage();
  EXPECT_EQ(message->GetCode(), "C019");
  EXPECT_EQ(message->GetParam("name")->GetCStr(), "Setting");
  EXPECT_EQ(message->GetParam("keyname")->GetCStr(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App");
  EXPECT_EQ(message->GetParam("reason")->GetCStr(), "registry file '" + registry_ + "' line 4: bad hex byte \"zz\"");
  EXPECT_FALSE(message->GetParam("user")->GetCStr().IsEmpty());
  EXPECT_NE(message->GetText().view().find(
                "Cannot update registry value Setting under registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App"),
            std::string_view::npos);
  EXPECT_TRUE(CatchRegistryError([&] { key.SetDWORD("Number", 1); }));
  EXPECT_EQ(LoggedReports(), 2);
}

TEST_F(RegKeyTest, CreatingWithoutWriteAccessOpensReadOnlyAndWritesRaiseC019) {
  UseFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\RO]\n\"v\"=\"stored\"\n");
  // The child cannot write the file: it and its directory are read-only,
  // and a child running as root gives up the capabilities that pass over
  // permission bits (it stays the owner, so it still reaches the folder
  // wherever the temporary folder lies). Its exit code counts the failed
  // checks.
  ::chmod(registry_.c_str(), 0444);
  ::chmod(dir_.c_str(), 0555);
  // Assertions made in the child would not reach the parent's test result, so the child adds up
  // its failures in an int and reports them through its exit code. It leaves by _exit, which skips
  // the destructors of the fixture that the parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 100 lies above any count the checks below can reach, so a child that could not drop its
    // rights is told apart from failed checks.
    if (::geteuid() == 0 && !DropPermissionOverride()) ::_exit(100);
    int failed = 0;
    {
      GRegKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", true);
      failed += !key.IsOpen();
      failed += std::string(key.GetString("v", "")) != "stored";
      // Every term is written so that true means failure; here a write that succeeds is the
      // failure. The error must be read right after it, before another call can replace it.
      failed += key.SetString("v", "new", platform::REG_SZ, true);
      failed += key.GetError() != platform::ERROR_ACCESS_DENIED;
      GExcHolder error = CatchRegistryError([&] { key.SetString("v", "new"); });
      failed += !error;
      // A missing exception was already counted on the line above; without this test the null
      // holder would be dereferenced.
      if (error) {
        failed += error->GetMessage()->GetCode() != "C019";
        failed += error->GetMessage()->GetParam("keyname")->GetCStr() != "HKEY_LOCAL_MACHINE\\SOFTWARE\\RO";
        failed += error->GetMessage()->GetParam("name")->GetCStr() != "v";
      }
      // A key that does not exist cannot be made at all.
      GRegKey missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", true);
      failed += missing.IsOpen();
      failed += missing.GetError() != platform::ERROR_FILE_NOT_FOUND;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir_.c_str(), 0700);
  // Comes after the folder is writable again, because a failed ASSERT ends the test on the spot.
  // WEXITSTATUS has a meaning only if the child exited by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FOpenRetryTest, AMissingFileFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FOpenRetry("/nonexistent/fennor/file", "r"), nullptr);
  // Each retry would wait a second, 31 in all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(platform::GetLastError(), 2u);
}

// The descriptor a timer signal frees while FOpenRetry waits.
int g_freed_fd = -1;

TEST(FOpenRetryTest, WaitsWhileTheProcessHasNoFileHandleLeft) {
  // In a child whose descriptors are all taken; one is freed after 300 ms.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
    // Takes descriptors until dup fails and remembers the last one it got. The low limit of 64
    // keeps the loop short.
    for (int fd; (fd = ::dup(0)) >= 0;) g_freed_fd = fd;
    if (g_freed_fd < 0) ::_exit(101);
    ::signal(SIGALRM, [](int) { ::close(g_freed_fd); });
    // The interval stays zero, so the alarm fires once.
    itimerval timer{};
    timer.it_value.tv_usec = 300000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::FILE* file = FOpenRetry("/dev/null", "r");
    // The first attempt finds no descriptor, the alarm frees one after 300 ms, and the retry after
    // a second succeeds. Exit code 2 marks a return before 900 ms, which would mean that the wait
    // was skipped or cut short by the signal; the 100 ms below a full second are slack.
    const auto waited = std::chrono::steady_clock::now() - start;
    ::_exit(file == nullptr ? 1 : waited < std::chrono::milliseconds(900) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
