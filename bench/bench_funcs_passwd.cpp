// The password and group built-ins: a bcrypt check of 2^10 expansions
// against PHP 8.2's password_verify of a cost-10 hash, and passwd_hash at
// that cost against password_hash (both sides timed by the CPU time of
// their thread or process, in alternating samples, medians; the goal is
// PHP over engine of 1 or more: both do bcrypt's work); passwd_hash with a
// budget of 100 ms, whose hashing should take 100 ms +- 30 %; and
// group_members of a group of 1000 members on SQLite against one recursive
// query written by hand (the figure only). The load average is printed
// before the rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/php_beside.h"
#include "common/base/blowfish.h"
#include "common/cache/c_ident.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/zenfuncs.h"

namespace {

// Cost 80 is 2^10 expansions, PHP's cost 10.
constexpr int kPasswdBenchCost = 80;
// The engine speed at which a budget of 100 ms asks for cost 80.
constexpr double kCost80Speed = 10240;
// The group of the group_members row: 10 subgroups of 99 members each
// (1000 members below group 1 in all).
constexpr int kSubgroups = 10;
constexpr int kSubgroupMembers = 99;

// An engine whose default context is a SQLite file with the group tables.
class PasswdEngine {
 public:
  PasswdEngine() {
    const std::string file = (std::filesystem::temp_directory_path() / "fennor_bench_passwd.db").string();
    std::filesystem::remove(file);
    const std::string connection_string = std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + file;
    global_ = new GGlobal(nullptr, "bench");
    GThread::Current(true);
    global_->SetDefaultContextName("bench");
    context_ = global_->GetDBContext(nullptr, connection_string.c_str(), false);
    std::vector<std::string> statements = {"CREATE TABLE group_members (group_id integer, member_id integer)"};
    int next = 2 + kSubgroups;
    for (int group = 2; group < 2 + kSubgroups; ++group) {
      statements.push_back("INSERT INTO group_members VALUES (1, " + std::to_string(group) + ")");
      for (int m = 0; m < kSubgroupMembers; ++m) {
        statements.push_back("INSERT INTO group_members VALUES (" + std::to_string(group) + ", " +
                             std::to_string(next++) + ")");
      }
    }
    Run(statements, nullptr);
    global_->SetHaveGroupMembers(true);
  }

  GGlobal& Global() { return *global_; }

  // Runs the statements on the default context; with rows, counts the rows
  // they give into it.
  void Run(const std::vector<std::string>& statements, long* rows) {
    GDBConn* connection = context_->GetDBConn(nullptr, false, "");
    long count = 0;
    {
      GDBStmt statement(connection);
      for (const std::string& sql : statements) {
        statement.ExecDirect(sql.c_str());
        while (rows && statement.Fetch()) ++count;
        statement.Close();
      }
    }
    connection->Commit();
    context_->ReleaseDBConn(connection, 0, false);
    if (rows) *rows = count;
  }

  // Calls the built-in through the engine's registry.
  GStr Call(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    ZenItem result;
    global_->ZenFuncPtr()->Call(name, result, args);
    return result.GetCStr();
  }

