// Database contexts read from the registry file: the settings table,
// credentials (plain and scrambled), comment values, defaults kept for
// values of 0, and the errors for unknown values and a missing source.
#include <gtest/gtest.h>

#include <string>

#include "common/base/scramble.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// The value lines feed the getters below one by one. The last three, whose names start with "_",
// "#" and ";", have to be passed over: the context is made with checking on, and there an unknown
// name makes the constructor throw.
TEST_F(DbTest, ContextReadsEveryRegistrySetting) {
  UseRegistry(ContextSection("shop",
                      "\"Database Source\"=\"fen_sqlite\"\n"
                      "\"Database Schema\"=\"sales\"\n"
                      "\"Database Authentication\"=\"clerk:se:cret\"\n"
                      "\"DB_Update Collation\"=\"latin1\"\n"
                      "\"Query Timeout\"=dword:0000001e\n"
                      "\"Connections Limit\"=dword:00000004\n"
                      "\"Transaction Isolation\"=dword:00000008\n"
                      "\"trans_init\"=\"SET a\"\n"
                      "\"trans_exit\"=\"SET b\"\n"
                      "\"conn_init\"=\"SET c\"\n"
                      "\"conn_exit\"=\"SET d\"\n"
                      "\"_note\"=\"skipped\"\n"
                      "\"#old\"=\"skipped\"\n"
                      "\";older\"=\"skipped\"\n"));
  refptr<GDBContext> context = new GDBContext("shop", "", true);
  ASSERT_TRUE(context->IsConfigured());
  // GetSource returns a C pointer that can be null, so the text is compared with STREQ; EXPECT_EQ
  // would compare addresses.
  EXPECT_STREQ("fen_sqlite", context->GetSource());
  EXPECT_EQ("shop", context->GetDisplayName());
  EXPECT_EQ("sales", context->GetSchema());
  EXPECT_EQ("clerk", context->GetUser());
  EXPECT_EQ("se:cret", context->GetPassword());
  EXPECT_EQ("latin1", context->GetCollation());
  // Registry dwords are written in hexadecimal, so 0000001e is 30.
  EXPECT_EQ(30, context->GetQueryTimeout());
  EXPECT_EQ(4, context->GetConnectionsLimit());
  EXPECT_EQ(8, context->GetIsolation());
  EXPECT_EQ("SET a", context->GetHook(GDBContext::kTransInit));
  EXPECT_EQ("SET b", context->GetHook(GDBContext::kTransExit));
  EXPECT_EQ("SET c", context->GetHook(GDBContext::kConnInit));
  EXPECT_EQ("SET d", context->GetHook(GDBContext::kConnExit));
  // Nothing in this test connects or calls Init, and the value expected then is -1, while
  // GetIsolation already gives the stored 8.
  EXPECT_EQ(-1, context->GetIsolationLevels());
}

TEST_F(DbTest, ZeroValuesKeepTheDefaults) {
  UseRegistry(ContextSection("shop",
                      "\"Database Source\"=\"fen_sqlite\"\n"
                      "\"Query Timeout\"=dword:00000000\n"
                      "\"Connections Limit\"=dword:00000000\n"
                      "\"Transaction Isolation\"=dword:00000000\n"));
  refptr<GDBContext> context = new GDBContext("shop", "", true);
  // A stored 0 counts as not set: 60 and 15 come from the context itself. The isolation default is
  // 0 too, so that check cannot tell the two apart.
  EXPECT_EQ(60, context->GetQueryTimeout());
  EXPECT_EQ(15, context->GetConnectionsLimit());
  EXPECT_EQ(0, context->GetIsolation());
}

