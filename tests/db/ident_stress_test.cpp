// Identities and rights under threads: equivalent-identity searches, cache
// lookups whose keys name a rights label (resolved inside the cache's
// factory, under its mutex), rights reloads and password checks of one
// identity, all at once. With the cache's time-out shortened, a lock cycle
// between the cache, the rights and the identities would surface as W002;
// none may occur, and every answer stays right. SQLite is named by its
// driver's path, so the test needs no ODBC configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "tests/base/engine_fixture.h"
#include "tests/db/db_fixture.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kIdentityThreads = 8;
constexpr int kIdentityRounds = 150;
constexpr uint32_t kShortTimeoutMs = 5000;

// A page per rights label: its factory reads the identity back from the
// key, as the per-identity kinds do, under the cache's mutex.
GCacheObj* MakeLabelledPage(const char* name, const char*) {
  ParseUserKey(name);
  return new GCacheObj(name, nullptr);
}

using IdentStress = EngineTest;

TEST_F(IdentStress, LookupsLoadsAndChecksNeverWaitOnEachOther) {
  testing_support::TempDir dir("fennor_identstress_");
  const std::string connection_string =
      std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + (dir / "ident.db");
  testing_support::RunCommitted(
      connection_string,
      {"CREATE TABLE ident (identity_id integer, login varchar(127), password varchar(127), type varchar(127))",
       "CREATE TABLE group_members (group_id integer, member_id integer)",
       "CREATE TABLE rights (identity_id integer, mode varchar(1), path varchar(255))",
       "INSERT INTO ident VALUES (5, 'ann', '=AQIDBDgk9ci8Lfh6CKE9Y0AUfmU=', 'user')",
       "INSERT INTO ident VALUES (6, 'bob', NULL, 'user')", "INSERT INTO ident VALUES (8, 'carl', NULL, 'user')",
       "INSERT INTO ident VALUES (7, 'staff', NULL, 'group')", "INSERT INTO group_members VALUES (7, 5)",
       "INSERT INTO group_members VALUES (7, 6)", "INSERT INTO group_members VALUES (7, 8)",
       "INSERT INTO rights VALUES (5, 'R', '/a')", "INSERT INTO rights VALUES (6, 'R', '/a')",
       "INSERT INTO rights VALUES (8, 'R', '/a')", "INSERT INTO rights VALUES (7, 'W', '/a/b')"});
  global_->SetDefaultContextName("stress");
  ASSERT_TRUE(global_->GetDBContext(nullptr, connection_string.c_str(), false));
  global_->SetHaveIdentities(true);
  global_->SetHaveRights(true);
  global_->SetHaveGroupMembers(true);
  GCache* cache = global_->GetCache();
  cache->SetTimeouts(kShortTimeoutMs, kShortTimeoutMs);
  cache->InsertObj(new GCIdentity("ident", ""));
  cache->InsertObj(new GCRights("rights", nullptr));
  cache->GetObj("rights", nullptr, nullptr, false)->Uses("ident", nullptr, nullptr);
  const GStr label = IdentityObject()->Find(5)->GetRightsLabel();
  ASSERT_EQ(label, "B");

  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::latch start(kIdentityThreads);
  std::vector<std::thread> threads;
  for (int index = 0; index < kIdentityThreads; ++index) {
    threads.emplace_back([&, index] {
      GThread::Current(true);
      start.arrive_and_wait();
      for (int round = 0; round < kIdentityRounds; ++round) {
        try {
          switch (index % 4) {
            case 0: {
              refptr<IdentityNode> found = IdentityObject()->FindEquivalent(label);
              if (found && found->GetKnownRightsLabel() != label) ++wrong;
              break;
            }
            case 1: {
              const GStr key = GStr::Printf("%s@/page%d_%d", label.c_str(), index, round);
              cache->GetObj(key.c_str(), nullptr, MakeLabelledPage, false);
              break;
            }
            case 2:
              // Identities reloaded without labels, rights reloaded.
              cache->SetDirty(round % 2 == 0 ? "ident" : "rights");
              for (int32_t id : {5, 6, 8}) {
                if (RightsObject()->GetMode(id, "/a/b/c") != 'W' || RightsObject()->GetMode(id, "/a") != 'R') ++wrong;
              }
              break;
            default: {
              refptr<IdentityNode> ann = IdentityObject()->FindByLogin("ann", "user");
              if (!ann->CheckPassword("secret") || ann->CheckPassword("Secret")) ++wrong;
              break;
            }
          }
        } catch (GFatalExc* failure) {
          GExcHolder hold(failure);
          failure->Handled();
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(global_->HasFailed());
  EXPECT_EQ(ErrorLog().find("W002"), std::string::npos);
}

}  // namespace
