// The engine's start-up on an SQLite application database: the common
// application objects made from the tables that exist, the engine without a
// module, the application data file and its failures, the failure texts of
// the exceptions a start can meet, and a start whose engine mutex stays busy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/locks.h"
#include "common/base/regkey.h"
#include "common/base/strutil_escape.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "tests/cache/wad_writer.h"
#include "tests/db/db_fixture.h"
#include "tests/scoped_env.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace testing_support {
namespace {

// Starts the engine on an SQLite file that is removed before each test, and checks what Init()
// makes of the tables, key values and data file it finds. What a test sets up must be in place
// before Init(), because a second call on a started engine only returns true. Tests that need a
// module or a throwing start therefore swap global_ for a new engine. Failures are read back as
// the failure text, the short page and the error log. Some tests pick tables from this list by
// position (0 ident, 1 to 3 the parameter tables, 4 group_members, 5 rights), so new entries
// belong at the end.
const std::vector<std::string> kAllTables = {
    "CREATE TABLE ident (identity_id integer, login varchar(127), password varchar(127), type varchar(127))",
    "CREATE TABLE param_name (param_name varchar(40), def_param_value_id integer)",
    "CREATE TABLE param_value (param_value_id integer, param_name varchar(40), param_value varchar(40))",
    "CREATE TABLE param_selection (identity_id integer, param_value_id integer)",
    "CREATE TABLE group_members (group_id integer, member_id integer)",
    "CREATE TABLE rights (identity_id integer, mode varchar(1), path varchar(255))",
    "CREATE TABLE errors (code char(15), lang char(15), error varchar(1023), info varchar(4000))",
    "CREATE TABLE translation (guid TEXT, uid TEXT, attr TEXT, lang TEXT, modified INTEGER, text TEXT)",
    "CREATE TABLE querylog (tstamp TEXT, duration INTEGER, query TEXT, location TEXT, req_started TEXT)",
    "CREATE TABLE exprlog (req_id INTEGER, source TEXT, line INTEGER, expr TEXT, duration REAL)",
    "CREATE TABLE session (id TEXT, servername TEXT, data TEXT)",
};

// An engine whose last start step throws what the test gives it.
class ThrowingEngine : public GGlobal {
 public:
  ThrowingEngine(void* module, std::function<void()> thrower) : GGlobal(module, "test"), thrower_(std::move(thrower)) {}
  // Runs inside Init(), so whatever thrower_ throws has to be caught there: the tests expect false
  // and a failure text, not an escaping exception.
  void OnInitialized() override { thrower_(); }

 private:
  std::function<void()> thrower_;
};

class EngineInitTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Leaves the test with no tables at all. The result is ignored because the file need not exist
    // yet.
    std::remove(OdbcEnv::Get().sqlite_database().c_str());
    UseEngineKey("");
  }

  // The engine key with the value lines, its error log in the test's
  // folder and the context "app" on the SQLite data source.
  void UseEngineKey(const std::string& values) {
    // The bracket stays open because the same prefix serves twice: closed at once for the engine
    // key, and continued with the context's subkey.
    const std::string key = std::string("[HKEY_LOCAL_MACHINE\\") + kInitEngineKey;
    // The values go between the error log line and the next section header, which is what puts
    // them in the engine key. Each has to be a complete "name"="value" line, with a line feed
    // between two of them; an empty string adds just a blank line.
    UseRegistry(key + "]\n\"error log\"=\"" + log_path_ + "\"\n" + values + "\n" + key +
                "\\Database Contexts\\app]\n\"Database Source\"=\"" + kSqliteDsn + "\"\n");
  }

  // Commits the statements on a connection apart from the engine's, so that the engine finds the
  // tables when Init() looks for them.
  void Tables(const std::vector<std::string>& statements) {
    RunCommitted(std::string("DSN=") + kSqliteDsn, statements);
  }

  // Replaces the engine by one with a module.
  void WithModule() {
    // Gives up the old engine first. The assignment alone would construct the new engine while the
    // old one was still held.
    global_.reset();
    global_ = new GGlobal(&module_, "test");
  }

  refptr<GCacheObj> Cached(const char* name) { return global_->GetCache()->GetObj(name, nullptr, nullptr, true); }

  // Draws the engine's short page into a request made on the calling thread. It also works after a
  // failed Init(), which is how the tests see what a client is shown. The output is copied into
  // the returned string before the request is released.
  std::string ShortPage() {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    global_->Display(request.get(), true);
    return request->GetOutput().c_str();
  }

  // Its address serves as the non-null module pointer that makes an engine one with a module.
  int module_ = 0;
  // Engines with a module take their hand-over event: names of this
  // process only, so that test processes running at once stay apart.
  ScopedEnv event_scope_{"FENNOR_EVENT_SCOPE", "engineinit" + std::to_string(::getpid()) + "_"};
};

