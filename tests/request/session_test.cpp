// Sessions and their manager on the engine clock: expiry by the own timeout
// and by age, the three find modes, destruction and the sweep, request
// records, saved URLs, the initializer's binding, and the ids and tokens
// (their format, their randomness under a frozen clock, the retry of a
// colliding id).
#include "common/request/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "platform/valgrind_probe.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::RequestTest;

// Runs a session manager of its own against the live engine of the base fixture, whose clock
// starts at kBase and moves only when a test calls At. Tests create sessions, set the clock
// forward, then call Find, Expire, Destroy or GC and look at the session itself, which their
// reference keeps usable after the manager has dropped it. Marking a session destroyed and
// removing it from the manager are separate steps, so GetCount and ListAll can differ between
// them. Timeouts and age limits are in minutes, the clock in seconds.
class SessionTest : public RequestTest {
 protected:
  static constexpr int64_t kMinute = 60;
  // Longer ago than the active window.
  static constexpr int64_t kGCIdle = 600;

  void SetUp() override {
    RequestTest::SetUp();
    // The base comes first because the manager's sessions take their times from the engine it sets
    // up, and its sweeps take their age limit from that engine's parameters.
    manager_ = std::make_unique<GSessionManager>();
  }
  void TearDown() override {
    // The reverse of SetUp: the manager and the sessions it holds go while the engine still
    // stands.
    manager_.reset();
    RequestTest::TearDown();
  }

  // Moves the engine clock to kBase + seconds.
  void At(int64_t seconds) { global_->SetNow(kBase + seconds); }
  // Gives the text of each list item in list order, so a test can compare the whole result of
  // ListAll at once.
  static std::vector<std::string> Ids(const refptr<ZenItem>& list) {
    std::vector<std::string> ids;
    for (int i = 0; i < list->GetList()->Count(); ++i) ids.push_back(list->GetList()->At(i)->GetCStr().c_str());
    return ids;
  }

  std::unique_ptr<GSessionManager> manager_;
};

TEST_F(SessionTest, IdsAreFifteenAndTokensThirtyTwoLowerCaseHexDigits) {
  const refptr<GSession> session = manager_->Create(nullptr, 0);
  ASSERT_EQ(session->GetId().GetLength(), 15u);
  ASSERT_EQ(session->GetToken().GetLength(), 32u);
  // Both keys pass the same check: find_first_not_of returns npos only when no character lies
  // outside the sixteen digits, so an upper-case letter would fail.
  for (const GStr& key : {session->GetId(), session->GetToken()}) {
    EXPECT_EQ(key.view().find_first_not_of("0123456789abcdef"), std::string_view::npos) << key.c_str();
  }
  EXPECT_NE(session->GetId(), session->GetToken());
  EXPECT_EQ(session->GetCreated(), kBase);
  EXPECT_EQ(session->GetLastUsed(), kBase);
  EXPECT_TRUE(session->IsInitialised());
  EXPECT_EQ(session->GetScope(false, false)->GetName(), "session");
}

