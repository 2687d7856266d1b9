// The example configuration end to end: the built program runs on a copy of
// examples/ as the run command runs it (the project folder as its working
// folder, the example's ODBC drivers and data sources, its database made
// from the schema), and a file dropped into the "Import" section's folder
// travels through the engine's page into the SQLite database, the real
// SQLite ODBC driver beneath. Further cases: a file holding NUL bytes,
// the request log in its file and in the database, the engine's teardown,
// a restart by a changed engine key, an engine that cannot start (and
// starts once the cause is gone), a database file deleted, replaced,
// empty, made unwritable or full while the service runs, a service started
// without its database file, a service killed while its database file was
// deleted or before a backup was put back (and the README's line that
// makes the file again), a file sent again after its row was stored, and a
// burst of files while another program reads the database.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/command_output.h"
#include "tests/service/log_capture.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CountOf;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The bytes of a file as SQLite's hex() spells them.
std::string UpperHexText(const std::string& bytes) {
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
  std::string Sqlite(const std::string& command) { return SqliteOn("data/app.db", command); }

  // Runs sqlite3 on the database file at path (from the examples folder);
  // its output.
  std::string SqliteOn(const std::string& path, const std::string& command) {
    fs::create_directories(dir_ / "sqlite");
    Program sqlite(dir_ / "sqlite", {"/usr/bin/sqlite3", "-bail", path, command}, {}, examples_);
    EXPECT_TRUE(sqlite.started());
    EXPECT_TRUE(sqlite.Wait(30000));
    EXPECT_EQ(sqlite.exit_code(), 0) << sqlite.Err();
    return sqlite.Out();
  }

  // Replaces the first occurrence of text in the copy's registry (which
  // must hold it); the new file is renamed into place, so that a running
  // service reads it whole.
  void EditRegistry(const std::string& text, const std::string& replacement) {
    const fs::path registry = examples_ / "registry.reg";
    std::string content = ReadFile(registry);
    const size_t at = content.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    content.replace(at, text.size(), replacement);
    WriteFile(dir_ / "registry.new", content);
    fs::rename(dir_ / "registry.new", registry);
  }

  // Adds a section of the service, its value lines given, before "Import".
  void AddSection(const std::string& name, const std::string& lines) {
    const std::string anchor = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\Import]\n";
    EditRegistry(anchor, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\" + name + "]\n" + lines + "\n" + anchor);
  }

  // Files answered with a status the example sends again later are sent
  // again after 2 s rather than a minute.
  void RetrySoon() { EditRegistry("\"Response0-999\"=\"retry 60\"", "\"Response0-999\"=\"retry 2\""); }

  // Files of the "Import" section are sent as soon as they are found
  // rather than after resting 2 s: for the cases that drop many files and
  // check what becomes of them, not when they go. A file still open for
  // writing is not sent all the same.
  void SendAtOnce() {
    EditRegistry("\"URL\"=\"internal://app/public/import.zml\"\n\"InitialDelay\"=dword:00000002\n",
                 "\"URL\"=\"internal://app/public/import.zml\"\n\"InitialDelay\"=dword:00000000\n");
  }

  // Adds value lines to the engine key of the application "app".
  void AddEngineValues(const std::string& lines) {
    const std::string anchor = "\"log directory\"=\"examples/logs\"\n";
    EditRegistry(anchor, anchor + lines);
  }

  // The text of the first file in examples/logs whose name begins with
  // prefix (the monthly log files), empty when there is none.
  std::string LogFile(const std::string& prefix) const {
    for (const fs::directory_entry& entry : fs::directory_iterator(examples_ / "logs")) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return ReadFile(entry.path());
    }
    return "";
  }

  // The line of text that begins with start, up to its end; empty when
  // there is none.
  static std::string LineFrom(const std::string& text, const std::string& start) {
    const size_t at = text.find(start);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  }

  // Waits up to ms until condition holds; whether it does.
  template <typename Condition>
  static bool WaitUntil(Condition condition, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Starts the service in the console on the copy.
  std::unique_ptr<Program> Start() {
    auto program = std::make_unique<Program>(dir_.path(), std::vector<std::string>{FENNOR_BINARY, "interactive"},
                                             Environment(), run_);
    EXPECT_TRUE(program->started());
    return program;
  }

  // Ends the service with signal and expects a clean exit.
  static void Stop(Program& program, int signal) {
    program.Signal(signal);
    ASSERT_TRUE(program.Wait(30000)) << program.Out();
    EXPECT_EQ(program.exit_code(), 0) << program.Err();
    EXPECT_NE(program.Out().find("### Fennor exits ###"), std::string::npos) << program.Out();
  }

  // Loads the schema into the database file while the file name waits for
  // it, and expects that file stored once the schema is there: it moves to
  // examples/imported and is the one row, nothing rejected. Stops the
  // service.
  void ExpectStoredOnceTheSchemaIsLoaded(Program& program, const std::string& name) {
    ASSERT_EQ(Sqlite(".read app/schema.sql"), "");
    ASSERT_TRUE(program.WaitForOutput("moving file '" + name + "' to 'examples/import/../imported/" + name + "'", 60000))
        << program.Out() << program.Err();
    Stop(program, SIGINT);
    EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM imported"), name + "\n");
    EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  }

  // Drops name into examples/import and waits until the service has moved
  // it to examples/imported.
  void ImportFile(Program& program, const std::string& name) {
    WriteFile(examples_ / "import" / name, "content of " + name);
    ASSERT_TRUE(program.WaitForOutput("In Import: moving file '" + name + "' to 'examples/import/../imported/" + name + "'",
                                      60000))
        << program.Out() << program.Err();
  }

  // Drops count files named <prefix>1.txt ... into examples/import and
  // waits until the service has moved them all to examples/imported.
  void ImportFiles(const std::string& prefix, int count) {
    for (int i = 1; i <= count; ++i) {
      WriteFile(examples_ / "import" / (prefix + std::to_string(i) + ".txt"), "content of " + prefix + std::to_string(i));
    }
    auto imported = [&] {
      int found = 0;
      for (const fs::directory_entry& entry : fs::directory_iterator(examples_ / "imported")) {
        found += entry.path().filename().string().rfind(prefix, 0) == 0;
      }
      return found;
    };
    ASSERT_TRUE(WaitUntil([&] { return imported() == count; }, 600000)) << imported() << " of " << count;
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
    // The sanitizers read their options split at blanks: the path is quoted.
    environment["LSAN_OPTIONS"] = "suppressions=\"" + dir_ / "lsan.supp" + "\"";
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
            "a.txt|2024-05-06 07:08:09|0|" + UpperHexText(payload) + "\n");

  // The same name again violates the unique key: the page answers 409 with
  // the reason and the file moves to examples/rejected, the first row
  // unchanged.
  WriteFile(file, "second");
  ASSERT_TRUE(program.WaitForOutput("In Import: moving file 'a.txt' to 'examples/import/../rejected/a.txt'", 60000))
      << program.Out() << program.Err();
  EXPECT_EQ(ReadFile(examples_ / "rejected" / "a.txt"), "second");
  EXPECT_EQ(LineFrom(program.Out(), "In Import: sending of 'a.txt' returned 409 "),
            "In Import: sending of 'a.txt' returned 409 a.txt was imported before (D025)")
      << program.Out();
  EXPECT_EQ(Sqlite("SELECT count(*) || '|' || hex(data) FROM imported"), "1|" + UpperHexText(payload) + "\n");

  program.Signal(SIGINT);
  ASSERT_TRUE(program.Wait(20000)) << program.Out();
  EXPECT_EQ(program.exit_code(), 0) << program.Err();
  EXPECT_NE(program.Out().find("### Fennor exits ###"), std::string::npos) << program.Out();
}