TEST_F(EngineInitTest, NoneOfTheApplicationTables) {
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  EXPECT_TRUE(global_->IsInitialized());
  EXPECT_FALSE(global_->HasIdentities());
  EXPECT_FALSE(global_->GetIdentities());
  EXPECT_FALSE(global_->HasParamTables());
  // Unlike the identities, the parameter object exists even when none of its tables do.
  ASSERT_TRUE(global_->GetParams());
  EXPECT_FALSE(global_->HasGroupMembers());
  EXPECT_FALSE(global_->HasRights());
  EXPECT_FALSE(global_->HasErrorObject());
  EXPECT_FALSE(global_->HasTranslations());
  EXPECT_FALSE(global_->HasQueryLogTable());
  EXPECT_EQ(nullptr, global_->GetQueryLog());
  EXPECT_FALSE(global_->HasExprlogTable());
  EXPECT_EQ(nullptr, global_->GetExprlog());
  // The result is a kind, not a flag: 0 without a session table, 1 for one lacking "servername", 2
  // for one that has it. The later tests cover the other two.
  EXPECT_EQ(0, global_->GetSessionTable());
  EXPECT_EQ(nullptr, global_->GetComponentSource()) << "no source directory, no component registry";
  EXPECT_NE(nullptr, global_->ZenFuncPtr());
  EXPECT_GT(global_->GetBcryptRate(), 0.0) << "measured at the first start";
  EXPECT_TRUE(global_->Init()) << "a second call finds the engine initialised";
}

// The registry file is held as a cache object under its path, and components are found by the id
// of their entry. An id that the file does not list, such as http_delete, gives nothing.
TEST_F(EngineInitTest, TheComponentRegistryComesFromTheSourceDirectory) {
  TempDir source("fennor_components_");
  WriteFile(source / "_components.xml", "<components><method id='http_put' src='/put.zml'/></components>");
  WriteFile(source / "put.zml", "stored");
  UseEngineKey("\"source directory\"=\"" + source.path() + "\"");
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  ASSERT_TRUE(global_->GetComponents());
  EXPECT_EQ(Cached("/_components.xml").get(), global_->GetComponents().get()) << "kept in the cache";
  ASSERT_TRUE(global_->GetComponentSource());
  EXPECT_TRUE(global_->GetComponentSource()->FindComponent("http_put"));
  EXPECT_FALSE(global_->GetComponentSource()->FindComponent("http_delete"));
}

