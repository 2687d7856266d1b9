// The database tests' private ODBC configuration.
#include "tests/db/odbc_env.h"

#include <odbcinst.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/fixtures/odbc/call_log.h"

namespace testing_support {
namespace {

// Builds one ODBC configuration per test process and lets tests change and read it. A googletest
// environment calls Get() before the first test, and the constructor then writes the ini files, an
// empty script and an empty log before it exports their paths. Later, WriteScript and CallLog work
// on files in that same folder.
constexpr const char* kPortVariable = "FENNOR_PG_PORT";

// Makes the configuration before the first test of the process runs.
class OdbcEnvSetUp : public ::testing::Environment {
 public:
  void SetUp() override { OdbcEnv::Get(); }
};

// The initializer registers the environment during static initialization, ahead of RUN_ALL_TESTS;
// googletest owns and deletes the object, so nothing here may delete it.
[[maybe_unused]] const ::testing::Environment* const kSetUp =
    ::testing::AddGlobalTestEnvironment(new OdbcEnvSetUp);

}  // namespace

OdbcEnv& OdbcEnv::Get() {
  static OdbcEnv env;
  return env;
}

OdbcEnv::OdbcEnv() {
  std::filesystem::copy_file(FENNOR_ODBCINST_INI, dir_ / "odbcinst.ini");
  std::ostringstream ini;
  const struct {
    const char* dsn;
    const char* driver;
    // Holds its own copy, since sqlite_database() returns a temporary that a const char* would
    // outlive.
    std::string database;
  } sqlite_sources[] = {{kSqliteDsn, "SQLite3", sqlite_database()},
                        {kSqliteOdbcDsn, "SQLite3 through unixODBC", sqlite_odbc_database()}};
  for (const auto& source : sqlite_sources) {
    ini << "[" << source.dsn << "]\n"
        << "Driver = " << source.driver << "\n"
        << "Database = " << source.database << "\n"
        << "Timeout = 5000\n"
        << "JournalMode = WAL\n"
        << "FKSupport = 1\n\n";
  }
  // Port 0 skips the section, so fen_pg is then an unknown data source.
  if (int port = PostgresPort()) {
    ini << "[" << kPostgresDsn << "]\n"
        << "Driver = PGA\n"
        << "Servername = 127.0.0.1\n"
        << "Port = " << port << "\n"
        << "Database = fennor_test\n"
        << "Username = postgres\n"
        << "BoolsAsChar = 0\n"
        << "Protocol = 7.4-2\n\n";
  }
  ini << "[" << kScriptDsn << "]\n"
      << "Driver = FennorScript\n"
      << "Script = " << script_path() << "\n";
  WriteFile(dir_ / "odbc.ini", ini.str());
  // Creates script.txt and calls.log, so both exist before a test writes its own script.
  WriteScript("");
  ::setenv("ODBCSYSINI", dir().c_str(), 1);
  ::setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
  ::setenv(fennor_script::kCallLogVariable, (dir_ / "calls.log").c_str(), 1);
}

void OdbcEnv::WriteScript(const std::string& text) const {
  WriteFile(script_path(), text);
  // Emptied together with the script change, so CallLog() never mixes in lines logged under an
  // earlier script.
  WriteFile(dir_ / "calls.log", "");
}

std::vector<std::string> OdbcEnv::CallLog() const {
  std::istringstream in(ReadFile(dir_ / "calls.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string OdbcEnv::Setting(const std::string& dsn, const std::string& key) {
  // Holds up to 1023 characters and the terminator; a longer setting comes back cut.
  char value[1024] = "";
  SQLGetPrivateProfileString(dsn.c_str(), key.c_str(), "", value, sizeof value, "odbc.ini");
  return value;
}

::testing::AssertionResult OdbcEnv::PostgresRunning() {
  if (PostgresPort() > 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no PostgreSQL server for the tests (" << kPortVariable
         << " is not set): start one with tests/fixtures/postgres/start, as scripts/test does";
}

// Text that does not start with a number also gives 0, as atoi does: "5433" gives 5433, "abc"
// gives 0.
int OdbcEnv::PostgresPort() {
  const char* port = std::getenv(kPortVariable);
  return port ? std::atoi(port) : 0;
}

}  // namespace testing_support