// While another program holds the database's write lock, the page's
// insert waits its 5 s and fails: the page answers 503 with the reason, the
// section's rule sends the file again, and once the lock is gone (let go
// after the 503, however long the machine took to get there) the file is
// imported, not rejected.
TEST_F(ExampleAppTest, AFileThatMeetsALockedDatabaseIsImportedAfterTheLock) {
  RetrySoon();
  SendAtOnce();
  // The engine reads its tables when it starts: the lock is taken after
  // a first file went through.
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "a.txt");
  fs::create_directories(dir_ / "locker");
  const fs::path release = dir_ / "locker/release";
  Program locker(dir_ / "locker",
                 {"/usr/bin/python3", "-c",
                  "import os, sqlite3, sys, time\n"
                  "db = sqlite3.connect('data/app.db', isolation_level=None)\n"
                  "db.execute('BEGIN EXCLUSIVE')\n"
                  "print('locked', flush=True)\n"
                  "while not os.path.exists(sys.argv[1]):\n"
                  "    time.sleep(0.05)\n"
                  "db.execute('COMMIT')\n",
                  release.string()},
                 {}, examples_);
  ASSERT_TRUE(locker.WaitForOutput("locked", 30000)) << locker.Err();
  WriteFile(examples_ / "import" / "b.txt", "waits for the lock");
  ASSERT_TRUE(program->WaitForOutput("In Import: sending of 'b.txt' returned 503 ", 60000))
      << program->Out() << program->Err() << LogFile("error_");
  WriteFile(release, "");
  ASSERT_TRUE(program->WaitForOutput("In Import: moving file 'b.txt' to 'examples/import/../imported/b.txt'", 60000))
      << program->Out() << program->Err() << LogFile("error_");
  EXPECT_EQ(LineFrom(program->Out(), "In Import: sending of 'b.txt' returned 503 "),
            "In Import: sending of 'b.txt' returned 503 b.txt was not imported now: the database is busy or "
            "unreachable (D019)")
      << program->Out();
  EXPECT_EQ(program->Out().find("'b.txt' to 'examples/import/../rejected"), std::string::npos) << program->Out();
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"), "a.txt,b.txt\n");
  EXPECT_TRUE(locker.Wait(30000)) << LogFile("error_") << program->Out();
  EXPECT_EQ(locker.exit_code(), 0) << locker.Err();
  Stop(*program, SIGINT);
}

// A database error that is no busy or locked database (here a trigger
// whose statement fails) is told apart by its state: the page answers 500
// with the reason, and the file moves to examples/rejected instead of
// being sent again for ever.
TEST_F(ExampleAppTest, AnErrorOfAStatementIsNoBusyDatabase) {
  ASSERT_EQ(Sqlite("CREATE TRIGGER audit AFTER INSERT ON imported BEGIN SELECT json('not json'); END"), "");
  std::unique_ptr<Program> program = Start();
  WriteFile(examples_ / "import" / "a.txt", "no table for it");
  ASSERT_TRUE(program->WaitForOutput("In Import: moving file 'a.txt' to 'examples/import/../rejected/a.txt'", 60000))
      << program->Out() << program->Err() << LogFile("error_");
  const std::string line = LineFrom(program->Out(), "In Import: sending of 'a.txt' returned ");
  EXPECT_EQ(line.find("In Import: sending of 'a.txt' returned 500 a.txt was not imported: "), 0u) << program->Out();
  EXPECT_NE(line.find("malformed JSON"), std::string::npos) << line;
  Stop(*program, SIGINT);
}

// A file of 1 MB holding every byte value and long runs of NUL bytes is
// stored whole: its bytes are bound to the insert and sent at execution,
// never written into the statement text, and the file moves to
// examples/imported.
TEST_F(ExampleAppTest, AFileHoldingNulBytesIsStoredExactly) {
  std::string payload;
  while (payload.size() < (1u << 20)) {
    for (int value = 0; value < 256; ++value) payload += static_cast<char>(value);
    payload.append(4096, '\0');
  }
  payload.resize(1u << 20);
  WriteFile(examples_ / "import" / "bytes.bin", payload);

  std::unique_ptr<Program> program = Start();
  ASSERT_TRUE(program->WaitForOutput("In Import: moving file 'bytes.bin' to 'examples/import/../imported/bytes.bin'",
                                     60000))
      << program->Out() << program->Err();
  EXPECT_EQ(ReadFile(examples_ / "imported" / "bytes.bin"), payload);
  EXPECT_EQ(Sqlite("SELECT length(data) || '|' || writefile('stored.bin', data) FROM imported WHERE name = 'bytes.bin'"),
            std::to_string(payload.size()) + "|" + std::to_string(payload.size()) + "\n");
  EXPECT_TRUE(ReadFile(examples_ / "stored.bin") == payload);
  Stop(*program, SIGINT);
}

