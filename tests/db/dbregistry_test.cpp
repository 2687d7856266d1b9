// The engine's registry of database contexts: the default context and its
// names, named contexts made once and shared by source, D015 for contexts
// that are not configured, the full flush that drops them, the default
// name read from the "Database Contexts" key, and the W002 of an engine
// lock wait. Also the self-check of contexts and tables: a damaged member
// is memory corruption that fails the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/db/dbtable.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/db/db_fixture.h"

// Reach into the checked blocks to damage them.
class GDBContextTestPeer {
 public:
  // Hands out a reference into the block itself, so a test changes the member without a
  // SaveSanityCopy, which is what makes the change count as damage.
  static int32_t& QueryTimeout(GDBContext& context) { return context.block_.query_timeout; }
  static GStr& Source(GDBContext& context) { return context.block_.source; }
};

class GDBTableTestPeer {
 public:
  static int32_t& KeyCount(GDBTable& table) { return table.block_.key_count; }
  // A test that sets this to pass a table off as read must call SaveSanityCopy afterwards, or the
  // next check takes the change for damage.
  static uint8_t& Initialised(GDBTable& table) { return table.block_.initialised; }
};

namespace testing_support {
namespace {

// Builds one value line of a context's section in registry export form. The closing newline lets
// further lines or sections be appended directly.
std::string Source(const char* dsn) { return std::string("\"Database Source\"=\"") + dsn + "\"\n"; }

class RegistryTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    OdbcEnv::Get().WriteScript("");
  }
};

TEST_F(RegistryTest, DefaultContextByNameAndAlias) {
  UseRegistry(ContextSection("main", Source(kScriptDsn)));
  // Without a default name the lookup yields null and does not throw, although a context is
  // configured.
  EXPECT_EQ(nullptr, global_->GetDBContext(nullptr, "", false)) << "no default named";
  global_->SetDefaultContextName("main");
  refptr<GDBContext> main = global_->GetDBContext(nullptr, "", false);
  ASSERT_TRUE(main);
  // Object addresses are compared, so an equal but separate context would fail. The reserved word
  // and the context's own name are both tried in another case than configured.
  for (const char* alias : {"default", "DEFAULT", "Default", "MAIN"}) {
    EXPECT_EQ(main.get(), global_->GetDBContext(alias, "", false).get()) << alias;
  }
}

TEST_F(RegistryTest, NamedContextsAreMadeOnceAndShareBySource) {
  // The section "first" spells its source out while the others use the constants, and it is still
  // expected to share with "main". Only "other" has a different source.
  UseRegistry(ContextSection("main", Source(kScriptDsn)) + ContextSection("first", Source("FEN_SCRIPT")) +
              ContextSection("second", Source(kScriptDsn)) + ContextSection("other", Source(kSqliteDsn)));
  global_->SetDefaultContextName("main");
  // The contexts hold a pointer to the one whose schema they share, and "main" itself reports null
  // because it is the one shared from.
  refptr<GDBContext> main = global_->GetDBContext(nullptr, "", false);
  refptr<GDBContext> first = global_->GetDBContext("First", "", false);
  EXPECT_EQ(first.get(), global_->GetDBContext("first", "", false).get());
  EXPECT_EQ(main.get(), first->GetSharedSchema()) << "the default context comes first";
  EXPECT_EQ(main.get(), global_->GetDBContext("second", "", false)->GetSharedSchema());
  EXPECT_EQ(nullptr, global_->GetDBContext("other", "", false)->GetSharedSchema());
  EXPECT_EQ(nullptr, main->GetSharedSchema());

  global_->SetAllDirty();
  // The local reference keeps the old context alive, so its address cannot be reused and a
  // different address proves that a new context was made.
  EXPECT_NE(first.get(), global_->GetDBContext("first", "", false).get()) << "the flush dropped the contexts";
  EXPECT_FALSE(global_->GetCacheFlushed().IsUnset());
}