TEST_F(EngineInitTest, TheProductNameAndTheEventSource) {
  TempDir etc{"fennor_osrelease_"};
  WriteFile(etc / "os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // This path is set outside the engine object, so it outlasts a change of global_ and has to be
  // cleared again below.
  platform::SetOsReleasePathForTest(etc / "os-release");
  global_->GetProductName();
  EXPECT_EQ("Debian GNU/Linux 12 (bookworm) x64", std::string(global_->GetOSName().c_str()))
      << "without the registry's values, the os-release name";
  UseRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
              "\"ProductName\"=\"Windows Server 2003\"\n\"CSDVersion\"=\"Service Pack 2\"\n");
  // The os-release file is still in place here, so this shows that the registry's values win over
  // it. The service pack follows the architecture after a comma.
  global_->GetProductName();
  EXPECT_EQ("Windows Server 2003 x64, Service Pack 2", std::string(global_->GetOSName().c_str()));
  platform::SetOsReleasePathForTest("");

  global_.reset();
  // The second argument is the program path that RegisterEventSource() writes as the message file.
  // The blank in it is there to bring out the quoting.
  global_ = new GGlobal(&module_, "/opt/my app/shop");
  global_->RegisterEventSource();
  GRegKey key(platform::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Morvance",
              false);
  unsigned type = 0;
  std::string data;
  ASSERT_TRUE(key.GetValue("EventMessageFile", &type, &data));
  EXPECT_EQ(platform::REG_EXPAND_SZ, type);
  // Compared as a C string, so a terminating zero stored with the value would make no difference.
  EXPECT_STREQ("\"/opt/my app/shop\"", data.c_str()) << "quoted for its blank";
  EXPECT_EQ(7u, key.GetDWORD("TypesSupported", 0));
}

TEST_F(EngineInitTest, AllTheApplicationTables) {
  Tables(kAllTables);
  // The rows belong together: the 1 in param_name is the param_value_id of the 'blue' row.
  Tables({"INSERT INTO param_name VALUES ('color', 1)", "INSERT INTO param_value VALUES (1, 'color', 'blue')"});
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  EXPECT_TRUE(global_->HasIdentities());
  ASSERT_TRUE(global_->GetIdentities());
  // Compares addresses: the getter and the cache must give the same object, not two equal ones.
  EXPECT_EQ(global_->GetIdentities().get(), Cached("ident").get());
  EXPECT_TRUE(global_->HasParamTables());
  const std::string param_uses = global_->GetParams()->GetUses().c_str();
  // The parameters name ident among their uses as well as their own three tables. The search is
  // for a substring, so the order of the names does not matter.
  for (const char* table : {"param_name", "param_value", "param_selection", "ident"}) {
    EXPECT_NE(std::string::npos, param_uses.find(table)) << param_uses;
  }
  EXPECT_TRUE(global_->HasGroupMembers());
  // The dependency runs both ways: group_members uses ident, and ident uses group_members.
  EXPECT_NE(std::string::npos, std::string(Cached("group_members")->GetUses().c_str()).find("ident"));
  EXPECT_NE(std::string::npos, std::string(Cached("ident")->GetUses().c_str()).find("group_members"));
  EXPECT_TRUE(global_->HasRights());
  EXPECT_TRUE(dynamic_cast<GCRights*>(Cached("rights").get()));
  EXPECT_TRUE(global_->HasErrorObject());
  EXPECT_TRUE(global_->HasTranslations());
  ASSERT_TRUE(global_->GetTranslations());
  EXPECT_TRUE(global_->GetTranslations()->IsDatabase());
  EXPECT_TRUE(global_->HasQueryLogTable());
  EXPECT_NE(nullptr, global_->GetQueryLog());
  EXPECT_TRUE(global_->HasExprlogTable());
  EXPECT_NE(nullptr, global_->GetExprlog());
  EXPECT_EQ(2, global_->GetSessionTable());
}

TEST_F(EngineInitTest, ParametersWithoutTheSelectionTableReadTheParamTable) {
  // Leaves out param_selection, entry 3 of the list, which is enough to make HasParamTables()
  // false although the other two tables exist. The value then comes from the plain name and value
  // pairs in param. The ident table is present, so missing identities cannot be the cause.
  Tables({kAllTables[0], kAllTables[1], kAllTables[2], "CREATE TABLE param (name varchar(40), value varchar(40))",
          "INSERT INTO param VALUES ('color', 'green')", "CREATE TABLE session (id TEXT, data TEXT)"});
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  EXPECT_TRUE(global_->HasIdentities());
  EXPECT_FALSE(global_->HasParamTables());
  refptr<ParamNode> color = global_->GetParams()->Get("color");
  ASSERT_TRUE(color);
  EXPECT_STREQ("green", color->GetValue()->GetCStr().c_str());
  EXPECT_FALSE(global_->HasGroupMembers()) << "no table";
  EXPECT_FALSE(global_->HasRights());
  EXPECT_EQ(1, global_->GetSessionTable()) << "a session table without \"servername\"";
}