// A file over the 64 MB an internal URL takes is answered 413 with the
// reason, without being read, and moves to examples/rejected.
TEST_F(ExampleAppTest, AFileOverTheLimitOfAnInternalUrlIsAnswered413AndRejected) {
  const fs::path file = examples_ / "import" / "large.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out.seekp((64 << 20) + 1);
    out << 'x';
  }
  std::unique_ptr<Program> program = Start();
  ASSERT_TRUE(program->WaitForOutput("In Import: moving file 'large.bin' to 'examples/import/../rejected/large.bin'",
                                     60000))
      << program->Out() << program->Err();
  EXPECT_EQ(LineFrom(program->Out(), "In Import: sending of 'large.bin' returned "),
            "In Import: sending of 'large.bin' returned 413 large.bin is larger than 64 MB, the most a file sent to "
            "an internal URL may hold")
      << program->Out();
  EXPECT_EQ(Sqlite("SELECT count(*) FROM imported"), "0\n");
  Stop(*program, SIGINT);
}

// With the log tables in the application's database, ten files give ten
// lines in the request-log file and, once SIGTERM has ended the service,
// ten rows of "reqlog_row", each answered 200 for its page.
TEST_F(ExampleAppTest, TenFilesGiveTenRequestLogLinesAndTenRows) {
  ASSERT_EQ(Sqlite(".read '" FENNOR_SOURCE_DIR "/examples/logtables-sqlite.sql'"), "");
  std::unique_ptr<Program> program = Start();
  for (int i = 0; i < 10; ++i) {
    WriteFile(examples_ / "import" / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  }
  ASSERT_TRUE(WaitUntil([&] { return CountOf(program->Out(), "to 'examples/import/../imported/") == 10; }, 90000))
      << program->Out() << program->Err();
  Stop(*program, SIGTERM);

  const std::string request_log = LogFile("request_");
  EXPECT_EQ(CountOf(request_log, "\n"), 10) << request_log;
  EXPECT_EQ(CountOf(request_log, "/public/import.zml"), 10) << request_log;
  EXPECT_EQ(Sqlite("SELECT count(*) || '|' || min(httpstatus) || '|' || max(httpstatus) FROM reqlog_row"),
            "10|200|200\n");
  EXPECT_EQ(Sqlite("SELECT count(*) FROM reqlog_row JOIN reqlog_string ON path_id = reqlog_string_id "
                   "WHERE string = '/public/import.zml'"),
            "10\n");
}

// A burst of 3,000 files dropped at once while another program runs the
// quick start's query on the database every 20 ms (the real sqlite3, each
// run a process of its own that opens the file, reads and closes it): the
// engine's connections keep their locks on the database and its
// shared-memory file throughout, so each file is stored once, the file is
// whole, nothing is rejected and the service stops cleanly.
TEST_F(ExampleAppTest, ABurstOfFilesIsStoredWhileAnotherProgramReadsTheDatabase) {
  constexpr int kBurstFiles = 3000;
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "first.txt");
  const fs::path staged = dir_ / "staged";
  fs::create_directories(staged);
  for (int i = 0; i < kBurstFiles; ++i) WriteFile(staged / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  for (int i = 0; i < kBurstFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    fs::rename(staged / name, examples_ / "import" / name);
  }

  std::atomic<bool> all_stored{false};
  int reads = 0;
  std::thread reader([&] {
    // At most 100,000 runs (over half an hour): the burst is over long before.
    for (; reads < 100000 && !all_stored.load(); ++reads) {
      testing_support::RunProgram({"/usr/bin/sqlite3", (examples_ / "data" / "app.db").string(),
                                   "SELECT count(*) FROM imported;"});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Until every file is stored, or the service ended.
  auto stored = [&] { return CountOf(program->Out(), "to 'examples/import/../imported/") == kBurstFiles + 1; };
  WaitUntil([&] { return stored() || program->Wait(0); }, 1800000);
  all_stored.store(true);
  reader.join();
  ASSERT_TRUE(stored()) << program->Out() << program->Err() << LogFile("error_");
  EXPECT_GT(reads, 0);
  Stop(*program, SIGINT);
  EXPECT_EQ(Sqlite("PRAGMA integrity_check; SELECT count(*) || '|' || count(DISTINCT name) FROM imported"),
            "ok\n" + std::to_string(kBurstFiles + 1) + "|" + std::to_string(kBurstFiles + 1) + "\n");
  EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  EXPECT_TRUE(fs::is_empty(examples_ / "import"));
}

// A section that posts multipart files to a page of its own: the page reads
// the file's name from the query with http_decode_inputvar, the file part
// and its value as they arrive with http_get_postdata_part and
// http_get_postdata_value, sets a header and answers "201 Created" only
// when they agree; the section's rule for 201 moves the file, and the
// request-log line has the status.
TEST_F(ExampleAppTest, APageAnswers201ForAPostedFileAndTheRuleFor201MovesIt) {
  WriteFile(examples_ / "app" / "public" / "upload.zml",
            "<zpage async_postdata=\"true\"/><zif cond=\"http_get_postdata_part().filename == "
            "http_decode_inputvar(request::querystring, 'filename')[0] && "
            "length(http_get_postdata_value(1000000000000)) == 11 && "
            "http_setheader('X-Upload', http_getvar('URL')) && http_response('201 Created')\">stored</zif>");
  fs::create_directories(examples_ / "posted");
  AddSection("Posted",
             "\"Directory\"=\"examples/posted\"\n"
             "\"URL\"=\"internal://app/public/upload.zml\"\n"
             "\"Content-Type\"=\"multipart/form-data; boundary=XyZ\"\n"
             "\"InitialDelay\"=dword:00000002\n"
             "\"Response201\"=\"move ../imported\"\n"
             "\"Response0-999\"=\"retry 60\"\n");
  std::unique_ptr<Program> program = Start();
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\neleven byte\r\n--XyZ--\r\n";
  WriteFile(examples_ / "posted" / "up.txt", body);
  ASSERT_TRUE(program->WaitForOutput("In Posted: moving file 'up.txt' to 'examples/posted/../imported/up.txt'", 60000))
      << program->Out() << program->Err();
  EXPECT_EQ(ReadFile(examples_ / "imported" / "up.txt"), body);
  Stop(*program, SIGINT);
  const std::string line = LineFrom(LogFile("request_"), "");
  EXPECT_NE(line.find("/public/upload.zml"), std::string::npos) << line;
  EXPECT_NE(line.find(" 201 "), std::string::npos) << line;
}

// The example's start page needs no login: a file sent to it is answered
// 200 with the table of the files imported so far.
TEST_F(ExampleAppTest, TheStartPageAnswersWithTheImportedFiles) {
  fs::create_directories(examples_ / "start");
  AddSection("Start",
             "\"Directory\"=\"examples/start\"\n"
             "\"URL\"=\"internal://app/public/index.zml\"\n"
             "\"InitialDelay\"=dword:00000000\n"
             "\"Response200\"=\"delete\"\n");
  EditRegistry("\"Loglevel\"=dword:00000003", "\"Loglevel\"=dword:00000004");
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "a.txt");
  WriteFile(examples_ / "start" / "show.txt", "");
  ASSERT_TRUE(program->WaitForOutput("In Start: removing file 'show.txt'", 60000)) << program->Out() << program->Err();
  const std::string out = program->Out();
  const size_t answer = out.find("In Start: sending of 'show.txt' returned 200");
  ASSERT_NE(answer, std::string::npos) << out;
  EXPECT_NE(out.find("<h1>Imported files</h1>", answer), std::string::npos) << out;
  EXPECT_NE(out.find("<td>a.txt</td>", answer), std::string::npos) << out;
  Stop(*program, SIGINT);
}

// A failed page's line in the service log is the engine's error as plain
// text on one line: no tags, no character references, no line feeds; the
// characters a peer's markup wrote as references (an error the page
// recorded before it failed) are in UTF-8, as the log's other text. The
// page fails before it writes anything; its status is not what is looked
// at (a page that wrote before it failed may have sent 200 already, as an
// answer the engine flushes early on a slow machine).
TEST_F(ExampleAppTest, AFailedPagesLineIsPlainText) {
  WriteFile(examples_ / "app" / "public" / "run.zml",
            "<zprocdef name=\"total\"><zprocbody>\n${(none) (1 / 0)}</zprocbody></zprocdef>\n"
            "${(none) error_addrow([code => 'X001', error => 'Peer', info => '<p>Caf&#233; &#8364;5 &#x1F600;</p>'])}\n"
            "<@total/>\n<p>total</p>\n");
  fs::create_directories(examples_ / "run");
  AddSection("Run",
             "\"Directory\"=\"examples/run\"\n"
             "\"URL\"=\"internal://app/public/run.zml\"\n"
             "\"InitialDelay\"=dword:00000000\n"
             "\"Response0-999\"=\"delete\"\n");
  std::unique_ptr<Program> program = Start();
  WriteFile(examples_ / "run" / "r.txt", "r");
  ASSERT_TRUE(program->WaitForOutput("In Run: removing file 'r.txt'", 60000)) << program->Out() << program->Err();
  const std::string line = LineFrom(program->Out(), "In Run: sending of 'r.txt' returned ");
  ASSERT_FALSE(line.empty()) << program->Out();
  EXPECT_NE(line.find(" S004 "), std::string::npos) << line;
  EXPECT_NE(line.find("Division by zero"), std::string::npos) << line;
  EXPECT_NE(line.find("X001 Peer: Café €5 😀"), std::string::npos) << line;
  for (const char* markup : {"<", "&#", "&lt;", "&amp;", "\\x0A", "\\x09"}) {
    EXPECT_EQ(line.find(markup), std::string::npos) << markup << " in " << line;
  }
  Stop(*program, SIGINT);
}

// The engine's teardown runs to its end when the service exits: the error
// log has the unloading line, and with the engine tracing its scopes and
// lines the teardown's trace (renamed to unload.old once closed) has its
// "Completed at".
TEST_F(ExampleAppTest, TheEnginesTeardownCompletesAtExit) {
  AddEngineValues("\"trace options\"=dword:00000005\n");
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "a.txt");
  Stop(*program, SIGTERM);
  EXPECT_NE(LogFile("error_").find("unloading app, pid "), std::string::npos) << LogFile("error_");
  const std::string trace = ReadFile(examples_ / "logs" / "unload.old");
  EXPECT_NE(trace.find("GGlobal::~GGlobal"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Completed at "), std::string::npos) << trace;
  EXPECT_FALSE(fs::exists(examples_ / "logs" / "unload.trc"));
}

// With "auto reload" a change of the engine key restarts the engine, and
// the next file is answered 200 by the restarted engine.
TEST_F(ExampleAppTest, AChangedEngineKeyRestartsTheEngineWithAutoReload) {
  AddEngineValues("\"auto reload\"=dword:00000001\n");
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "before.txt");

  AddEngineValues("\"strip whitespace\"=dword:00000000\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return LogFile("error_").find("detected changes in registry settings") != std::string::npos; }, 60000))
      << LogFile("error_");
  ImportFile(*program, "after.txt");
  EXPECT_NE(program->Out().find("sending of 'after.txt' returned 200"), std::string::npos) << program->Out();
  // Each start of the engine has its line in the error log.
  EXPECT_EQ(CountOf(LogFile("error_"), "started app version"), 2) << LogFile("error_");
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"),
            "after.txt,before.txt\n");
  Stop(*program, SIGINT);
}

// An engine that is not ready answers 503 with the reason on the file's
// log line, and the example's rules keep the file to send it again: a
// missing data file, a missing database folder, and an application the
// registry does not know (said at start, beside the Ready line). The
// reason is logged once, without a stack dump, and the engine is not
// started again at every file.
TEST_F(ExampleAppTest, AnEngineThatIsNotReadyAnswers503WithTheReasonAndTheFileStays) {
  struct Case {
    const char* name;
    const char* registry_text;  // replaced in the registry by the next one (null: none)
    const char* replacement;
    bool database_folder_away;
    bool configuration_error;
    const char* reason;
  };
  const Case cases[] = {
      {"data file", "\"log directory\"=\"examples/logs\"\n",
       "\"log directory\"=\"examples/logs\"\n\"datafile\"=\"missing.wad\"\n", false, false,
       "C006 Missing application data: The specified application datafile 'examples/app/missing.wad' cannot be "
       "read."},
      {"database folder", nullptr, nullptr, true, false,
       "D020 Cannot connect to database: Cannot connect to datasource 'fennor_app'"},
      {"application name", "internal://app/public", "internal://ap/public", false, true,
       "the application 'ap' of the internal URLs has no key "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\ap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) SetUp();
    SendAtOnce();
    if (c.registry_text) EditRegistry(c.registry_text, c.replacement);
    if (c.database_folder_away) fs::rename(examples_ / "data", examples_ / "away");
    std::unique_ptr<Program> program = Start();
    ASSERT_TRUE(program->WaitForOutput("Ready: watching", 60000)) << program->Out() << program->Err();
    const int start_reports = CountOf(program->Err(), "Global::Init() caught exception");
    for (const char* name : {"a.txt", "b.txt"}) {
      WriteFile(examples_ / "import" / name, "kept");
      ASSERT_TRUE(program->WaitForOutput(std::string("sending of '") + name + "' returned 503 The engine is not ready: " +
                                             c.reason,
                                         60000))
          << program->Out() << program->Err();
    }
    Stop(*program, SIGINT);
    const std::string out = program->Out();
    EXPECT_EQ(CountOf(out, "] The engine is not ready: "), 1) << out;
    EXPECT_EQ(CountOf(out, "] Configuration error: "), c.configuration_error ? 1 : 0) << out;
    // The service log has no stack dump; the engine's own error report of
    // its one start is not repeated per file.
    EXPECT_EQ(out.find("stack dump"), std::string::npos) << out;
    EXPECT_EQ(CountOf(program->Err(), "Global::Init() caught exception"), start_reports) << program->Err();
    for (const char* name : {"a.txt", "b.txt"}) EXPECT_EQ(ReadFile(examples_ / "import" / name), "kept") << name;
    EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
    fs::remove_all(examples_);
  }
}

// An engine that could not start is started again at the next file once
// the service key's retry delay has passed: the first file after the
// database folder is back is imported, and so is the file answered 503
// before it.
TEST_F(ExampleAppTest, AnEngineThatDidNotStartStartsAtTheNextFileOnceTheCauseIsGone) {
  EditRegistry("\"Loglevel\"=dword:00000003\n", "\"Loglevel\"=dword:00000003\n\"EngineRetryDelay\"=dword:00000001\n");
  RetrySoon();
  fs::rename(examples_ / "data", examples_ / "away");
  std::unique_ptr<Program> program = Start();
  WriteFile(examples_ / "import" / "a.txt", "first");
  ASSERT_TRUE(program->WaitForOutput("sending of 'a.txt' returned 503 The engine is not ready: D020", 60000))
      << program->Out() << program->Err();
  fs::rename(examples_ / "away", examples_ / "data");
  WriteFile(examples_ / "import" / "b.txt", "second");
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(examples_ / "imported" / "a.txt") && fs::exists(examples_ / "imported" / "b.txt"); },
      60000))
      << program->Out() << program->Err();
  Stop(*program, SIGINT);
  EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"), "a.txt,b.txt\n");
}

