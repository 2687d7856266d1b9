// The shared scope: its stream record round-trips and refuses damaged
// records at once, the changed flag and private names, its mutex (entered
// again by the same thread, a time-out raising W002), the alias form and
// the sysinfo display with a name that needs quoting.
#include "common/page/tsscope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "common/base/zendata.h"
#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"
#include "tests/page/request_fixture.h"

namespace {

using testing_support::RaisedCode;

// The value's stream form.
std::string Serialized(const ZenItem& item) {
  std::ostringstream out;
  ZenItem::Serialize(out, item);
  return out.str();
}

// Writing also clears the scope's changed flag, so a test that checks IsChanged after a SetVar has
// to do so before it calls this.
std::string Record(GTSScope& scope) {
  std::ostringstream out;
  scope.WriteVars(out);
  return out.str();
}

// The stream ends where the record does, so a record cut short meets the end of input instead of
// waiting for more.
bool ReadRecord(GTSScope& scope, const std::string& record) {
  std::istringstream in(record);
  return scope.ReadVars(in);
}

// A missing variable gives "(none)", which keeps it apart from one that holds an empty string. The
// text is copied into the result before the reference to the value is dropped.
std::string Text(const GScope& scope, const char* name) {
  const refptr<ZenItem> value = scope.GetVar(name, -1);
  return value ? value->GetCStr().c_str() : "(none)";
}

// The last constructor argument, true here, makes names with a leading underscore private: they
// neither set the changed flag nor enter the record.
class GTSScopeTest : public EngineTest {
 protected:
  refptr<GTSScope> scope_ = new GTSScope("session", false, false, true);
};

TEST_F(GTSScopeTest, TheRecordRoundTripsWithoutPrivateNames) {
  EXPECT_EQ(Record(*scope_), "0{}");
  scope_->SetVar("_hidden", ZenItem::String("h").get());
  EXPECT_FALSE(scope_->IsChanged()) << "a private name leaves the scope unchanged";
  scope_->SetVar("name", ZenItem::String("Ann").get());
  EXPECT_TRUE(scope_->IsChanged());
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(7, 0), "n", true);
  scope_->SetVar("list", list.get());
  const std::string record = Record(*scope_);
  EXPECT_FALSE(scope_->IsChanged()) << "writing clears the flag";
  EXPECT_EQ(record.substr(0, 2), "2{");
  EXPECT_EQ(record.find("_hidden"), std::string::npos);

  refptr<GTSScope> copy = new GTSScope("copy", false, false, true);
  copy->SetVar("old", ZenItem::String("gone").get());
  ASSERT_TRUE(ReadRecord(*copy, record));
  EXPECT_FALSE(copy->IsChanged());
  EXPECT_EQ(Text(*copy, "name"), "Ann");
  // The dotted name reaches into the list: "n" is the key the number 7 was added under.
  EXPECT_EQ(Text(*copy, "list.n"), "7");
  EXPECT_EQ(Text(*copy, "old"), "(none)") << "reading replaces the whole table";
  EXPECT_EQ(Record(*copy), record);

  // Without private underscores every name counts.
  refptr<GTSScope> open = new GTSScope("open", false, false, false);
  open->SetVar("_x", ZenItem::String("1").get());
  EXPECT_TRUE(open->IsChanged());
  // A record is the count, "{", then each name closed by a NUL and followed by its value's stream
  // form, then "}". The NUL is added as a one-character string because appending the literal "\0"
  // would add nothing.
  EXPECT_EQ(Record(*open), "1{_x" + std::string(1, '\0') + Serialized(*open->GetVar("_x")) + "}");
}

