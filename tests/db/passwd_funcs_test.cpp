// The password built-ins on the identities of a real database (SQLite and
// PostgreSQL): the three stored forms passwd_hash makes, checked by
// passwd_check and, for the MD5 forms, by Python's hashlib; the bcrypt cost
// chosen from the engine's measured speed; the delays after failed checks,
// with the engine's replaceable sleep and its clock; and a Basic login
// through the engine's entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/blowfish.h"
#include "common/base/codecs.h"
#include "common/base/tracer.h"
#include "common/host/reqlog.h"
#include "common/host/thread.h"
#include "common/request/rates.h"
#include "platform/valgrind_probe.h"
#include "tests/db/ident_fixture.h"
#include "tests/db/log_tables_fixture.h"
#include "tests/db/odbc2.h"
#include "tests/request/ecb_host.h"

namespace testing_support {
namespace {

// "1" for each stored form that Python finds to be password's suffixed MD5
// form (MD5 hex digest of the password and "/Zorovuv/Derara Textile") or
// salted MD5 form ("=", Base64 of a 4-byte salt and MD5 of the salt and the
// password), else "0"; the texts travel as hexadecimal.
std::string PythonAccepts(const std::string& password, const std::vector<std::string>& forms) {
  const auto hex = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      out += pair;
    }
    return out;
  };
  std::string command =
      "/usr/bin/python3 -c 'import base64, hashlib, sys\n"
      "p = bytes.fromhex(sys.argv[1])\n"
      "for f in sys.argv[2:]:\n"
      "  s = bytes.fromhex(f).decode(\"latin-1\")\n"
      "  if len(s) == 32: ok = hashlib.md5(p + b\"/Zorovuv/Derara Textile\").hexdigest() == s\n"
      "  else:\n"
      "    raw = base64.b64decode(s[1:])\n"
      "    ok = s[0] == \"=\" and len(raw) == 20 and hashlib.md5(raw[:4] + p).digest() == raw[4:]\n"
      "  sys.stdout.write(\"1\" if ok else \"0\")'";
  command += " '" + hex(password) + "'";
  for (const std::string& form : forms) command += " '" + hex(form) + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string answer;
  char buffer[64];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) answer += buffer;
  return answer;
}

// The cost byte of a stored bcrypt form (-1 when it is none).
int BCryptCost(const std::string& form) {
  unsigned char record[64];
  size_t size = sizeof record;
  if (form.size() != 56 || !Base64Decode(form, record, &size) || size != 42) return -1;
  return record[1];
}

class PasswdFuncTest : public IdentDbTest {
 protected:
  void SetUp() override {
    IdentDbTest::SetUp();
    global_->SetSleepFunction([this](int ms) { sleeps_.push_back(ms); });
    global_->GetRates().SetClock([this] { return rates_now_.load(); });
  }

  std::string Hash(const std::string& password, const refptr<ZenItem>& how = nullptr) {
    std::vector<refptr<ZenItem>> arguments = {ZenItem::String(GStr(password.data(), password.size()))};
    if (how) arguments.push_back(how);
    return CallFunction("passwd_hash", arguments)->GetCStr().c_str();
  }
  double Check(const refptr<ZenItem>& user, const std::string& password, const refptr<ZenItem>& limit = nullptr) {
    std::vector<refptr<ZenItem>> arguments = {user, ZenItem::String(GStr(password.data(), password.size()))};
    if (limit) arguments.push_back(limit);
    return CallFunction("passwd_check", arguments)->AsNumber();
  }
  double Check(const char* login, const std::string& password, int limit) {
    return Check(ZenItem::String(login), password, ZenItem::Number(limit));
  }

  // Inserts identities (id, login, stored password, type) and builds the
  // identity cache.
  void Identities(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> inserts;
    for (const auto& row : rows) {
      inserts.push_back("INSERT INTO ident VALUES (" + row[0] + ", '" + row[1] + "', '" + row[2] + "', '" + row[3] +
                        "')");
    }
    Sql(inserts);
    ident_ = MakeIdent();
  }