TEST_F(EngineInitTest, GroupMembersAndRightsOnlyWithIdentities) {
  // Both tables exist, but ident does not, and that alone makes the engine report neither.
  Tables({kAllTables[4], kAllTables[5]});
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  EXPECT_FALSE(global_->HasGroupMembers());
  EXPECT_FALSE(global_->HasRights());
}

TEST_F(EngineInitTest, TheAlternativeIdentityTable) {
  UseEngineKey("\"zivav ident\"=\"users_alt\"");
  // No ident table is created, so the identities found below can only come from the table that the
  // key names.
  Tables({"CREATE TABLE users_alt (\"UsrLoginName\" char(8), \"Password\" varchar(127))"});
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  ASSERT_TRUE(global_->GetIdentities());
  EXPECT_EQ("users_alt", std::string(global_->GetIdentities()->GetAlternativeTable().c_str()));
}

TEST_F(EngineInitTest, WithoutAModuleNoStartLineNoDataFile) {
  // With a module, a missing data file makes Init() fail, so success here shows that the path was
  // not used. The quota "1k" is read as 1 * 1024 = 1024.
  UseEngineKey("\"datafile\"=\"/nonexistent/app.wad\"\n\"rfs quota\"=\"1k\"");
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  EXPECT_EQ(1024u, global_->GetRFSQuota()) << "the settings are read";
  EXPECT_EQ(std::string::npos, ErrorLog().find("started test")) << ErrorLog();
  EXPECT_EQ("", std::string(global_->GetWadInfo().c_str())) << "no data file without a module";
}

// Starts three engines on the same key and path: with a good file, with a damaged one and with
// none. Damage gives C005 and absence C006, so the two can be told apart in the failure text.
TEST_F(EngineInitTest, TheDataFileWithAModule) {
  TempDir data{"fennor_wad_"};
  const std::string path = data / "app.wad";
  refptr<GCacheObj> page = new GCacheObj("/index.zml", nullptr);
  WadFile wad;
  wad.records = {RecordOf("GCacheObj", *page)};
  const std::string good = WadBytes(wad);
  UseEngineKey("\"datafile\"=\"" + path + "\"");

  WriteFile(path, good);
  WithModule();
  ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  EXPECT_NE(std::string::npos, std::string(global_->GetWadInfo().c_str()).find("Checksum: "));
  EXPECT_TRUE(Cached("/index.zml"));
  const std::string log = ErrorLog();
  EXPECT_NE(std::string::npos, log.find("started test version 3.2.13, pid ")) << log;
  EXPECT_NE(std::string::npos, log.find("\tsourcedir \"\", datafile \"" + path + "\"\n\trunning as: ")) << log;

  std::string changed = good;
  // Flips one bit of the middle byte. The length stays the same and the byte is sure to differ, so
  // the checksum no longer fits.
  changed[changed.size() / 2] ^= 0x20;
  WriteFile(path, changed);
  // A new engine is needed, since the one before has started and would return true without reading
  // the file again.
  WithModule();
  EXPECT_FALSE(global_->Init());
  std::string failure = global_->GetFailureText().c_str();
  EXPECT_EQ(0u, failure.find("Global::Init() caught exception 'GFatalExc':\n")) << failure;
  EXPECT_NE(std::string::npos, failure.find("C005")) << failure;
  EXPECT_NE(std::string::npos, failure.find("MD5 checksum failed!")) << failure;
  EXPECT_NE(std::string::npos, ShortPage().find("MD5 checksum failed!"));
  EXPECT_NE(std::string::npos, ErrorLog().find("Global::Init() caught exception")) << "the failure is logged";

  std::remove(path.c_str());
  WithModule();
  EXPECT_FALSE(global_->Init());
  failure = global_->GetFailureText().c_str();
  EXPECT_NE(std::string::npos, failure.find("C006")) << failure;
  EXPECT_NE(std::string::npos, ShortPage().find("C006"));
  EXPECT_NE(std::string::npos, ShortPage().find("<h1>Initialization Error!</h1>"));
}