TEST_F(GTSScopeTest, DamagedRecordsAreRefusedAtOnce) {
  const std::string one = Serialized(*ZenItem::String("1"));
  const std::string two = Serialized(*ZenItem::Number(2, 0));
  const std::string nul(1, '\0');
  // The last field is what variable a holds after the read, also when the record is refused.
  // Entries read before the damage stay: a record that lacks only its "}" returns false, yet a is
  // "1". Of two entries with one name the later wins, so a is "2".
  struct Case {
    std::string record;
    bool accepted;
    const char* a;
  } cases[] = {
      {"2{a" + nul + one + "b" + nul + two + "}", true, "1"},
      {"2{a" + nul + one + "a" + nul + two + "}", true, "2"},
      {"1xa" + nul + one + "}", false, "(none)"},
      {"-1{}", false, "(none)"},
      {"{}", false, "(none)"},
      {"1{a" + nul + one, false, "1"},
      {"2{a" + nul + one + "b" + nul + two + ")", false, "1"},
      {"1{a", false, "(none)"},
      {"1{a" + nul + "Zq", false, "(none)"},
      // A count beyond 32 bits, and the largest count with a record cut
      // short: both end at once.
      {"2147483648{a" + nul + one + "}", false, "(none)"},
      {"2147483647{a" + nul + one, false, "1"},
      {"99999999999999999999999{", false, "(none)"},
  };
  for (const Case& c : cases) {
    refptr<GTSScope> scope = new GTSScope("s", false, false, true);
    EXPECT_EQ(ReadRecord(*scope, c.record), c.accepted) << c.record;
    EXPECT_EQ(Text(*scope, "a"), c.a) << c.record;
  }
  // A refusal shows only in the return value; no exception may be left on the thread.
  EXPECT_EQ(GThread::Current(true)->GetExceptionCount(), 0);
}

TEST_F(GTSScopeTest, TheSameThreadEntersAgainAndAWaitTimesOutWithW002) {
  scope_->SetVar("a", ZenItem::String("1").get());
  {
    // The inner block releases the mutex before the holder thread below asks for it.
    const GMutex::GLock held(*scope_, 0);
    ASSERT_NE(held.GetHandle(), nullptr);
    EXPECT_EQ(Text(*scope_, "a"), "1");
  }
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // The two flags fix the order: the main thread goes on only once the mutex is held, and the
  // holder keeps it until release is set.
  std::thread holder([&] {
    const GMutex::GLock held(*scope_, GTSScope::kLockTimeoutMs);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  scope_->SetLockTimeout(50);
  // These checks must not leave the test early: destroying a thread that has not been joined ends
  // the program.
  EXPECT_EQ(RaisedCode([&] { scope_->GetVar("a"); }), "W002");
  EXPECT_EQ(RaisedCode([&] { scope_->SetVar("a", nullptr); }), "W002");
  // Without this the holder would spin for good and join would never return.
  release = true;
  holder.join();
  // The write that timed out left the old value in place.
  EXPECT_EQ(Text(*scope_, "a"), "1");
}

TEST_F(GTSScopeTest, AnAliasReachesTheScopeItStandsFor) {
  const refptr<GTSScope> alias = GTSScope::MakeAlias(scope_.get(), false, false, true);
  EXPECT_EQ(alias->GetName(), "session");
  alias->SetVar("x", ZenItem::String("through").get());
  EXPECT_EQ(Text(*scope_, "x"), "through");
  EXPECT_TRUE(scope_->IsChanged());
  ASSERT_NE(alias->FirstVar(), nullptr);
  // FirstVar starts the walk again, so the NextVar below steps past x, the only variable, and
  // finds the end.
  EXPECT_EQ(alias->FirstVar()->GetName(), "x");
  EXPECT_EQ(alias->NextVar(), nullptr);
}

TEST_F(GTSScopeTest, TheDisplayQuotesTheNameAndReadsTheScope) {
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  GThread::Current(true)->SetRequest(request.get());
  // The script name is the front part of the page's link: "/app" gives "/app/sysinfo".
  request->SetScriptName("/app");
  refptr<GTSScope> scope = new GTSScope("a'b\\c", false, false, true);
  scope->SetVar("a", ZenItem::String("1").get());
  scope->Display(*request, true);
  EXPECT_EQ(std::string(request->GetOutput().c_str()),
            "<html><head><title>Sysinfo: a'b\\c scope</title></head>\n<body bgcolor=\"#ffffff\">"
            "<h1><a href=\"/app/sysinfo\">Sysinfo</a>: a'b\\c scope</h1>\n"
            "<ul>\n  <li>a = <i>(string)</i>1\n</ul>\n<hr></body></html>\n");
  EXPECT_EQ(request->GetStatus(), "200 OK");
  // A fresh request starts with empty output, so the bare list, displayed with false, is compared
  // without the full page before it.
  const refptr<GHttpRequest> inner = new GHttpRequest(GThread::Current(true), true);
  GThread::Current(true)->SetRequest(inner.get());
  scope->Display(*inner, false);
  EXPECT_EQ(std::string(inner->GetOutput().c_str()), "<ul>\n  <li>a = <i>(string)</i>1\n</ul>\n");
  // The thread outlives this test, so its current request is cleared for whatever runs on it next.
  GThread::Current(true)->SetRequest(nullptr);
}

}  // namespace