  std::vector<int> sleeps_;
  // The time of the engine's rate store (seconds).
  std::atomic<double> rates_now_{1700000000};
  refptr<GCIdentity> ident_;
};

TEST_P(PasswdFuncTest, EachFormPasswdHashMakesIsCheckedAndMatchesPython) {
  const std::string passwords[] = {"secret", "", "p\xe4ss w\xf6rd 'quoted' and long enough to pass one MD5 block"};
  int id = 10;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<int, std::string>> right;
  for (const std::string& password : passwords) {
    const std::string suffixed = Hash(password);
    EXPECT_EQ(suffixed.size(), 32u);
    for (const refptr<ZenItem>& plain : {ZenItem::Bool(false), ZenItem::Number(0), ZenItem::Number(0.5),
                                         ZenItem::Number(-7), ZenItem::Number(NAN)}) {
      EXPECT_EQ(Hash(password, plain), suffixed) << plain->GetCStr().c_str();
    }
    // The salt comes from the system's generator: the C generator's state
    // does not repeat it.
    std::srand(7);
    const std::string salted = Hash(password, ZenItem::Bool(true));
    std::srand(7);
    const std::string salted_again = Hash(password, ZenItem::Bool(true));
    EXPECT_EQ(salted.size(), 29u);
    EXPECT_EQ(salted[0], '=');
    EXPECT_NE(salted, salted_again);
    EXPECT_EQ(PythonAccepts(password, {suffixed, salted, salted_again}), "111") << password;
    // Each hash may raise the speed: 500 iterations again for each.
    global_->SetBcryptRateForTest(10000);
    const std::string bcrypt = Hash(password, ZenItem::Number(50));
    EXPECT_EQ(BCryptCost(bcrypt), 72) << bcrypt;
    for (const std::string& form : {suffixed, salted, salted_again, bcrypt}) {
      rows.push_back({std::to_string(id), "u" + std::to_string(id), form, "user"});
      right.emplace_back(id++, password);
    }
  }
  // The suffixed form of "secret" in upper case.
  std::string upper = Hash("secret");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rows.push_back({"90", "upper", upper, "user"});
  rows.push_back({"91", "team", Hash("secret"), "group"});
  Identities(rows);

  for (const auto& [user, password] : right) {
    const std::string login = "u" + std::to_string(user);
    EXPECT_EQ(Check(login.c_str(), password, 0), user) << login;
    EXPECT_EQ(Check(ZenItem::Number(user), password), user) << login;
    EXPECT_EQ(Check(login.c_str(), password + "x", 0), 0) << login;
  }
  EXPECT_EQ(Check("upper", "secret", 0), 0) << "upper-case hex never matches";
  EXPECT_EQ(Check("team", "secret", 0), 0) << "a login of another type than user";
  EXPECT_EQ(Check(ZenItem::Number(91), "secret"), 91) << "by id the type does not matter";
  EXPECT_EQ(Check(ZenItem::Number(NAN), "secret"), 0);
  EXPECT_EQ(Check("10", "secret", 0), 0) << "a string is a login, not an id";
  EXPECT_TRUE(sleeps_.empty());
}

TEST_P(PasswdFuncTest, BadStoredTextsNeverMatch) {
  const std::string long_text(1 << 20, 'a');
  // A bcrypt record of cost 255, one with a salt cut short and one of a
  // cost the engine refuses to run.
  unsigned char record[42] = {};
  record[1] = 255;
  const std::string cost_255 = Base64Encode(record, sizeof record, false).c_str();
  record[1] = 80;
  const std::string cut = std::string(Base64Encode(record, 30, false).c_str()) + std::string(16, 'A');
  record[1] = 200;
  const std::string refused = Base64Encode(record, sizeof record, false).c_str();
  Identities({{"20", "plain", "password", "user"},
              {"21", "long", "x", "user"},
              {"22", "cost", cost_255, "user"},
              {"23", "cut", cut.substr(0, 56), "user"},
              {"24", "refused", refused, "user"},
              {"25", "empty", "", "user"}});
  // PostgreSQL holds the megabyte only in a column without a length.
  if (GetParam() == Backend::kPostgres) Sql({"ALTER TABLE ident ALTER COLUMN password TYPE text"});
  Sql({"UPDATE ident SET password = '" + long_text + "' WHERE identity_id = 21"});
  ident_->SetDirty(false, false);
  for (const char* login : {"plain", "long", "cost", "cut", "refused", "empty", "nobody"}) {
    EXPECT_EQ(Check(login, "password", 0), 0) << login;
    EXPECT_EQ(Check(login, "", 0), 0) << login;
  }
}