// The database file deleted (with its -wal and -shm) between two imports:
// the engine notices before the second write, logs it in its error log
// and answers 503 with the reason while the file is missing; once the file
// is made again from the schema, the file is stored in it. No row goes
// into the deleted file.
TEST_F(ExampleAppTest, ADeletedDatabaseFileIsNoticedAndTheFileWaitsUntilItIsBack) {
  RetrySoon();
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "a.txt");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(examples_ / "data" / (std::string("app.db") + suffix));
  WriteFile(examples_ / "import" / "b.txt", "second");
  ASSERT_TRUE(program->WaitForOutput("sending of 'b.txt' returned 503 b.txt was not imported now: Cannot connect to "
                                     "datasource 'fennor_app': the database file '",
                                     60000))
      << program->Out() << program->Err();
  EXPECT_NE(program->Out().find("app.db' was deleted or replaced while in use (D020)"), std::string::npos)
      << program->Out();
  ASSERT_TRUE(program->WaitForOutput("app.db' is missing (D020)", 60000)) << program->Out();
  ASSERT_EQ(Sqlite(".read app/schema.sql"), "");
  ASSERT_TRUE(program->WaitForOutput("moving file 'b.txt' to 'examples/import/../imported/b.txt'", 60000))
      << program->Out() << program->Err();
  Stop(*program, SIGINT);
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM imported"), "b.txt\n");
  EXPECT_EQ(CountOf(LogFile("error_"), "was deleted or replaced while in use; its connections are closed"), 1)
      << LogFile("error_");
  EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
}