TEST_F(SessionTest, AFrozenClockStillGivesEveryManagerItsOwnIds) {
  const ScopedNow frozen(1700000000000);
  // The two managers draw in turn within one frozen moment, so ids that depended on the time and a
  // per-manager counter alone would coincide and leave fewer than 200 in the set.
  GSessionManager other;
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.insert(manager_->Create(nullptr, 0)->GetId().c_str());
    ids.insert(other.Create(nullptr, 0)->GetId().c_str());
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(SessionTest, AHundredThousandSessionsOfOneSecondShareNoIdOrToken) {
  const ScopedNow frozen(1700000000000);
  // Under valgrind, which runs this release build once more only to check
  // its memory accesses, a tenth of them walks the same paths.
  const size_t kCount = platform::RunsUnderValgrind() ? 10000 : 100000;
  std::set<std::string> ids;
  std::set<std::string> tokens;
  for (size_t i = 0; i < kCount; ++i) {
    const refptr<GSession> session = manager_->Create(nullptr, 0);
    ids.insert(session->GetId().c_str());
    tokens.insert(session->GetToken().c_str());
  }
  EXPECT_EQ(ids.size(), kCount);
  EXPECT_EQ(tokens.size(), kCount) << "tokens are never drawn again, so they show the generator's repeats";
  // An id already in use is drawn again, so a session must not replace an earlier one: the manager
  // holds as many as were created.
  EXPECT_EQ(manager_->GetCount(), kCount);
}

TEST_F(SessionTest, ACollidingIdIsDrawnAgain) {
  // The generator repeats its first value once: the second session's first
  // draw gives the first session's id and must be retried.
  const ScopedNow frozen(1700000000000);
  std::vector<uint64_t> draws = {42, 42, 43};
  size_t next = 0;
  // The source supplies id bits only. Two creations use exactly three values, 42 for the first,
  // then 42 and 43 for the second; if tokens drew from it too, next would run past the end of
  // draws. The lambda refers to locals, so no session may be created through this manager once the
  // test body has ended.
  manager_->SetRandomSource([&] { return draws[next++]; });
  const refptr<GSession> first = manager_->Create(nullptr, 0);
  const refptr<GSession> second = manager_->Create(nullptr, 0);
  EXPECT_EQ(next, 3u);
  EXPECT_NE(first->GetId(), second->GetId());
  EXPECT_EQ(manager_->GetCount(), 2u);
}

TEST_F(SessionTest, ATokenIsNotAFunctionOfItsId) {
  // Two managers whose id generators draw the same bits in the same second
  // for the same (absent) client make the same id; who knows that id must
  // still learn nothing about either token.
  const ScopedNow frozen(1700000000000);
  GSessionManager other;
  // A constant source allows one session per manager: a second one in the same frozen second would
  // collide on every draw and never get a free id.
  manager_->SetRandomSource([] { return uint64_t{42}; });
  other.SetRandomSource([] { return uint64_t{42}; });
  const refptr<GSession> first = manager_->Create(nullptr, 0);
  const refptr<GSession> second = other.Create(nullptr, 0);
  ASSERT_EQ(first->GetId(), second->GetId());
  EXPECT_NE(first->GetToken(), second->GetToken());
}

TEST_F(SessionTest, TheOwnTimeoutExpiresButTheSessionStaysLive) {
  const refptr<GSession> timed = manager_->Create(nullptr, 20);
  const refptr<GSession> untimed = manager_->Create(nullptr, 0);
  // 21 minutes without use exceed the timeout of 20, while a timeout of 0 means the session has
  // none of its own.
  At(21 * kMinute);
  EXPECT_TRUE(timed->IsExpired());
  EXPECT_FALSE(untimed->IsExpired());
  const uint32_t requests = timed->GetRequestCount();

  // The order of the three lookups matters. The two that must leave the expired session alone come
  // first, because kTouch sets its last use to now, which makes its idle time 0 and ends the
  // expiry.
  EXPECT_EQ(manager_->Find(timed->GetId(), GSessionManager::kTouchUnlessExpired).get(), timed.get()) << "still found";
  EXPECT_EQ(timed->GetLastUsed(), kBase) << "mode 1 leaves an expired session untouched";
  EXPECT_EQ(timed->GetRequestCount(), requests);

  EXPECT_EQ(manager_->Find(timed->GetId(), GSessionManager::kLookUp).get(), timed.get());
  EXPECT_EQ(timed->GetLastUsed(), kBase) << "mode 0 only looks";

  EXPECT_EQ(manager_->Find(timed->GetId(), GSessionManager::kTouch).get(), timed.get());
  EXPECT_EQ(timed->GetLastUsed(), kBase + 21 * kMinute);
  EXPECT_EQ(timed->GetRequestCount(), requests + 1);
  EXPECT_FALSE(timed->IsExpired());

  EXPECT_EQ(manager_->Find(untimed->GetId(), GSessionManager::kTouchUnlessExpired).get(), untimed.get());
  EXPECT_EQ(untimed->GetLastUsed(), kBase + 21 * kMinute) << "mode 1 touches a session that is not expired";
}

TEST_F(SessionTest, FindTakesTheFirstFifteenCharacters) {
  const refptr<GSession> session = manager_->Create(nullptr, 0);
  const GStr cookie = session->GetId() + session->GetToken();
  // 15 characters of id and 32 of token. The lookup uses the id part alone and does not compare
  // the token, as the bare id below finds the session as well; anything shorter than an id finds
  // nothing.
  ASSERT_EQ(cookie.GetLength(), 47u);
  EXPECT_EQ(manager_->Find(cookie, GSessionManager::kLookUp).get(), session.get());
  EXPECT_EQ(manager_->Find(cookie.Left(15), GSessionManager::kLookUp).get(), session.get());
  EXPECT_EQ(manager_->Find(cookie.Left(14), GSessionManager::kLookUp).get(), nullptr);
  EXPECT_EQ(manager_->Find("", GSessionManager::kLookUp).get(), nullptr);
}

TEST_F(SessionTest, ExpireNeedsTheAgeAndTheOwnTimeout) {
  // Four timeouts against an age limit of 60 minutes: -1 never expires, 0 leaves the decision to
  // the age limit, and 120 and 30 must have passed in addition to it.
  const refptr<GSession> never = manager_->Create(nullptr, -1);
  const refptr<GSession> untimed = manager_->Create(nullptr, 0);
  const refptr<GSession> long_timeout = manager_->Create(nullptr, 120);
  const refptr<GSession> short_timeout = manager_->Create(nullptr, 30);
  At(61 * kMinute);
  // At 61 minutes all four are older than 60, but only the untimed one and the one with 30 minutes
  // qualify; 120 has not passed yet.
  EXPECT_EQ(manager_->Expire(60), 2);
  EXPECT_FALSE(never->IsDestroyed());
  // Expiry stores the plain mark 1, whereas Destroy stores the clock time, so a test can tell the
  // two apart.
  EXPECT_EQ(untimed->GetDestroyed(), 1);
  EXPECT_FALSE(long_timeout->IsDestroyed());
  EXPECT_EQ(short_timeout->GetDestroyed(), 1);
  EXPECT_EQ(manager_->Find(untimed->GetId(), GSessionManager::kTouch).get(), nullptr) << "destroyed: not found";
  EXPECT_EQ(Ids(manager_->ListAll()).size(), 2u);
  At(2 * 60 * kMinute + 1);
  EXPECT_EQ(manager_->Expire(60), 1) << "the long timeout has passed too";
  EXPECT_EQ(manager_->Expire(60), 0) << "marked once";
}

TEST_F(SessionTest, DestroyMarksAndTheSweepRemoves) {
  const refptr<GSession> gone = manager_->Create(nullptr, 0);
  const refptr<GSession> kept = manager_->Create(nullptr, 0);
  At(5);
  EXPECT_TRUE(manager_->Destroy(gone->GetId()));
  EXPECT_EQ(gone->GetDestroyed(), kBase + 5);
  // A second Destroy reports false, and the session is already gone from the listing although it
  // still counts in the manager.
  EXPECT_FALSE(manager_->Destroy(gone->GetId()));
  EXPECT_EQ(Ids(manager_->ListAll()), std::vector<std::string>{kept->GetId().c_str()});
  EXPECT_EQ(manager_->GetCount(), 2u) << "marked sessions wait for the sweep";
  manager_->GC(false);
  EXPECT_EQ(manager_->GetCount(), 1u);
  // Both sessions were used 5 seconds ago, so the one being removed is counted as active in the
  // same sweep.
  EXPECT_EQ(manager_->GetActive(), 2) << "the sweep counts every session it meets";
}

TEST_F(SessionTest, ThoroughSweepsUseTheAgeLimitAndCountActiveSessions) {
  const refptr<GSession> idle = manager_->Create(nullptr, 0);
  At(kGCIdle);
  const refptr<GSession> recent = manager_->Create(nullptr, 0);
  manager_->GC(false);
  // The first session has been idle for 600 seconds and falls outside the window; the second was
  // made just now.
  EXPECT_EQ(manager_->GetActive(), 1) << "used within 300 seconds";
  EXPECT_EQ(manager_->GetPeak(), 1);
  EXPECT_FALSE(idle->IsDestroyed()) << "a sweep that is not thorough expires nothing";

  // One second past 10080 minutes for the first session. The second was created 600 seconds later,
  // so it is still within the limit and must survive.
  At(10080 * kMinute + 1);
  manager_->GC(true);
  EXPECT_EQ(idle->GetDestroyed(), 1) << "idle beyond the default 10080 minutes";
  EXPECT_FALSE(recent->IsDestroyed());
  EXPECT_TRUE(recent->IsChanged()) << "used since the last thorough sweep";
  // One thorough sweep both marks the idle session and removes it; no second call is needed.
  EXPECT_EQ(manager_->GetCount(), 1u);

  // The same two steps as in the fixture's SetUp: write the registry file, then have the engine
  // take up its parameters.
  UseParams({{"session_agelimit", "5"}});
  global_->InitParameters();
  At(10080 * kMinute + kGCIdle + 6 * kMinute);
  manager_->GC(true);
  EXPECT_EQ(recent->GetDestroyed(), 1) << "the parameter's age limit";
  EXPECT_EQ(manager_->GetCount(), 0u);
}

TEST_F(SessionTest, TheLatestTwentyRequestRecordsAreKept) {
  const refptr<GSession> session = manager_->Create(nullptr, 0);
  // Clears the flag so that the check after the loop shows that adding records sets it.
  session->SetChanged(false);
  for (uint32_t number = 1; number <= 25; ++number) {
    session->AddRequestRecord(ZenItem::Number(number, 0).get(), number);
  }
  EXPECT_TRUE(session->IsChanged());
  const refptr<ZenItem> requests = session->GetScope(false, false)->GetVar("requests", 1);
  ASSERT_EQ(requests->Type(), ZEN_LIST);
  ZenList* list = requests->GetList();
  ASSERT_EQ(list->Count(), GSession::kRequestRecords);
  // 25 records less the oldest five leave r6 to r25, oldest first, each named "r" and its request
  // number.
  EXPECT_EQ(list->At(0)->GetName(), "r6");
  EXPECT_EQ(list->At(19)->GetName(), "r25");
  EXPECT_EQ(list->At(19)->GetCStr(), "25");

  // A page can overwrite the variable with anything. The next record then replaces a value that is
  // not a list with a new list holding just itself.
  session->GetScope(false, false)->SetVar("requests", ZenItem::String("not a list").get());
  session->AddRequestRecord(ZenItem::Number(26, 0).get(), 26);
  EXPECT_EQ(session->GetScope(false, false)->GetVar("requests", 1)->GetList()->Count(), 1);
}

TEST_F(SessionTest, SavedUrlsKeepTheirNumbersAndTakeOverOthers) {
  const refptr<GSession> session = manager_->Create(nullptr, 0);
  session->SetChanged(false);
  const uint32_t first = session->SaveUrl("/a.zml", 0);
  EXPECT_TRUE(session->IsChanged());
  const uint32_t second = session->SaveUrl("/b.zml", 0);
  EXPECT_NE(first, second);
  session->SetChanged(false);
  EXPECT_EQ(session->SaveUrl("/a.zml", 0), first);
  // The URL is looked up before the number offered: /a.zml is known, so the number of /b.zml is
  // ignored and nothing changes.
  EXPECT_EQ(session->SaveUrl("/a.zml", second), first) << "a saved URL keeps its number";
  EXPECT_FALSE(session->IsChanged());

  // A new URL given a number in use replaces the URL stored there, so the old URL must get a
  // different number when saved again.
  EXPECT_EQ(session->SaveUrl("/c.zml", second), second) << "takes over the number of /b.zml";
  EXPECT_EQ(session->FetchUrl(second), "/c.zml");
  EXPECT_NE(session->SaveUrl("/b.zml", 0), second) << "/b.zml lost its number";
  EXPECT_NE(session->SaveUrl("/d.zml", 999999), 999999u) << "an unknown number gives a new one";
  EXPECT_EQ(session->FetchUrl(424242), "");
}

TEST_F(SessionTest, TheRecordHoldsEverythingButTheIdAndReadsBack) {
  const refptr<GSession> session = manager_->Create(nullptr, 20);
  At(7);
  // This touch moves the last use to kBase + 7 and raises the request count from 0 to 1, both of
  // which the record must show.
  ASSERT_TRUE(manager_->Find(session->GetId(), GSessionManager::kTouch));
  const uint32_t number = session->SaveUrl("/a?x=1", 0);
  session->GetScope(false, false)->SetVar("colour", ZenItem::String("blue").get());
  std::ostringstream out;
  session->Save(out);
  EXPECT_FALSE(session->IsChanged()) << "neither its own flag nor its scope's";
  const std::string record = out.str();
  std::ostringstream scope;
  session->GetScope(false, false)->WriteVars(scope);
  // The NUL bytes are appended as characters because a string literal would end at them. After the
  // times come the timeout 20, the count 1 and the token, then the number of saved URLs with each
  // URL and its number in braces, and last the scope's own text.
  const std::string expected = std::string("0:") + '\0' + std::to_string(kBase) + "," + std::to_string(kBase + 7) +
                               ",20,1#" + session->GetToken().c_str() + '\0' + "1{/a?x=1" + '\0' +
                               std::to_string(number) + "#}" + scope.str();
  EXPECT_EQ(record, expected);

  // The copy starts with another id, no token and its changed flag set, so what matches afterwards
  // came from the record and the cleared flag from Load.
  const refptr<GSession> copy = new GSession("0123456789abcde", "", nullptr, 0);
  copy->SetChanged(true);
  std::istringstream in(record);
  // Load raises this to the largest URL number it reads and never lowers it, hence the maximum of
  // 3 and number.
  uint32_t highest = 3;
  ASSERT_TRUE(copy->Load(in, &highest));
  EXPECT_FALSE(copy->IsChanged());
  EXPECT_EQ(copy->GetId(), "0123456789abcde") << "the id is not in the record";
  EXPECT_EQ(copy->GetToken(), session->GetToken());
  EXPECT_EQ(copy->GetCreated(), kBase);
  EXPECT_EQ(copy->GetLastUsed(), kBase + 7);
  EXPECT_EQ(copy->GetTimeout(), 20);
  EXPECT_EQ(copy->GetRequestCount(), 1u);
  EXPECT_EQ(copy->FetchUrl(number), "/a?x=1");
  EXPECT_EQ(copy->GetScope(false, false)->GetVar("colour", 1)->GetCStr(), "blue");
  EXPECT_EQ(highest, std::max<uint32_t>(3, number));
}

TEST_F(SessionTest, DamagedRecordsAreRefused) {
  const std::string nul(1, '\0');
  // A scope without variables. It ends the records that fail earlier, so that each has one defect
  // only.
  const std::string tail = "0{}";
  const struct {
    std::string record;
    bool loads;
  } cases[] = {
      {"0:h" + nul + "1,2,0,3#tok" + nul + "1{/u" + nul + "9#}" + tail, true},
      {" 0 :h" + nul + " 1 , 2 ,0,3 #tok" + nul + " 1 {/u" + nul + " 9 # }" + tail, true},
      {"0;h" + nul + "1,2,0,3#tok" + nul + "0{}" + tail, false},
      {"0:h" + nul + "1;2,0,3#tok" + nul + "0{}" + tail, false},
      {"0:h" + nul + "1,2,0,3,tok" + nul + "0{}" + tail, false},
      {"0:h" + nul + "1,2,0,3#tok" + nul + "-1{}" + tail, false},
      {"0:h" + nul + "1,2,0,3#tok" + nul + "1{/u" + nul + "9#)" + tail, false},
      {"0:h" + nul + "1,2,0,3#tok" + nul + "2{/u" + nul + "9#}" + tail, false},
      {"0:h" + nul + "1,2,0,3#tok" + nul + "0{}1{", false},
      {"0:h" + nul + "1,2,0,3#tok" + nul + "1{/u" + nul + "4294967295#}" + tail, false},
      {"0:h" + nul + "1,2,99999999999,3#tok" + nul + "0{}" + tail, false},
      {"0:h" + nul + "1,2,0,-3#tok" + nul + "0{}" + tail, false},
      {"0:h", false},
      {"", false},
  };
  // Spaces around numbers are accepted. Refused are a wrong separator or bracket, a negative URL
  // or request count, a count of 2 with one URL, a scope cut short, the URL number 4294967295,
  // which is the largest 32-bit value, a timeout too large for 32 bits, and records that end early
  // or are empty.
  for (const auto& c : cases) {
    const refptr<GSession> session = new GSession("0123456789abcde", "", nullptr, 0);
    std::istringstream in(c.record);
    uint32_t highest = 0;
    EXPECT_EQ(session->Load(in, &highest), c.loads) << c.record;
  }
}

TEST_F(SessionTest, AFoundSessionHoldingAnIdentityNeedsTheIdentityObject) {
  const refptr<IdentityNode> ann = new IdentityNode(5, "ann", "", "user", false);
  const refptr<GSession> session = manager_->Create(ann.get(), 0);
  // Even a plain lookup raises here, since the session was created with an identity; Raised would
  // return an empty string if nothing were thrown.
  EXPECT_EQ(Raised([&] { manager_->Find(session->GetId(), GSessionManager::kLookUp); }), "W001");
}

TEST_F(SessionTest, TheInitializerBindsOnlyWhileAskedTo) {
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
  // Sessions reach the calling request through the current thread, so it has to be set before
  // Create and RunInitializer.
  GThread::Current(true)->SetRequest(request.get());
  const refptr<GSession> created = manager_->Create(nullptr, 0);
  EXPECT_EQ(request->GetSession().get(), created.get()) << "Create keeps the calling request bound";

  // A session whose initializer has not run (a stored one, read back) binds
  // the request only while its initializer runs.
  const refptr<IdentityNode> ann = new IdentityNode(5, "ann", "", "user", false);
  const refptr<GSession> stored = new GSession("0123456789abcde", "fedcba987654321", ann.get(), 0);
  // The session carries ann, yet afterwards the request has its earlier session and still no
  // identity: the binding is put back when the initializer ends.
  stored->RunInitializer(false);
  EXPECT_TRUE(stored->IsInitialised());
  EXPECT_EQ(request->GetSession().get(), created.get());
  EXPECT_EQ(request->GetIdentity(), nullptr);

  const refptr<GHttpRequest> fresh = new GHttpRequest(nullptr, false);
  GThread::Current(true)->SetRequest(fresh.get());
  const refptr<GSession> other = new GSession("abcdef012345678", "876543210fedcba", ann.get(), 0);
  other->RunInitializer(false);
  EXPECT_EQ(fresh->GetSession().get(), nullptr) << "a request without a session gets none from a borrowed binding";
  EXPECT_EQ(fresh->GetIdentity(), nullptr);
  // The thread object outlasts this test, so the request is taken off it before later tests use
  // the same thread.
  GThread::Current(true)->SetRequest(nullptr);
}

}  // namespace