TEST_F(EngineInitTest, TheFailureTextsOfExceptions) {
  // Each text is the exception's type, a line feed and its what(). The brackets of "no <way>" stay
  // unescaped in the failure text, and the 600 characters must come back whole, which a fixed-size
  // buffer of less would cut.
  const struct {
    std::function<void()> thrower;
    std::string expected;
  } cases[] = {
      {[] { throw std::runtime_error("no <way>"); }, "Global::Init() caught exception 'std::runtime_error':\nno <way>"},
      {[] { throw std::invalid_argument(std::string(600, 'x')); },
       "Global::Init() caught exception 'std::invalid_argument':\n" + std::string(600, 'x')},
  };
  for (const auto& test : cases) {
    global_.reset();
    global_ = new ThrowingEngine(nullptr, test.thrower);
    EXPECT_FALSE(global_->Init());
    EXPECT_EQ(test.expected, std::string(global_->GetFailureText().c_str()));
    EXPECT_FALSE(global_->IsInitialized());
  }

  global_.reset();
  global_ = new ThrowingEngine(nullptr, [] {
    refptr<GErrMsg> message = new GErrMsg('W', 30);
    message->SetParam("expr", "x < y");
    // Thrown as a pointer, unlike the standard exceptions above and GOutOfMemory below, so a catch
    // by reference would not match it.
    throw new GFatalExc(message.get(), false);
  });
  EXPECT_FALSE(global_->Init());
  const std::string failure = global_->GetFailureText().c_str();
  refptr<GErrMsg> message = new GErrMsg('W', 30);
  message->SetParam("expr", "x < y");
  const std::string head = "Global::Init() caught exception 'GFatalExc':\n";
  EXPECT_EQ(head, failure.substr(0, head.size()));
  // The failure text holds the message's text, whose parameter is escaped
  // as it went in; the page shows the failure text as text.
  EXPECT_NE(std::string::npos, failure.find("Expression: x &lt; y")) << failure;
  EXPECT_EQ(std::string::npos, failure.find("no <way>")) << "the text is replaced, not appended";
  // The page escapes the failure text once more: "x < y" is "x &lt; y" in the text and "x &amp;lt;
  // y" in the page's source.
  EXPECT_NE(std::string::npos, ShortPage().find(HtmlEscapeText("Expression: x &lt; y").c_str()));

  global_.reset();
  global_ = new ThrowingEngine(nullptr, [] { throw GOutOfMemory(); });
  EXPECT_FALSE(global_->Init());
  EXPECT_NE(std::string::npos, std::string(global_->GetFailureText().c_str()).find("W004"))
      << global_->GetFailureText().c_str();
}

TEST_F(EngineInitTest, AMutexHeldElsewhereGivesFalseWithoutAText) {
  // Keeps the wait short, so that Init() gives up while the other thread still holds the lock.
  global_->SetInitTimeoutForTest(50);
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    // The engine is itself the mutex. The promises fix the order: held is set once the lock is
    // taken, and done keeps it taken until the failed start has been checked.
    GMutex::GLock hold(*global_, 1000);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(global_->Init());
  EXPECT_EQ("", std::string(global_->GetFailureText().c_str()));
  done.set_value();
  // The lock is released as the thread's function ends, so after the join the second Init() finds
  // it free.
  holder.join();
  EXPECT_TRUE(global_->Init()) << "the host may call it again";
}

}  // namespace
}  // namespace testing_support