 private:
  refptr<GGlobal> global_;
  refptr<GDBContext> context_;
};

PasswdEngine& Engine() {
  static PasswdEngine engine;
  return engine;
}

// The bcrypt form of "secret" at cost 80 with a fixed salt.
GStr Cost80Form() {
  const unsigned char salt[Blowfish::kSaltSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Blowfish blowfish;
  return blowfish.BCryptHash("secret", salt, kPasswdBenchCost);
}

constexpr char kPhpCost10Hash[] = "$h = password_hash('secret', PASSWORD_BCRYPT, ['cost' => 10])";

// The check passwd_check runs for a found identity, on a node of its own
// each time so that no remembered success shortens it.
void BM_CheckBCryptBesidePhp(benchmark::State& state) {
  const GStr stored = Cost80Form();
  constexpr int kRepeats = 5;
  const auto engine = [&] {
    bool all = true;
    const double start = bench_support::ThreadCpuSeconds();
    for (int i = 0; i < kRepeats; ++i) {
      const refptr<IdentityNode> node = new IdentityNode(5, "ann", stored, "user", false);
      all = node->CheckPassword("secret") && all;
    }
    return bench_support::Sample{(bench_support::ThreadCpuSeconds() - start) / kRepeats, all ? "1" : "0"};
  };
  bench_support::CompareSides(
      state, bench_support::Planted(engine), [](const std::string& mine, const std::string& php) { return mine == "1" && php == "1"; },
      kPhpCost10Hash, "$r = password_verify('secret', $h);", kRepeats, "($r ? '1' : '0')");
}

// passwd_hash at the budget that gives cost 80 at the set speed (the speed
// set again before each call, since each hash raises it).
void BM_HashBCryptBesidePhp(benchmark::State& state) {
  PasswdEngine& engine_side = Engine();
  constexpr int kRepeats = 5;
  const auto engine = [&] {
    GStr form;
    double seconds = 0;
    for (int i = 0; i < kRepeats; ++i) {
      engine_side.Global().SetBcryptRateForTest(kCost80Speed);
      const double start = bench_support::ThreadCpuSeconds();
      form = engine_side.Call("passwd_hash", {ZenItem::String("secret"), ZenItem::Number(100)});
      seconds += bench_support::ThreadCpuSeconds() - start;
    }
    return bench_support::Sample{seconds / kRepeats, std::to_string(form.GetLength())};
  };
  bench_support::CompareSides(
      state, bench_support::Planted(engine), [](const std::string& mine, const std::string& php) { return mine == "56" && php == "60"; },
      "", "$r = password_hash('secret', PASSWORD_BCRYPT, ['cost' => 10]);", kRepeats, "strlen($r)");
}

// passwd_hash(p, 100) after the speed measurement of the engine's first
// start (2^10 expansions, the best of three): the CPU milliseconds of each
// of nine calls in a row, whose hashes raise the speed as they go.
void BM_HashBudget100Ms(benchmark::State& state) {
  PasswdEngine& engine = Engine();
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const unsigned char salt[Blowfish::kSaltSize] = {};
    Blowfish blowfish;
    const double start = bench_support::ThreadCpuSeconds();
    blowfish.BCryptHash("password", salt, kPasswdBenchCost);
    best = std::max(best, 1024 / std::max(1e-9, bench_support::ThreadCpuSeconds() - start));
  }
  engine.Global().SetBcryptRateForTest(best);
  std::vector<double> times;
  for (auto _ : state) {
    for (int i = 0; i < bench_support::SamplesPerSide(); ++i) {
      const double start = bench_support::ThreadCpuSeconds();
      engine.Call("passwd_hash", {ZenItem::String("secret"), ZenItem::Number(100)});
      times.push_back(bench_support::ThreadCpuSeconds() - start);
    }
    state.SetIterationTime(bench_support::MedianOf(times));
  }
  const double median_ms = bench_support::MedianOf(times) * 1e3;
  state.counters["median_ms"] = median_ms;
  state.counters["first_ms"] = times.front() * 1e3;
  state.counters["within_30pct"] = median_ms >= 70 && median_ms <= 130 ? 1 : 0;
}

// group_members(1) against one recursive query that lists the same
// members, timed by the wall clock in alternating samples.
void BM_GroupMembersBesideRecursiveSql(benchmark::State& state) {
  PasswdEngine& engine = Engine();
  const std::string recursive =
      "WITH RECURSIVE m(id) AS (SELECT member_id FROM group_members WHERE group_id = 1 UNION "
      "SELECT g.member_id FROM group_members g JOIN m ON g.group_id = m.id) SELECT id FROM m";
  using Clock = std::chrono::steady_clock;
  std::vector<double> builtin, by_hand;
  for (auto _ : state) {
    for (int i = 0; i < bench_support::SamplesPerSide(); ++i) {
      Clock::time_point start = Clock::now();
      const GStr members = engine.Call("group_members", {ZenItem::Number(1)});
      builtin.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      long rows = 0;
      engine.Run({recursive}, &rows);
      by_hand.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      const long listed = static_cast<long>(std::count(members.view().begin(), members.view().end(), ','));
      if (listed != rows || rows != kSubgroups * (kSubgroupMembers + 1)) {
        state.SkipWithError("the built-in and the query found different members");
        return;
      }
    }
    state.SetIterationTime(bench_support::MedianOf(builtin));
  }
  state.counters["builtin_ms"] = bench_support::MedianOf(builtin) * 1e3;
  state.counters["recursive_sql_ms"] = bench_support::MedianOf(by_hand) * 1e3;
}

// Prints the load before the first row.
const bool kPasswdLoadPrinted = [] {
  bench_support::PrintLoadAverage();
  return true;
}();

BENCHMARK(BM_CheckBCryptBesidePhp)->Apply(bench_support::ConfigureRow);
BENCHMARK(BM_HashBCryptBesidePhp)->Apply(bench_support::ConfigureRow);
BENCHMARK(BM_HashBudget100Ms)->Apply(bench_support::ConfigureRow);
BENCHMARK(BM_GroupMembersBesideRecursiveSql)->Apply(bench_support::ConfigureRow);

}  // namespace