TEST_F(RegistryTest, UnconfiguredContextGivesD015UnlessRaw) {
  UseRegistry(ContextSection("main", Source(kScriptDsn)));
  GExcHolder failure = Catch([&] { global_->GetDBContext("Nowhere", "", false); });
  EXPECT_EQ("D015", CodeOf(failure));
  // The error carries the name in lower case, not as the caller spelled it.
  EXPECT_EQ("nowhere", ParamOf(failure, "context"));
  refptr<GDBContext> raw = global_->GetDBContext("nowhere", "", true);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->IsConfigured());
  // A raw context only puts the error off: it can be held and asked whether it is configured, but
  // asking it for a connection or a table throws D015.
  EXPECT_EQ("D015", CodeOf(Catch([&] { raw->GetDBConn(nullptr, false, ""); })));
  EXPECT_EQ("D015", CodeOf(Catch([&] { raw->DBTable("t", false); })));
  EXPECT_EQ(nullptr, global_->GetTable("t", nullptr)) << "no default context";
}

TEST_F(RegistryTest, DefaultNameFromTheContextsKey) {
  // The rows in turn: an explicit name is taken as written, even with no section of that name; a
  // lone context becomes the default, where "_old" with its underscore does not count; two
  // candidates without a name give C016; an engine key without contexts gives C001.
  const struct {
    std::string sections;
    const char* name;  // the default found
    const char* code;  // of the reading with check
  } cases[] = {
      {std::string("[HKEY_LOCAL_MACHINE\\") + kEngineKey + "\\Database Contexts]\n\"Default Context\"=\"Shop\"\n\n" +
           ContextSection("a", Source(kScriptDsn)) + ContextSection("b", Source(kScriptDsn)),
       "Shop", ""},
      {ContextSection("only", Source(kScriptDsn)) + ContextSection("_old", Source(kScriptDsn)), "only", ""},
      {ContextSection("a", Source(kScriptDsn)) + ContextSection("b", Source(kScriptDsn)), "", "C016"},
      {std::string("[HKEY_LOCAL_MACHINE\\") + kEngineKey + "]\n\n", "", "C001"},
  };
  for (const auto& test : cases) {
    UseRegistry(test.sections);
    // The registry object outlives the round, so the name is cleared first. Otherwise "only" from
    // the second case would still stand in the third, which expects none.
    global_->SetDefaultContextName("");
    GExcHolder failure = Catch([&] { global_->ReadDBContextSettings(kEngineKey, true); });
    EXPECT_EQ(test.code, CodeOf(failure)) << test.sections;
    EXPECT_EQ(test.name, global_->GetDefaultContextName()) << test.sections;
    if (std::string(test.code) == "C016") {
      EXPECT_EQ("HKEY_LOCAL_MACHINE\\" + std::string(kContextsPath) + "\\Default Context", ParamOf(failure, "name"));
      EXPECT_EQ("REG_SZ", ParamOf(failure, "type"));
    }
  }
}

TEST_F(RegistryTest, EngineLockTimeoutNamesTheLocation) {
  GExcHolder failure = Catch([&] { global_->ThrowMutexTimeout("dbcontext", 123); });
  EXPECT_EQ("W002", CodeOf(failure));
  EXPECT_NE(std::string::npos, std::string(failure->GetMessage()->FullText().c_str()).find("dbcontext:123"));
}

TEST_F(RegistryTest, DamagedContextMembersFailTheEngine) {
  // The first damage changes a number inside the block, so the dump differs from the saved copy.
  // The second overwrites a character that a member points to: the block's own bytes stay equal,
  // the backup reads "(identical)", and the location says "in members of".
  const struct {
    const char* name;
    void (*damage)(GDBContext&);
    const char* location;
    bool backup_dumped;
  } cases[] = {
      {"bytes", [](GDBContext& c) { ++GDBContextTestPeer::QueryTimeout(c); }, "in db context object at address ",
       true},
      {"text", [](GDBContext& c) { const_cast<char*>(GDBContextTestPeer::Source(c).c_str())[0] = 'X'; },
       "in members of db context object at address ", false},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = new GDBContext("damaged", GStr("DSN=") + kScriptDsn, false);
    context->CheckSanity();
    // The source gets text of its own before a character is overwritten in place. SaveSanityCopy
    // then makes this assignment the accepted state, so that the check below fails for the damage
    // alone.
    GDBContextTestPeer::Source(*context) = GStr("own copy");
    context->SaveSanityCopy();
    test.damage(*context);
    GExcHolder failure = Catch([&] { context->CheckSanity(); });
    EXPECT_EQ("W012", CodeOf(failure)) << test.name;
    // A position of 0 means that the location starts with this text; the address after it varies
    // from run to run.
    EXPECT_EQ(0u, ParamOf(failure, "location").find(test.location)) << ParamOf(failure, "location");
    EXPECT_FALSE(ParamOf(failure, "memdump").empty());
    EXPECT_EQ(test.backup_dumped, ParamOf(failure, "membackup") != "(identical)") << test.name;
    EXPECT_TRUE(global_->HasFailed());
    EXPECT_NE(std::string::npos, std::string(global_->GetFailureText().c_str()).find("Memory corruption detected"));
  }
}

