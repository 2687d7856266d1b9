// The translations under threads: lookups and the creation of nodes and
// attributes from eight threads while another reloads the table again and
// again. Every lookup sees a complete map: the table's texts are found in
// every round. SQLite is named by its driver's path, so the test needs no
// ODBC configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/c_translation.h"
#include "common/host/thread.h"
#include "tests/base/engine_fixture.h"
#include "tests/db/sqlite_file.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kTranslationThreads = 8;
constexpr int kTranslationRounds = 300;

using TranslationStress = EngineTest;

TEST_F(TranslationStress, LookupsAndCreationWhileTheTableReloads) {
  testing_support::TempDir dir("fennor_trstress_");
  testing_support::SqliteFileContext(
      *global_, dir / "stress.db",
      {"CREATE TABLE translation (guid TEXT, uid TEXT, attr TEXT, lang TEXT, modified INTEGER, text TEXT)",
       "INSERT INTO translation VALUES ('/m.xml', 'title', '', 'en', 0, 'Heading'), "
       "('/m.xml', 'title', 'alt', 'en', 0, 'Picture'), ('/m.xml', 'note', '', '', 0, 'Note')"});
  refptr<GCTranslation> translation = new GCTranslation("translation");
  translation->SetDatabase(true);
  translation->Flush();

  std::atomic<int> missing{0};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> reloads{0};
  // Reloads for as long as the readers run, and at least once.
  std::thread reloader([&] {
    GThread::Current(true);
    do {
      try {
        translation->Flush();
        ++reloads;
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        ++failures;
      }
    } while (!done.load());
  });
  std::vector<std::thread> threads;
  for (int index = 0; index < kTranslationThreads; ++index) {
    threads.emplace_back([&, index] {
      GThread::Current(true);
      for (int round = 0; round < kTranslationRounds; ++round) {
        const refptr<TranslationNode> title = translation->FindNode("/m.xml", "title", "en-us", false);
        if (!title || !title->FindAttribute("alt", false) || !translation->FindNode("/m.xml", "note", "", false)) {
          ++missing;
        }
        // Pages register their default texts while others read them.
        const GStr uid = GStr::Printf("made%d", round % 10);
        const refptr<TranslationNode> made = translation->FindNode("/page.zml", uid, "", true);
        made->FindAttribute(GStr::Printf("attr%d", index), true)->SetText("text");
        made->ForEachText([](const GStr&, const GStr&) {});
        if (title) title->FindAttribute("created", true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  reloader.join();
  EXPECT_EQ(missing.load(), 0) << "a lookup saw a map without the table's texts";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reloads.load(), 0);
  EXPECT_FALSE(global_->HasFailed());
}

}  // namespace