// The database file deleted or replaced while the service runs, in three
// ways: deleted and made again after a clean stop, made anew beside it
// and moved over it, and a backup copy moved over it (a file stored after
// the copy was taken goes with the old file). Rows of the old file
// wait in its write-ahead log; the new file must never take that log for
// its own: after the change it passes SQLite's integrity check and holds
// only its own rows and the files sent since, each once. A clean stop
// leaves no log beside a missing database.
TEST_F(ExampleAppTest, ADatabaseMadeAgainNeverTakesTheOldFilesLog) {
  enum class Way { kDeletedThenMadeAfterAStop, kMadeBesideAndMovedOver, kBackupMovedOver };
  const struct {
    const char* name;
    Way way;
    const char* rows_after;  // the names in the new file at the end
  } cases[] = {
      {"deleted, made again after a clean stop", Way::kDeletedThenMadeAfterAStop, "c.txt,d.txt"},
      {"made beside and moved over", Way::kMadeBesideAndMovedOver, "c.txt,d.txt"},
      {"backup copy moved over", Way::kBackupMovedOver, "a.txt,b.txt,c.txt,d.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      fs::remove_all(examples_);
      SetUp();
    }
    RetrySoon();
    SendAtOnce();
    std::unique_ptr<Program> program = Start();
    ImportFile(*program, "a.txt");
    ImportFile(*program, "b.txt");
    ASSERT_TRUE(fs::exists(examples_ / "data" / "app.db-wal"));
    const fs::path data = examples_ / "data";
    switch (c.way) {
      case Way::kDeletedThenMadeAfterAStop:
        fs::remove(data / "app.db");
        Stop(*program, SIGTERM);
        EXPECT_FALSE(fs::exists(data / "app.db-wal"));
        EXPECT_FALSE(fs::exists(data / "app.db-shm"));
        ASSERT_EQ(Sqlite(".read app/schema.sql"), "");
        program = Start();
        break;
      case Way::kMadeBesideAndMovedOver:
        ASSERT_EQ(SqliteOn("data/app.db.new", ".read app/schema.sql"), "");
        fs::rename(data / "app.db.new", data / "app.db");
        break;
      case Way::kBackupMovedOver:
        // A file stored after the copy was taken lives in the old file
        // alone, and goes with it.
        ASSERT_EQ(Sqlite(".backup data/app.db.copy"), "");
        ImportFile(*program, "x.txt");
        fs::rename(data / "app.db.copy", data / "app.db");
        break;
    }
    ImportFile(*program, "c.txt");
    ImportFile(*program, "d.txt");
    Stop(*program, SIGTERM);
    EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"),
              std::string(c.rows_after) + "\n");
    EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  }
}

