// Identities and rights: a password check on the fast path (a repeated
// success costs one MD5) against the full checks of the salted MD5 and the
// bcrypt forms; loading an identity's 1,000 rights rows from SQLite; and the
// mode of a path inherited from a parent, which walks the path upwards.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

// "secret" salted; "password" by bcrypt at the lowest cost.
constexpr const char* kSalted = "=AQIDBDgk9ci8Lfh6CKE9Y0AUfmU=";
constexpr const char* kBCrypt = "ACAAAQIDBAUGBwgJCgsMDQ4PF55ru3GXyAtaWPRNWBEokN+5zbU54Y9K";
constexpr int kRightsRows = 1000;

void BM_CheckPasswordFastPath(benchmark::State& state) {
  refptr<IdentityNode> node = new IdentityNode(5, "ann", kBCrypt, "user", false);
  node->CheckPassword("password");
  for (auto _ : state) benchmark::DoNotOptimize(node->CheckPassword("password"));
}
BENCHMARK(BM_CheckPasswordFastPath);

// A wrong password is never remembered: every check runs the stored form.
void BM_CheckPasswordSaltedMD5(benchmark::State& state) {
  refptr<IdentityNode> node = new IdentityNode(5, "ann", kSalted, "user", false);
  for (auto _ : state) benchmark::DoNotOptimize(node->CheckPassword("wrong"));
}
BENCHMARK(BM_CheckPasswordSaltedMD5);

void BM_CheckPasswordBCrypt(benchmark::State& state) {
  refptr<IdentityNode> node = new IdentityNode(5, "ann", kBCrypt, "user", false);
  for (auto _ : state) benchmark::DoNotOptimize(node->CheckPassword("wrong"));
}
BENCHMARK(BM_CheckPasswordBCrypt)->Unit(benchmark::kMicrosecond);

// An engine whose default context is a SQLite file holding identity 5 in
// group 7 with kRightsRows rights rows, half of them the group's.
class RightsEngine {
 public:
  RightsEngine() {
    const std::string file = (std::filesystem::temp_directory_path() / "fennor_bench_ident.db").string();
    std::filesystem::remove(file);
    const std::string connection_string = std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + file;
    Fill(connection_string);
    global_ = new GGlobal(nullptr, "bench");
    GThread::Current(true);
    global_->SetDefaultContextName("bench");
    global_->GetDBContext(nullptr, connection_string.c_str(), false);
    global_->SetHaveIdentities(true);
    global_->SetHaveRights(true);
    global_->SetHaveGroupMembers(true);
    global_->GetCache()->InsertObj(new GCIdentity("ident", ""));
    rights_ = new GCRights("rights", nullptr);
    global_->GetCache()->InsertObj(rights_.get());
  }
  GCRights& Rights() { return *rights_; }

 private:
  static void Fill(const std::string& connection_string) {
    refptr<GDBContext> setup = new GDBContext("setup", connection_string.c_str(), false);
    GDBConn* connection = setup->GetDBConn(nullptr, false, "");
    {
      GDBStmt statement(connection);
      auto run = [&statement](const std::string& sql) {
        statement.ExecDirect(sql.c_str());
        statement.Close();
      };
      run("CREATE TABLE ident (identity_id integer, login varchar(127), password varchar(127), type varchar(127))");
      run("CREATE TABLE group_members (group_id integer, member_id integer)");
      run("CREATE TABLE rights (identity_id integer, mode varchar(1), path varchar(255))");
      run("INSERT INTO ident VALUES (5, 'ann', NULL, 'user')");
      run("INSERT INTO ident VALUES (7, 'staff', NULL, 'group')");
      run("INSERT INTO group_members VALUES (7, 5)");
      for (int i = 0; i < kRightsRows; ++i) {
        run("INSERT INTO rights VALUES (" + std::to_string(i % 2 ? 7 : 5) + ", '" + "WRD"[i % 3] + "', '/area" +
            std::to_string(i / 2) + "/page')");
      }
    }
    connection->Commit();
    setup->ReleaseDBConn(connection, 0, false);
  }

  refptr<GGlobal> global_;
  refptr<GCRights> rights_;
};

RightsEngine& Engine() {
  static RightsEngine engine;
  return engine;
}

void BM_LoadUserNodes1000Rows(benchmark::State& state) {
  GCRights& rights = Engine().Rights();
  for (auto _ : state) {
    rights.Flush();
    rights.LoadUserNodes(5);
  }
}
BENCHMARK(BM_LoadUserNodes1000Rows)->Unit(benchmark::kMillisecond);

void BM_GetModeInherited(benchmark::State& state) {
  GCRights& rights = Engine().Rights();
  rights.LoadUserNodes(5);
  const GStr path = "/area17/page/section/item?view=1";
  for (auto _ : state) benchmark::DoNotOptimize(rights.GetMode(5, path));
}
BENCHMARK(BM_GetModeInherited);

}  // namespace
