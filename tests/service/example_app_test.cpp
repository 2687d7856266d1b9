// The example configuration end to end: the built program runs on a copy of
// examples/ as the run command runs it (the project folder as its working
// folder, the example's ODBC drivers and data sources, its database made
// from the schema), and a file dropped into the "Import" section's folder
// travels through the engine's page into the SQLite database, the real
// SQLite ODBC driver beneath.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The bytes of a file as SQLite's hex() spells them.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

class ExampleAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = FENNOR_SOURCE_DIR "/examples";
    fs::create_directories(examples_);
    fs::copy(source / "app", examples_ / "app", fs::copy_options::recursive);
    fs::copy(source / "odbc", examples_ / "odbc", fs::copy_options::recursive);
    fs::copy_file(source / "registry.reg", examples_ / "registry.reg");
    for (const char* folder : {"inbox", "sent", "outbox", "import", "imported", "rejected", "data", "logs"}) {
      fs::create_directories(examples_ / folder);
    }
    ASSERT_EQ(Sqlite(".read app/schema.sql"), "");
  }

  // Runs sqlite3 on the example database in the examples folder; its
  // output.
  std::string Sqlite(const std::string& command) {
    fs::create_directories(dir_ / "sqlite");
    Program sqlite(dir_ / "sqlite", {"/usr/bin/sqlite3", "-bail", "data/app.db", command}, {}, examples_);
    EXPECT_TRUE(sqlite.started());
    EXPECT_TRUE(sqlite.Wait(30000));
    EXPECT_EQ(sqlite.exit_code(), 0) << sqlite.Err();
    return sqlite.Out();
  }

  // The run command's environment for the service, local time UTC.
  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> environment = {
        {"FENNOR_REGISTRY", (examples_ / "registry.reg").string()},
        {"ODBCSYSINI", (examples_ / "odbc").string()},
        {"ODBCINI", (examples_ / "odbc" / "odbc.ini").string()},
        {"TZ", "UTC"},
        // The engine's hand-over event: names of this test only.
        {"FENNOR_EVENT_SCOPE", fs::path(dir_.path()).filename().string() + "_"}};
#if defined(__SANITIZE_ADDRESS__)
    // unixODBC loads its installer library for the driver and unloads it
    // again, keeping the configuration it parsed: loaded from the start it
    // stays nameable, and only its own allocations are left out of the leak
    // report.
    WriteFile(dir_ / "lsan.supp", "leak:libodbcinst.so\n");
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan && *asan ? asan : "") + ":verify_asan_link_order=0";
    environment["LD_PRELOAD"] = "libodbcinst.so.2";
    environment["LSAN_OPTIONS"] = "suppressions=" + dir_ / "lsan.supp";
#endif
    return environment;
  }

  TempDir dir_{"fennor_example_"};
  const fs::path run_ = dir_ / "run";
  const fs::path examples_ = run_ / "examples";
};

// A file becomes a row (its name, modification time, retry count 0 and its
// exact bytes) and moves to examples/imported; a file of the same name
// again is refused by the table and moves to examples/rejected.
TEST_F(ExampleAppTest, AFileBecomesARowAndMovesToImportedAndADuplicateIsRejected) {
  const std::string payload = "it's \"quoted\"\r\nline two: \xC3\x84\xC3\xB6 \\ % & ; --\n";
  const fs::path file = examples_ / "import" / "a.txt";
  WriteFile(file, payload);
  // 2024-05-06 07:08:09 UTC.
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1714979289}}));

  Program program(dir_.path(), {FENNOR_BINARY, "interactive"}, Environment(), run_);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("In Import: moving file 'a.txt' to 'examples/import/../imported/a.txt'", 60000))
      << program.Out() << program.Err();
  EXPECT_EQ(ReadFile(examples_ / "imported" / "a.txt"), payload);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Sqlite("SELECT name || '|' || mtime || '|' || retry || '|' || hex(data) FROM imported"),
            "a.txt|2024-05-06 07:08:09|0|" + Hex(payload) + "\n");

  // The same name again violates the unique key: the page answers 500 and
  // the file moves to examples/rejected, the first row unchanged.
  WriteFile(file, "second");
  ASSERT_TRUE(program.WaitForOutput("In Import: moving file 'a.txt' to 'examples/import/../rejected/a.txt'", 60000))
      << program.Out() << program.Err();
  EXPECT_EQ(ReadFile(examples_ / "rejected" / "a.txt"), "second");
  EXPECT_NE(program.Out().find("returned 500"), std::string::npos) << program.Out();
  EXPECT_EQ(Sqlite("SELECT count(*) || '|' || hex(data) FROM imported"), "1|" + Hex(payload) + "\n");

  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(20000)) << program.Out();
  EXPECT_EQ(program.exit_code(), 0) << program.Err();
  EXPECT_NE(program.Out().find("### Fennor exits ###"), std::string::npos) << program.Out();
}

}  // namespace