// The names <prefix>1.txt ... <prefix><count>.txt.
std::vector<std::string> KillTestNames(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back(prefix + std::to_string(i) + ".txt");
  return names;
}

// The service killed (SIGKILL) while its database file is deleted, after
// 200 files and after 700 (the log written into the file once and begun
// again), and killed after 700 files more than a backup copy holds, which
// is then put back: the old file's log stays beside the path, and the
// file there now is made again (beside, then moved into place) or the
// copy. At the next start the engine moves that log aside before it opens
// the file and says so in the service log: the file passes SQLite's
// integrity check and holds exactly its own rows and the file sent since,
// nothing rejected.
TEST_F(ExampleAppTest, AKilledServicesLogNeverPassesToTheNextDatabaseFile) {
  const struct {
    const char* name;
    int files;        // stored before the kill ("f1.txt", ...)
    int more_files;   // stored after the backup copy was taken ("g1.txt", ...)
  } cases[] = {
      {"deleted and made again after 200 files", 200, 0},
      {"deleted and made again after 700 files", 700, 0},
      {"a backup copy put back, 700 files after it", 200, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      fs::remove_all(examples_);
      SetUp();
    }
    const fs::path data = examples_ / "data";
    std::unique_ptr<Program> program = Start();
    ImportFiles("f", c.files);
    if (c.more_files) {
      ASSERT_EQ(Sqlite(".backup data/app.db.copy"), "");
      ImportFiles("g", c.more_files);
    } else {
      fs::remove(data / "app.db");
    }
    program->Signal(SIGKILL);
    ASSERT_TRUE(program->Wait(30000));
    ASSERT_TRUE(fs::exists(data / "app.db-wal"));
    if (c.more_files) {
      fs::rename(data / "app.db.copy", data / "app.db");
    } else {
      ASSERT_EQ(SqliteOn("data/app.db.new", ".read app/schema.sql"), "");
      fs::rename(data / "app.db.new", data / "app.db");
    }

    program = Start();
    ImportFile(*program, "c.txt");
    Stop(*program, SIGINT);
    const std::string moved = LineFrom(program->Out(), "The write-ahead log '");
    EXPECT_NE(moved.find("app.db-wal' belongs to another file that was at '"), std::string::npos) << program->Out();
    EXPECT_NE(moved.find("it was moved aside to '"), std::string::npos) << moved;
    EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
    std::vector<std::string> names = c.more_files ? KillTestNames("f", c.files) : std::vector<std::string>();
    names.push_back("c.txt");
    std::sort(names.begin(), names.end());
    std::string rows;
    for (const std::string& name : names) rows += (rows.empty() ? "" : ",") + name;
    EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"), rows + "\n");
    EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  }
}

// The README's line that makes the database again, run as it is printed
// in the project folder after the service was killed while its database
// file was deleted: it removes the old file's leftovers and makes the
// file where the service looks for it, and the next file is stored.
TEST_F(ExampleAppTest, TheReadmesLineMakesTheDatabaseAgainAfterAKill) {
  const std::string readme = ReadFile(FENNOR_SOURCE_DIR "/README.md");
  const std::string start = "`cd examples/data && ";
  const size_t at = readme.find(start);
  ASSERT_NE(at, std::string::npos);
  const std::string line = readme.substr(at + 1, readme.find('`', at + 1) - at - 1);
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "a.txt");
  fs::remove(examples_ / "data" / "app.db");
  program->Signal(SIGKILL);
  ASSERT_TRUE(program->Wait(30000));
  ASSERT_TRUE(fs::exists(examples_ / "data" / "app.db-wal"));

  const testing_support::ProgramRun run =
      testing_support::RunProgram({"/bin/sh", "-c", line}, {.folder = run_.string(), .errors_in_output = true});
  ASSERT_EQ(run.exit_code, 0) << line << "\n" << run.out;
  for (const char* left : {"app.db-wal", "app.db-shm", "app.db-journal", "app.db.new"}) {
    EXPECT_FALSE(fs::exists(examples_ / "data" / left)) << left;
  }
  program = Start();
  ImportFile(*program, "c.txt");
  Stop(*program, SIGINT);
  EXPECT_EQ(Sqlite("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM imported"), "c.txt\n");
  EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
}

