// The run command (scripts/run) on a copy of its scripts, with stand-ins for
// cmake, the package query and the built program on the search path: what
// it says it does, that it configures the build folder only when it is
// missing, and that it builds on every core before it starts the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/service/log_capture.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Program;
using testing_support::ReadFile;
using testing_support::WriteFile;

// cmake: logs its arguments; configuring makes the build file, building
// makes a program that prints its arguments.
constexpr char kFakeCmake[] =
    "#!/bin/sh\n"
    "echo \"cmake $*\" >>\"$FAKE_CMAKE_LOG\"\n"
    "case \"$1\" in\n"
    "  -S) mkdir -p build-run && : >build-run/build.ninja ;;\n"
    "  --build) mkdir -p build-run/service && printf '#!/bin/sh\\necho \"service $*\"\\n' >build-run/service/fennor &&"
    " chmod +x build-run/service/fennor ;;\n"
    "esac\n";
// Every package counts as installed.
constexpr char kFakeDpkgQuery[] = "#!/bin/sh\necho 'install ok installed'\n";

void WriteProgram(const fs::path& path, const char* text) {
  WriteFile(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A copy of the run command's scripts in dir/tree, the stand-ins in
// dir/bin; the environment that finds them, cmake's log at cmake_log.
std::map<std::string, std::string> MakeRunTree(const fs::path& dir, const std::string& cmake_log) {
  const fs::path tree = dir / "tree";
  const fs::path bin = dir / "bin";
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "examples" / "data");
  fs::create_directories(bin);
  for (const char* script : {"run", "packages.sh"}) {
    fs::copy_file(fs::path(FENNOR_SOURCE_DIR) / "scripts" / script, tree / "scripts" / script);
  }
  WriteProgram(bin / "cmake", kFakeCmake);
  WriteProgram(bin / "dpkg-query", kFakeDpkgQuery);
  return {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"FAKE_CMAKE_LOG", cmake_log}};
}

TEST(RunScriptTest, SaysWhatItDoesAndConfiguresOnlyAMissingBuildFolder) {
  testing_support::TempDir dir("fennor_run_");
  const fs::path tree = fs::path(dir.path()) / "tree";
  const std::string cmake_log = (fs::path(dir.path()) / "cmake.log").string();
  const std::map<std::string, std::string> environment = MakeRunTree(dir.path(), cmake_log);
  WriteFile(tree / "examples" / "data" / "app.db", "");

  const struct {
    const char* run;
    bool configures;
    const char* says;
  } runs[] = {
      {"first", true, "this first build takes some minutes"},
      {"second", false, "building what changed since the last run"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.run);
    fs::remove(cmake_log);
    const fs::path output = fs::path(dir.path()) / run.run;
    fs::create_directories(output);
    Program program(output, {"/bin/bash", (tree / "scripts" / "run").string()}, environment, tree);
    ASSERT_TRUE(program.Wait(30000));
    EXPECT_EQ(program.exit_code(), 0) << program.Out() << program.Err();
    const std::string out = program.Out();
    EXPECT_NE(out.find(run.says), std::string::npos) << out;
    EXPECT_NE(out.find("service interactive\n"), std::string::npos) << out;  // the service started last
    const std::string calls = ReadFile(cmake_log);
    EXPECT_EQ(testing_support::CountOf(calls, "cmake -S . -B build-run "), run.configures ? 1 : 0) << calls;
    EXPECT_EQ(testing_support::CountOf(calls, "cmake --build build-run -j "), 1) << calls;
    EXPECT_NE(calls.find(" --target fennor\n"), std::string::npos) << calls;
  }
}

// A missing database is made from the schema; a log, index or journal left
// beside it by the lost file (a service killed after the file was deleted)
// goes first, since SQLite would take it for the new file's own, and so
// does a half-made file of an earlier run.
TEST(RunScriptTest, MakesAMissingDatabaseWithoutTheLostFilesLog) {
  testing_support::TempDir dir("fennor_run_");
  const fs::path tree = fs::path(dir.path()) / "tree";
  const std::map<std::string, std::string> environment =
      MakeRunTree(dir.path(), (fs::path(dir.path()) / "cmake.log").string());
  fs::create_directories(tree / "examples" / "app");
  fs::copy_file(fs::path(FENNOR_SOURCE_DIR) / "examples" / "app" / "schema.sql",
                tree / "examples" / "app" / "schema.sql");
  const fs::path data = tree / "examples" / "data";
  for (const char* left : {"app.db-wal", "app.db-shm", "app.db-journal", "app.db.new"}) {
    WriteFile(data / left, "left by the lost file");
  }
  const fs::path run_output = fs::path(dir.path()) / "run";
  const fs::path sqlite_output = fs::path(dir.path()) / "sqlite";
  fs::create_directories(run_output);
  fs::create_directories(sqlite_output);
  Program program(run_output, {"/bin/bash", (tree / "scripts" / "run").string()}, environment, tree);
  ASSERT_TRUE(program.Wait(30000));
  EXPECT_EQ(program.exit_code(), 0) << program.Out() << program.Err();
  EXPECT_NE(program.Out().find("service interactive\n"), std::string::npos) << program.Out();
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"app.db"});
  Program tables(sqlite_output, {"/usr/bin/sqlite3", (data / "app.db").string(),
                              "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                              "WHERE type = 'table' ORDER BY name)"},
                 {}, tree);
  ASSERT_TRUE(tables.Wait(30000));
  EXPECT_EQ(tables.Out(), "imported,session\n") << tables.Err();
}

}  // namespace