TEST_P(PasswdFuncTest, WithoutTheIdentityCacheTheCheckFailsWithD001) {
  const refptr<GErrMsg> message = CaughtMessage([&] { Check("ann", "secret", 0); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "D001");
  EXPECT_EQ(message->GetParam("func")->GetCStr(), "passwd_check");
  EXPECT_EQ(message->GetParam("table")->GetCStr(), "ident");
}

TEST_P(PasswdFuncTest, TheCostFollowsTheMeasuredSpeedAndTheBudget) {
  const struct {
    double speed;
    double ms;
    int cost;
  } cases[] = {
      {10000, 50, 72},   // 500 iterations
      {10000, 10, 72},   // the budget is at least 50 ms
      {10000, 100, 80},  // 1000 iterations
      {1, 1e6, 56},      // the budget is at most 120000 ms: 120 iterations
      {0, 100, 32},      // no speed measured yet: the least cost
      {1e-9, 100, 32},
  };
  for (const auto& c : cases) {
    global_->SetBcryptRateForTest(c.speed);
    const std::string form = Hash("pw", ZenItem::Number(c.ms));
    EXPECT_EQ(BCryptCost(form), c.cost) << c.speed << " " << c.ms;
    EXPECT_GE(global_->GetBcryptRate(), c.speed) << "the measured speed never falls";
    // Any machine hashes faster than 100 iterations a second: the hash
    // raises a speed below that.
    if (c.speed < 100) {
      EXPECT_GT(global_->GetBcryptRate(), c.speed) << c.speed;
    }
  }
}

TEST_P(PasswdFuncTest, ABudgetOf250MillisecondsCostsWhatTheMeasuredSpeedSays) {
  // The speed measured as the engine's first start measures it: 2^10
  // iterations, the best of three runs.
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const unsigned char salt[16] = {};
    Blowfish blowfish;
    const auto start = std::chrono::steady_clock::now();
    blowfish.BCryptHash("password", salt, 80);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, 1024 / took.count());
  }
  global_->SetBcryptRateForTest(best);
  const std::string form = Hash("secret", ZenItem::Number(250));
  EXPECT_NEAR(BCryptCost(form), std::ceil(8 * std::log2(std::floor(best * 0.25))), 1);
  EXPECT_GE(global_->GetBcryptRate(), best) << "the measured speed never falls";
  Identities({{"40", "timed", form, "user"}});
  EXPECT_EQ(Check("timed", "secret", 0), 40);
}

