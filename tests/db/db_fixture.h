// The engine's database layer under test: a live engine object (error log
// in a file), the private ODBC configuration, a registry file of the
// test's own for database contexts, and helpers that catch the engine's
// exceptions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/base/exceptions.h"
#include "common/db/busywait.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "tests/base/engine_fixture.h"
#include "tests/db/odbc_env.h"

namespace testing_support {

// The engine's registry key and its database contexts.
inline constexpr const char* kEngineKey = "SOFTWARE\\Fennor";
inline constexpr const char* kContextsPath = "SOFTWARE\\Fennor\\Database Contexts";
// The registry key of the tests that start a whole engine.
inline constexpr const char* kInitEngineKey = "SOFTWARE\\Tolvo Software\\Morvance\\test";

// The registry file section of a database context with its value lines.
inline std::string ContextSection(const std::string& context, const std::string& values) {
  return std::string("[HKEY_LOCAL_MACHINE\\") + kContextsPath + "\\" + context + "]\n" + values + "\n";
}

// How often line appears among lines.
inline int CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Runs the statements on a connection of a context of its own, by
// connection string, and commits.
inline void RunCommitted(const std::string& connection_string, const std::vector<std::string>& statements) {
  refptr<GDBContext> setup = new GDBContext("setup", connection_string.c_str(), false);
  GDBConn* connection = setup->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    for (const std::string& sql : statements) {
      statement.ExecDirect(sql.c_str());
      statement.Close();
    }
  }
  connection->Commit();
  setup->ReleaseDBConn(connection, 0, false);
}

// The number in the first column of the query's first row, read on a
// connection of a context of its own, by connection string; -1 for no row.
inline int NumberRead(const std::string& connection_string, const std::string& sql) {
  refptr<GDBContext> check = new GDBContext("check", connection_string.c_str(), false);
  GDBConn* connection = check->GetDBConn(nullptr, false, "");
  SQLINTEGER number = -1;
  {
    GDBStmt statement(connection);
    statement.ExecDirect(sql.c_str());
    statement.BindColLong(1, &number);
    if (!statement.Fetch()) number = -1;
  }
  check->ReleaseDBConn(connection, 0, false);
  return number;
}

// A clock of the busy wait that moves only when read (a little) or slept on.
class FakeClock : public GDBWaitClock {
 public:
  double NowMs() override { return now_ += 0.01; }
  void Sleep(int milliseconds) override {
    sleeps_.push_back(milliseconds);
    now_ += milliseconds;
  }
  void Set(double now) { now_ = now; }
  const std::vector<int>& sleeps() const { return sleeps_; }

 private:
  double now_ = 0;
  std::vector<int> sleeps_;
};

class DbTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    OdbcEnv::Get();
    global_->SetDBContextsPath(kContextsPath);
    UseRegistry("");
  }

  // Writes a registry file holding the text (sections after the header)
  // and points FENNOR_REGISTRY at it.
  void UseRegistry(const std::string& sections) {
    const std::string path = registry_dir_ / ("registry" + std::to_string(++files_) + ".reg");
    WriteFile(path, "Windows Registry Editor Version 5.00\n\n" + sections);
    ::setenv("FENNOR_REGISTRY", path.c_str(), 1);
  }

  // A context that connects with the connection string.
  static refptr<GDBContext> StringContext(const std::string& connection_string) {
    return new GDBContext("ctx", connection_string.c_str(), false);
  }
  // A context that connects to the data source of that name.
  static refptr<GDBContext> ScriptContext() { return StringContext(std::string("DSN=") + kScriptDsn); }

  TempDir registry_dir_{"fennor_dbreg_"};
  int files_ = 0;
};

// Runs body and returns the engine exception it threw (null when none).
template <typename Body>
GExcHolder Catch(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (GFatalExc* failure) {
    return GExcHolder(failure);
  }
  return nullptr;
}

// The code of an exception's message ("" for none).
inline std::string CodeOf(const GExcHolder& failure) {
  return failure && failure->GetMessage() ? failure->GetMessage()->GetCode().c_str() : "";
}

// A parameter of an exception's message ("" when absent).
inline std::string ParamOf(const GExcHolder& failure, const char* name) {
  if (!failure || !failure->GetMessage()) return "";
  refptr<ZenItem> value = failure->GetMessage()->GetParam(name);
  return value ? value->GetCStr().c_str() : "";
}

}  // namespace testing_support