TEST_F(DbTest, AuthenticationSplitsAtTheFirstColon) {
  // Scrambled form of the same text as the third case, so it must give the same user and password;
  // the context has to unscramble it before looking for the colon. The copy into a std::string
  // outlives the temporary that Scramble returns.
  const std::string scrambled = Scramble("clerk:pa:ss", nullptr).c_str();
  const struct {
    std::string stored;
    const char* user;
    const char* password;
  } cases[] = {
      {"clerk", "clerk", ""},
      {"clerk:secret", "clerk", "secret"},
      {"clerk:pa:ss", "clerk", "pa:ss"},
      {":only", "", "only"},
      {scrambled, "clerk", "pa:ss"},
  };
  for (const auto& test : cases) {
    // The registry is rewritten for each case before its context is made, because the constructor
    // is what reads it.
    UseRegistry(ContextSection("shop", "\"Database Source\"=\"fen_sqlite\"\n\"Database Authentication\"=\"" + test.stored +
                                    "\"\n"));
    refptr<GDBContext> context = new GDBContext("shop", "", true);
    EXPECT_EQ(test.user, context->GetUser()) << test.stored;
    EXPECT_EQ(test.password, context->GetPassword()) << test.stored;
  }
}

TEST_F(DbTest, UnknownValueIsRefusedOnlyWithCheck) {
  UseRegistry(ContextSection("shop", "\"Database Source\"=\"fen_sqlite\"\n\"Pool Size\"=\"3\"\n"));
  // The check happens in the constructor, so making the object is enough to get the error.
  GExcHolder failure = Catch([] { refptr<GDBContext> context = new GDBContext("shop", "", true); });
  EXPECT_EQ("C002", CodeOf(failure));
  // The name parameter is the hive, kContextsPath and the value's name joined by backslashes; the
  // context's name is not appended.
  EXPECT_EQ(std::string("HKEY_LOCAL_MACHINE\\") + kContextsPath + "\\Pool Size", ParamOf(failure, "name"));

  // Without the check the same registry gives a usable context, with the unknown value ignored.
  refptr<GDBContext> lenient = new GDBContext("shop", "", false);
  EXPECT_TRUE(lenient->IsConfigured());
  EXPECT_STREQ("fen_sqlite", lenient->GetSource());
}

TEST_F(DbTest, MissingSourceIsRefusedWithCheck) {
  UseRegistry(ContextSection("shop", "\"Database Schema\"=\"sales\"\n"));
  GExcHolder failure = Catch([] { refptr<GDBContext> context = new GDBContext("shop", "", true); });
  EXPECT_EQ("C016", CodeOf(failure));
  EXPECT_EQ(std::string("HKEY_LOCAL_MACHINE\\") + kContextsPath + "\\Database Source", ParamOf(failure, "name"));
  // The error also gives the registry type the absent value should have had.
  EXPECT_EQ("REG_SZ", ParamOf(failure, "type"));
}

TEST_F(DbTest, ContextsWithoutKeyOrNameAreNotConfigured) {
  UseRegistry(ContextSection("shop", "\"Database Source\"=\"fen_sqlite\"\n"));
  // A name without a registry key does not throw even with the check on; the context is only left
  // unconfigured.
  refptr<GDBContext> missing = new GDBContext("elsewhere", "", true);
  EXPECT_FALSE(missing->IsConfigured());
  // A connection string does not make up for an empty name, but with a name it suffices, and the
  // source then stays null.
  refptr<GDBContext> unnamed = new GDBContext("", "DSN=fen_sqlite", true);
  EXPECT_FALSE(unnamed->IsConfigured());
  refptr<GDBContext> by_string = new GDBContext("adhoc", "DSN=fen_sqlite", true);
  EXPECT_TRUE(by_string->IsConfigured());
  EXPECT_EQ(nullptr, by_string->GetSource());

  // The unconfigured context is refused only here, when a connection is made from it.
  GExcHolder failure = Catch([&] { GDBConn connection(missing.get()); });
  EXPECT_EQ("D015", CodeOf(failure));
  EXPECT_EQ("elsewhere", ParamOf(failure, "context"));
}

// Letter case does not matter, but the spelling must be exact: "uncommited" with one t gives -1.
// That differs from 0, the value of a context with no isolation set.
TEST_F(DbTest, IsolationNames) {
  const std::pair<const char*, int> cases[] = {
      {"uncommitted", 1}, {"Committed", 2}, {"REPEATABLE", 4}, {"serializable", 8},
      {"snapshot", 0x20}, {"uncommited", -1}, {"", -1},
  };
  for (const auto& [name, bit] : cases) EXPECT_EQ(bit, GDBContext::IsolationBit(name)) << name;
}

}  // namespace
}  // namespace testing_support