// A database file that is empty (made, its schema not loaded yet) is not
// back: the engine neither writes to it nor reports its table missing; it
// answers 503 with "... is empty" until the schema is there, and the file
// waiting meanwhile is stored then, nothing rejected.
TEST_F(ExampleAppTest, AnEmptyDatabaseFileIsAnsweredAsNotReadyUntilItsSchemaIsLoaded) {
  RetrySoon();
  std::unique_ptr<Program> program = Start();
  ImportFile(*program, "a.txt");
  const fs::path database = examples_ / "data" / "app.db";
  fs::remove(database);
  WriteFile(database, "");
  WriteFile(examples_ / "import" / "b.txt", "waits for the schema");
  ASSERT_TRUE(program->WaitForOutput("sending of 'b.txt' returned 503 ", 60000)) << program->Out() << program->Err();
  // The file is sent again (2 s later) while the database is still empty,
  // and the engine's second look leaves the file as empty as its first.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(program->Out(), "app.db' is empty (D020)") >= 2; }, 60000))
      << program->Out() << program->Err();
  EXPECT_EQ(fs::file_size(database), 0u);
  ExpectStoredOnceTheSchemaIsLoaded(*program, "b.txt");
}

// The service started while its database file is missing (after a kill,
// say): as the example's data source says, it does not make an empty one
// and is not ready; without that setting it makes one, which holds no
// table and counts as missing all the same. Either way the files are
// answered 503 with D020 and wait, and once the schema is loaded they are
// stored, none rejected.
TEST_F(ExampleAppTest, AServiceStartedWithoutItsDatabaseFileLetsTheFilesWait) {
  const struct {
    const char* name;
    bool makes_the_file;
    const char* answer;  // in the file's first answer
  } cases[] = {
      {"as the example's data source says", false, "returned 503 The engine is not ready: D020 "},
      {"a data source that makes a missing file", true, "app.db' is empty (D020)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      fs::remove_all(examples_);
      SetUp();
    }
    if (c.makes_the_file) {
      const fs::path sources = examples_ / "odbc" / "odbc.ini";
      std::string text = ReadFile(sources);
      const size_t setting = text.find("NoCreat = 1\n");
      if (setting != std::string::npos) text.erase(setting, std::strlen("NoCreat = 1\n"));
      WriteFile(sources, text);
    }
    EditRegistry("\"Loglevel\"=dword:00000003\n",
                 "\"Loglevel\"=dword:00000003\n\"EngineRetryDelay\"=dword:00000001\n");
    RetrySoon();
    fs::remove(examples_ / "data" / "app.db");
    std::unique_ptr<Program> program = Start();
    WriteFile(examples_ / "import" / "a.txt", "first");
    ASSERT_TRUE(program->WaitForOutput("sending of 'a.txt' returned 503 ", 60000))
        << program->Out() << program->Err();
    const std::string answer = LineFrom(program->Out(), "In Import: sending of 'a.txt' returned ");
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    EXPECT_EQ(fs::exists(examples_ / "data" / "app.db"), c.makes_the_file);
    ExpectStoredOnceTheSchemaIsLoaded(*program, "a.txt");
  }
}

// The service delivers at least once: a file whose row was committed but
// whose answer was lost (a kill) comes again. Its name with the same bytes
// is answered 200 without a second row and moves to examples/imported;
// the name with other bytes is 409 and moves to examples/rejected. Bytes
// that differ only in case or in a byte past a NUL are other bytes.
TEST_F(ExampleAppTest, AFileSentAgainWithItsBytesIsAnswered200AndAnotherIs409) {
  const std::string stored = std::string("Row\0one", 7);
  const std::string quoted = "it's stored";
  ASSERT_EQ(Sqlite("INSERT INTO imported (name, mtime, retry, data) VALUES "
                   "('same.bin', '2024-05-06 07:08:09', 0, x'526F77006F6E65'), "
                   "('quote''s.txt', '2024-05-06 07:08:09', 0, CAST('it''s stored' AS BLOB)), "
                   "('empty.txt', '2024-05-06 07:08:09', 0, x''), "
                   "('case.bin', '2024-05-06 07:08:09', 0, x'526F77006F6E65'), "
                   "('tail.bin', '2024-05-06 07:08:09', 0, x'526F77006F6E65')"),
            "");
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"same.bin", stored, 200},
      {"quote's.txt", quoted, 200},
      {"empty.txt", "", 200},
      {"case.bin", std::string("row\0one", 7), 409},
      {"tail.bin", std::string("Row\0onf", 7), 409},
  };
  for (const auto& c : cases) WriteFile(examples_ / "import" / c.name, c.bytes);
  std::unique_ptr<Program> program = Start();
  ASSERT_TRUE(WaitUntil([&] { return fs::is_empty(examples_ / "import"); }, 60000)) << program->Out() << program->Err();
  Stop(*program, SIGINT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = LineFrom(program->Out(), std::string("In Import: sending of '") + c.name + "' returned ");
    EXPECT_NE(answer.find(std::string(" returned ") + std::to_string(c.status) + " "), std::string::npos) << answer;
    EXPECT_EQ(ReadFile(examples_ / (c.status == 200 ? "imported" : "rejected") / c.name), c.bytes);
  }
  EXPECT_EQ(Sqlite("SELECT count(*) || '|' || count(DISTINCT name) FROM imported"), "5|5\n");
}