// The delays after failures: for each pattern of checks (all at one engine
// time, limit 1), the milliseconds slept per check and the trace lines of
// the delays.
TEST_P(PasswdFuncTest, FailuresAreDelayedByTheirRates) {
  Identities({{"50", "ann", Hash("secret"), "user"}, {"51", "bob", Hash("secret"), "user"}});
  const TempDir logs("fennor_passwdtrace_");
  global_->SetLogDirectory(logs.path().c_str());
  global_->SetTraceOptions(kTraceScopes | kTraceMessages | kTracePrintf);
  struct Attempt {
    const char* user;
    const char* password;
    int slept_ms;
  };
  const struct {
    const char* name;
    std::vector<Attempt> attempts;
    std::vector<std::string> lines;
  } patterns[] = {
      {"one user three times",
       {{"ann", "x", 0}, {"ann", "x", 3000}, {"ann", "x", 5000}},
       {"Global calling rate is 2.000 / 5 minutes - adding a one-second delay",
        "Calling rate for username=ann is 2.000 / 5 minutes - adding 1.0 second delay",
        "Calling rate for hostname=(unknown) is 2.000 / 5 minutes - adding 1.0 second delay",
        "Global calling rate is 3.000 / 5 minutes - adding a one-second delay",
        "Calling rate for username=ann is 3.000 / 5 minutes - adding 2.0 second delay",
        "Calling rate for hostname=(unknown) is 3.000 / 5 minutes - adding 2.0 second delay"}},
      {"two users",
       {{"ann", "x", 0}, {"bob", "x", 2000}},
       {"Global calling rate is 2.000 / 5 minutes - adding a one-second delay",
        "Calling rate for hostname=(unknown) is 2.000 / 5 minutes - adding 1.0 second delay"}},
      {"a success counts nothing",
       {{"ann", "x", 0}, {"ann", "secret", 0}, {"ann", "x", 3000}},
       {"Global calling rate is 2.000 / 5 minutes - adding a one-second delay",
        "Calling rate for username=ann is 2.000 / 5 minutes - adding 1.0 second delay",
        "Calling rate for hostname=(unknown) is 2.000 / 5 minutes - adding 1.0 second delay"}},
      {"an unknown user",
       {{"nobody", "x", 0}, {"nobody", "", 3000}},
       {"Global calling rate is 2.000 / 5 minutes - adding a one-second delay",
        "Calling rate for username=nobody is 2.000 / 5 minutes - adding 1.0 second delay",
        "Calling rate for hostname=(unknown) is 2.000 / 5 minutes - adding 1.0 second delay"}},
      {"at most five seconds a rate",
       {{"ann", "x", 0}, {"ann", "x", 3000}, {"ann", "x", 5000}, {"ann", "x", 7000}, {"ann", "x", 9000},
        {"ann", "x", 11000}, {"ann", "x", 11000}},
       {}},
  };
  for (const auto& pattern : patterns) {
    // Far enough on that the rates of the pattern before decay to nothing.
    rates_now_ = rates_now_ + 100000;
    global_->GetRates().GC();
    ASSERT_EQ(global_->GetRates().Count(), 0u) << pattern.name;
    long thread_id = 0;
    std::vector<int> slept;
    std::thread worker([&] {
      GThread* thread = GThread::Current(true);
      thread_id = thread->GetThreadId();
      const GTraceScope whole(thread->GetTracer(), "FailurePattern");
      for (const Attempt& attempt : pattern.attempts) {
        sleeps_.clear();
        Check(attempt.user, attempt.password, 1);
        int total = 0;
        for (const int ms : sleeps_) total += ms;
        slept.push_back(total);
      }
    });
    worker.join();
    for (size_t i = 0; i < pattern.attempts.size(); ++i) {
      EXPECT_EQ(slept[i], pattern.attempts[i].slept_ms) << pattern.name << " attempt " << i;
    }
    const std::string trace = ReadFile(logs / GStr::Printf("tmp_%lX_0.old", thread_id).c_str());
    std::vector<std::string> lines;
    std::istringstream stream(trace);
    for (std::string line; std::getline(stream, line);) {
      size_t start = line.find("Global calling rate");
      if (start == std::string::npos) start = line.find("Calling rate for");
      if (start != std::string::npos) lines.push_back(line.substr(start));
    }
    if (!pattern.lines.empty()) {
      EXPECT_EQ(lines, pattern.lines) << pattern.name;
    }
    EXPECT_NE(trace.find("uid/username=(string)" + std::string(pattern.attempts[0].user)), std::string::npos);
  }
  global_->SetTraceOptions(0);
  global_->SetLogDirectory("");
}

TEST_P(PasswdFuncTest, ALimitOfZeroOrLessNeverDelaysNorCounts) {
  Identities({{"60", "ann", Hash("secret"), "user"}});
  for (const refptr<ZenItem>& limit : {ZenItem::Number(0), ZenItem::Number(-3), ZenItem::Number(NAN)}) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Check(ZenItem::String("ann"), "wrong", limit), 0);
  }
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(global_->GetRates().Count(), 0u);
}

