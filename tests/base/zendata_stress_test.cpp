// One list and one hash value shared by many threads: readers print,
// compare, hash and digest them and their elements while other threads copy
// them and change their own copies. Under the thread sanitizer any
// unordered access to a shared payload shows.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/base/md5.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "tests/gstr_print.h"

namespace {

constexpr int kReaders = 8;
constexpr int kWriters = 4;
constexpr int kSharedValueRounds = 300;

TEST(ZenDataStress, SharedValuesReadWhileCopiesChange) {
  refptr<ZenItem> list = ZenItem::List();
  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  for (int i = 0; i < 40; ++i) {
    list->ListAdd(*ZenItem::Number(i * 1.5, 2), GStr::Printf("N%d", i), true);
    hash->GetData()->HashSet(ZenItem::Number(i, 0).get(), GStr::Printf("k%d", i));
  }
  list->ListAdd(*hash, "hash", true);
  const std::string list_text = list->GetCStr().c_str();
  const uint16_t list_hash = list->GetData()->Hash();

  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kSharedValueRounds; ++round) {
        if (list->GetCStr() != list_text.c_str()) ++faults;
        if (list->GetData()->Hash() != list_hash) ++faults;
        if (!list->Equals(*list) || !hash->Equals(*hash)) ++faults;
        GMD5 md5;
        hash->GetData()->Dump(md5);
        if (list->GetNamedItem("n7")->GetCStr() != "10.50") ++faults;
        if (hash->GetNamedItem("k9")->AsNumber() != 9) ++faults;
        if (hash->GetCStr() != "{hash(40/64)}") ++faults;
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kSharedValueRounds; ++round) {
        refptr<ZenItem> mine = list->Copy();
        mine->ListAdd(*ZenItem::Number(t), "n0", false);
        mine->ListAdd(*ZenItem::String("extra"), "", true);
        refptr<ZenItem> own_hash = new ZenItem(hash->GetData()->Unshare());
        own_hash->GetData()->HashSet(ZenItem::Number(-1).get(), "k0");
        own_hash->GetData()->Remove("k1");
        if (own_hash->GetData() == hash->GetData() || mine->GetData() == list->GetData()) ++faults;
        if (mine->GetData()->ListCount() != 42 || own_hash->GetData()->HashCount() != 39) ++faults;
        if (mine->GetNamedItem("n0")->AsNumber() != t) ++faults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(list->GetCStr(), list_text.c_str());
  EXPECT_EQ(hash->GetData()->HashCount(), 40);
}

// A timestamp kept as its text, shared by many threads that all use it as
// a datetime at once: it is read once, every thread gets that reading.
TEST(ZenDataStress, ASharedTimestampTextIsReadOnceForAllThreads) {
  for (int round = 0; round < kSharedValueRounds; ++round) {
    const refptr<ZenItemData> kept = ZenItemData::NewTimestampText("2024-03-01 12:34:56");
    std::vector<const GDateTime*> seen(kReaders);
    std::vector<double> days(kReaders);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        days[t] = kept->AsNumber();
        seen[t] = kept->GetDateTime();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kReaders; ++t) {
      ASSERT_EQ(seen[t], seen[0]);
      ASSERT_EQ(days[t], days[0]);
    }
    ASSERT_EQ(kept->AsString(), "2024-03-01 12:34:56");
  }
}

}  // namespace