// A database the engine cannot write answers 503 with the reason, and the
// service runs on: its files made immutable while the service holds them
// (SQLite would fault writing its -shm), or a read-only file system from
// the start. An immutable database is written again once it may be.
TEST_F(ExampleAppTest, AnUnwritableDatabaseAnswers503WithTheReason) {
  RetrySoon();
  {
    SCOPED_TRACE("immutable files");
    std::unique_ptr<Program> program = Start();
    ImportFile(*program, "a.txt");
    const std::string files = testing_support::ShellWord((examples_ / "data").string()) + "/app.db*";
    if (std::system(("chattr +i " + files + " 2>/dev/null").c_str()) != 0) {
      std::system(("chattr -i " + files + " 2>/dev/null").c_str());
      Stop(*program, SIGINT);
      GTEST_SKIP() << "chattr +i is refused here (not root, or a file system without the flag)";
    }
    WriteFile(examples_ / "import" / "b.txt", "second");
    const bool answered = program->WaitForOutput("app.db' cannot be written: ", 60000);
    ASSERT_EQ(std::system(("chattr -i " + files).c_str()), 0);
    ASSERT_TRUE(answered) << program->Out() << program->Err();
    EXPECT_NE(program->Out().find("sending of 'b.txt' returned 503 b.txt was not imported now: "), std::string::npos)
        << program->Out();
    ASSERT_TRUE(program->WaitForOutput("moving file 'b.txt' to 'examples/import/../imported/b.txt'", 60000))
        << program->Out() << program->Err();
    Stop(*program, SIGINT);
  }
  {
    SCOPED_TRACE("read-only file system");
    if (std::system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    std::map<std::string, std::string> environment = Environment();
    Program program(dir_.path(),
                    {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                     "mount --bind -o ro examples/data examples/data && exec \"$0\" interactive", FENNOR_BINARY},
                    environment, run_);
    ASSERT_TRUE(program.started());
    WriteFile(examples_ / "import" / "c.txt", "third");
    ASSERT_TRUE(program.WaitForOutput("sending of 'c.txt' returned 503 ", 60000)) << program.Out() << program.Err();
    EXPECT_NE(program.Out().find("app.db' cannot be written: "), std::string::npos) << program.Out();
    Stop(program, SIGINT);
    EXPECT_EQ(ReadFile(examples_ / "import" / "c.txt"), "third");
  }
  EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"), "a.txt,b.txt\n");
}

// A database that cannot grow answers 503 with SQLite's words and the file
// waits; once there is room again it is stored, and nothing is rejected.
// The data source's connections are limited to the pages the database has
// (SQLite answers that limit as it answers a full disk), and room comes
// back as a row of 200 KB is deleted.
TEST_F(ExampleAppTest, AFullDatabaseAnswers503AndTheFileIsStoredOnceThereIsRoom) {
  RetrySoon();
  ASSERT_EQ(Sqlite("INSERT INTO imported (name, data) VALUES ('filler', zeroblob(200000))"), "");
  std::string pages = Sqlite("PRAGMA page_count");
  pages.erase(pages.find_last_not_of('\n') + 1);
  EditRegistry("\"Database Source\"=\"fennor_app\"\n",
               "\"Database Source\"=\"fennor_app\"\n\"conn_init\"=\"PRAGMA max_page_count = " + pages + "\"\n");
  std::unique_ptr<Program> program = Start();
  WriteFile(examples_ / "import" / "big.bin", std::string(100000, 'b'));
  ASSERT_TRUE(program->WaitForOutput("sending of 'big.bin' returned 503 big.bin was not imported now: Cannot connect "
                                     "to datasource 'fennor_app': the database file '",
                                     60000))
      << program->Out() << program->Err();
  EXPECT_NE(program->Out().find("app.db' cannot be written: database or disk is full (13) (D020)"), std::string::npos)
      << program->Out();
  ASSERT_EQ(Sqlite("DELETE FROM imported WHERE name = 'filler'"), "");
  ASSERT_TRUE(program->WaitForOutput("moving file 'big.bin' to 'examples/import/../imported/big.bin'", 60000))
      << program->Out() << program->Err();
  Stop(*program, SIGINT);
  EXPECT_TRUE(fs::is_empty(examples_ / "rejected"));
  EXPECT_EQ(Sqlite("SELECT name || '|' || length(data) FROM imported"), "big.bin|100000\n");
}

// A page that reports the engine unhealthy: its file is answered and its
// rule acts, the service log names the reason once, and the service stops
// in order with its own exit status, for systemd to start a new process.
// No file is lost: one the stop came before stays in examples/import, and
// a new process on the same folder sends it.
TEST_F(ExampleAppTest, AnUnhealthyReportEndsTheServiceForANewProcess) {
  const fs::path page = examples_ / "app" / "public" / "import.zml";
  const std::string original = ReadFile(page);
  WriteFile(page, "${server_set_unhealthy('test reason')}" + original);
  WriteFile(examples_ / "import" / "a.txt", "first");
  WriteFile(examples_ / "import" / "b.txt", "second");
  std::unique_ptr<Program> program = Start();
  ASSERT_TRUE(program->Wait(60000)) << program->Out() << program->Err();
  EXPECT_EQ(program->exit_code(), 3) << program->Err();
  EXPECT_EQ(CountOf(program->Out(), "The engine reported itself unhealthy: test reason"), 1) << program->Out();
  EXPECT_NE(program->Out().find("### Fennor exits ###"), std::string::npos) << program->Out();
  // The first file sent was answered 200 and moved by its rule.
  EXPECT_EQ(CountOf(program->Out(), "returned 200"), CountOf(program->Out(), "to 'examples/import/../imported/"))
      << program->Out();
  ASSERT_GE(CountOf(program->Out(), "to 'examples/import/../imported/"), 1) << program->Out();
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_NE(fs::exists(examples_ / "import" / name), fs::exists(examples_ / "imported" / name)) << name;
  }

  WriteFile(page, original);
  std::unique_ptr<Program> again = Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(examples_ / "imported" / "a.txt") && fs::exists(examples_ / "imported" / "b.txt"); },
      60000))
      << again->Out() << again->Err();
  Stop(*again, SIGINT);
  EXPECT_EQ(Sqlite("SELECT group_concat(name, ',') FROM (SELECT name FROM imported ORDER BY name)"), "a.txt,b.txt\n");
}

}  // namespace