TEST_P(PasswdFuncTest, ManyUserNamesCostAtMostElevenSecondsEachAndDecay) {
  Identities({{"70", "ann", Hash("secret"), "user"}});
  // Many names, not a number of them, is the point, so both databases check
  // as many. Each unknown name is a query of the database; under valgrind,
  // which runs this release build once more only to check its memory
  // accesses, a tenth of them walks the same paths.
  const int kNames = platform::RunsUnderValgrind() ? 1000 : 10000;
  for (int i = 0; i < kNames; ++i) {
    sleeps_.clear();
    Check(("user" + std::to_string(i)).c_str(), "wrong", 1);
    int total = 0;
    for (const int ms : sleeps_) total += ms;
    ASSERT_LE(total, 11000) << i;
  }
  EXPECT_EQ(global_->GetRates().Count(), static_cast<size_t>(kNames) + 2);
  // Four idle hours later the store's collection drops them all, also the
  // rates of all failures and of the one host.
  rates_now_ = rates_now_ + 4 * 3600;
  global_->GetRates().GC();
  EXPECT_EQ(global_->GetRates().Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PasswdFuncTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// A Basic login through the engine's entry on an SQLite application
// database: the right credentials log the identity in, which the request
// log's row shows; wrong ones do not, and repeated ones are delayed.
class BasicLoginTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    global_->SetSleepFunction([this](int ms) { slept_ms_ += ms; });
    std::remove(OdbcEnv::Get().sqlite_database().c_str());
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\") + kInitEngineKey;
    UseRegistry(key + "]\n\"error log\"=\"" + log_path_ + "\"\n\n" + key + "\\Database Contexts\\app]\n" +
                "\"Database Source\"=\"" + kSqliteDsn + "\"\n");
    std::vector<std::string> statements = ExampleStatements("logtables-sqlite.sql");
    statements.push_back(
        "CREATE TABLE ident (identity_id integer PRIMARY KEY, login varchar(127), password varchar(127), "
        "type varchar(127))");
    // "secret" in the suffixed MD5 form (Python's hashlib.md5 of
    // "secret/Zorovuv/Derara Textile").
    statements.push_back("INSERT INTO ident VALUES (5, 'ann', 'a81892434eddf7ca821e1ae6d0997946', 'user')");
    RunCommitted(connection_, statements);
    global_->SetInitTimeoutForTest(1000);
    ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
    ASSERT_TRUE(global_->HasIdentities());
  }

  // The identity column of the request log's rows so far, in order.
  std::vector<std::string> Logins(const std::string& credentials) {
    EcbHost server;
    server.SetRequest("GET", "/x.zml", "");
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    server.SetVariable("URL", "/app");
    const GStr encoded = Base64Encode(credentials.data(), credentials.size(), false);
    server.SetVariable("ALL_RAW", std::string("Authorization: Basic ") + encoded.c_str() + "\n");
    global_->ProcessRequest(server.Block());
    global_->GetRequestLog()->Flush(true);
    std::vector<std::string> column;
    for (const auto& row : QueryRows(connection_, "SELECT identity_id FROM reqlog_row ORDER BY rowid")) {
      column.push_back(row[0]);
    }
    return column;
  }

  const std::string connection_ = std::string("DSN=") + kSqliteDsn;
};

TEST_F(BasicLoginTest, RightCredentialsLogInAndWrongOnesAreDelayed) {
  EXPECT_EQ(Logins("ann:secret"), std::vector<std::string>{"5"}) << ErrorLog();
  std::vector<std::string> expected = {"5"};
  // The default limit is five failures in five minutes: the first four
  // wrong logins pass at once, the seventh waits.
  for (int attempt = 1; attempt <= 7; ++attempt) {
    expected.push_back("NULL");
    EXPECT_EQ(Logins("ann:wrong"), expected) << attempt;
    if (attempt < 5) {
      EXPECT_EQ(slept_ms_, 0) << attempt;
    }
  }
  EXPECT_GE(slept_ms_, 3000) << "the global, user and host rates each add a second";
}

}  // namespace
}  // namespace testing_support