TEST_F(RegistryTest, DamageFoundWhileAPageLineRunsNamesTheLineAndURL) {
  refptr<GDBContext> context = new GDBContext("damaged", GStr("DSN=") + kScriptDsn, false);
  context->CheckSanity();
  GThread* thread = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  request->SetUrl("/orders/list.zml");
  thread->SetRequest(request.get());
  // The failure takes the line and the URL from the current thread, so both are set there before
  // the check runs.
  thread->SetLine(42);
  ++GDBContextTestPeer::QueryTimeout(*context);
  GExcHolder failure = Catch([&] { context->CheckSanity(); });
  // Undone before the expectations, so the thread does not go on pointing to a request that is
  // released when the test ends.
  thread->SetLine(-1);
  thread->SetRequest(nullptr);
  EXPECT_EQ("W012", CodeOf(failure));
  const std::string location = ParamOf(failure, "location");
  EXPECT_EQ(0u, location.find("in db context object at address ")) << location;
  const std::string suffix = "\n\twhile processing line 42 for URL /orders/list.zml";
  // Compares the position of the suffix with the place where it must start, so nothing may follow
  // it in the location.
  EXPECT_EQ(location.size() - suffix.size(), location.rfind(suffix)) << location;
}

TEST_F(RegistryTest, DamagedTableFailsTheEngineNamingItsContext) {
  refptr<GDBContext> context = new GDBContext("owner", GStr("DSN=") + kScriptDsn, false);
  refptr<GDBTable> table = context->DBTable("stock", false);
  ++GDBTableTestPeer::KeyCount(*table);
  // The damage is found by the next lookup through the context, which checks the table it already
  // holds before giving it out again.
  GExcHolder failure = Catch([&] { context->DBTable("stock", false); });
  EXPECT_EQ("W012", CodeOf(failure));
  EXPECT_NE(std::string::npos, ParamOf(failure, "location").find("which seems to belong to the context 'owner'"));
  EXPECT_TRUE(global_->HasFailed());
}

TEST_F(RegistryTest, ReinitForgetsOnlyReadTables) {
  refptr<GDBContext> context = new GDBContext("owner", GStr("DSN=") + kScriptDsn, false);
  refptr<GDBTable> table = context->DBTable("stock", true);
  EXPECT_FALSE(table->IsReady(false)) << "a listed table is not ready, and reinit leaves it so";
  GDBTableTestPeer::Initialised(*table) = 1;
  table->SaveSanityCopy();
  // Asking with true counts a request only while the table is not ready. Here it is ready, so the
  // count stays 0; after the reinit below the same call raises it to 1.
  EXPECT_TRUE(table->IsReady(true));
  EXPECT_EQ(0, table->GetRequestCount());
  EXPECT_EQ(table.get(), context->DBTable("STOCK", true).get());
  EXPECT_FALSE(table->IsInitialised());
  EXPECT_FALSE(table->IsReady(true));
  EXPECT_EQ(1, table->GetRequestCount());
  // The reinit and the request count changed the block too, so this check throws unless those
  // methods renewed the sanity copy themselves.
  table->CheckSanity();
}

TEST_F(RegistryTest, ReinitTableReachesTheConfiguredContexts) {
  UseRegistry(ContextSection("main", Source(kScriptDsn)));
  global_->SetDefaultContextName("main");
  refptr<GDBTable> table = global_->GetTable("stock", nullptr);
  ASSERT_TRUE(table);
  GDBTableTestPeer::Initialised(*table) = 1;
  table->SaveSanityCopy();
  // DBTable on an unconfigured context throws D015, so one is requested here to show that
  // ReinitTable still gets to the table of "main".
  global_->GetDBContext("nowhere", "", true);
  global_->ReinitTable("Stock");
  EXPECT_FALSE(table->IsInitialised());
}

}  // namespace
}  // namespace testing_support
