// The queue's index by next-try time: the due entry a run takes, the
// earliest next try and the active count follow every touched change.
#include "service/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

QueuedFile Entry(const char* name, int64_t mtime, int64_t next_try) {
  QueuedFile entry;
  entry.name = name;
  entry.mtime = mtime;
  entry.next_try = next_try;
  return entry;
}

std::string NameOf(const QueuedFile* entry) { return entry ? std::string(entry->name.view()) : "none"; }

TEST(FileQueueIndexTest, TheFirstDueEntryInOrderAndTheEarliestTryFollowTouches) {
  FileQueue queue;
  QueuedFile& late = queue.Insert(Entry("late", 1, 500));
  QueuedFile& b = queue.Insert(Entry("b", 2, 100));
  QueuedFile& a = queue.Insert(Entry("a", 3, 50));
  EXPECT_EQ(queue.EarliestTry(), 50);
  EXPECT_EQ(NameOf(queue.NextDue(10)), "none");
  EXPECT_EQ(NameOf(queue.NextDue(100)), "b");  // before "a" in the order, though due later
  EXPECT_EQ(NameOf(queue.NextDue(100, &b)), "a");
  EXPECT_EQ(NameOf(queue.NextDue(100, &a)), "none");

  // Retried later, given up, made due at once.
  b.next_try = 1000;
  queue.Touch(b);
  EXPECT_EQ(NameOf(queue.NextDue(100)), "a");
  a.active = false;
  a.next_try = 0;
  queue.Touch(a);
  EXPECT_EQ(NameOf(queue.NextDue(100)), "none");
  EXPECT_EQ(queue.EarliestTry(), 500);
  late.next_try = 0;
  queue.Touch(late);
  EXPECT_EQ(NameOf(queue.NextDue(100)), "late");
  EXPECT_EQ(queue.EarliestTry(), 1000);  // 0 is due now, not a time

  // A clock set back: what is due later waits again.
  EXPECT_EQ(NameOf(queue.NextDue(2000)), "late");
  EXPECT_EQ(NameOf(queue.NextDue(2000, &late)), "b");
  EXPECT_EQ(NameOf(queue.NextDue(500, &late)), "none");

  // Removal drops exactly the marked entries; the count of active ones
  // follows.
  EXPECT_TRUE(queue.HasActive());
  late.active = false;
  late.remove = true;
  queue.Touch(late);
  b.remove = true;
  queue.Touch(b);
  b.remove = false;  // reactivated before the run ended
  queue.Touch(b);
  queue.DropRemoved();
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Find("late"), nullptr);
  EXPECT_TRUE(queue.HasActive());
  b.active = false;
  queue.Touch(b);
  EXPECT_FALSE(queue.HasActive());
  EXPECT_EQ(queue.EarliestTry(), 0);

  // An entry that is not the queue's is left alone.
  QueuedFile stranger = Entry("a", 3, 1);
  queue.Touch(stranger);
  EXPECT_FALSE(queue.HasActive());
}

// Many entries: the name index grows past its first table, the order holds
// the modification time the entry was queued with, and dropping every
// other entry (from the middle of each time's list) leaves the rest found,
// in order and due as before.
TEST(FileQueueIndexTest, ALargeQueueKeepsItsOrderNamesAndTimesThroughGrowthAndRemoval) {
  FileQueue queue;
  constexpr int kCount = 1000;
  // Queued in scrambled order; mtime i / 10, next try 100 + i % 3.
  for (int k = 0; k < kCount; ++k) {
    const int i = (k * 389) % kCount;
    const std::string name = "f" + std::to_string(i);
    queue.Insert(Entry(name.c_str(), i / 10, 100 + i % 3));
  }
  // Names without regard to case, and a newer equal goes first.
  QueuedFile& upper = queue.Insert(Entry("F5", 0, 100));
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back("f" + std::to_string(i));
  std::stable_sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    const int ma = std::stoi(a.substr(1)) / 10, mb = std::stoi(b.substr(1)) / 10;
    return ma != mb ? ma < mb : a < b;
  });
  expected.insert(std::find(expected.begin(), expected.end(), "f5"), "F5");
  // The file's time read at a try does not move the entry.
  queue.Find("f0")->mtime = 5000;
  std::vector<std::string> order;
  for (const QueuedFile& entry : queue) order.push_back(std::string(entry.name.view()));
  EXPECT_EQ(order, expected);
  EXPECT_EQ(queue.Find("F5"), &upper);
  for (int i = 0; i < kCount; ++i) ASSERT_NE(queue.Find(("f" + std::to_string(i)).c_str()), nullptr) << i;

  queue.Find("F5")->remove = true;
  queue.Touch(upper);
  for (int i = 0; i < kCount; i += 2) {
    QueuedFile& entry = *queue.Find(("f" + std::to_string(i)).c_str());
    entry.active = false;
    entry.remove = true;
    queue.Touch(entry);
  }
  queue.DropRemoved();
  EXPECT_EQ(queue.size(), static_cast<size_t>(kCount / 2));
  EXPECT_EQ(queue.Find("F5"), nullptr);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(queue.Find(("f" + std::to_string(i)).c_str()) != nullptr, i % 2 == 1) << i;
  }
  EXPECT_EQ(queue.EarliestTry(), 100);
  std::vector<std::string> due;
  for (QueuedFile* entry = queue.NextDue(101); entry; entry = queue.NextDue(101, entry)) {
    due.push_back(std::string(entry->name.view()));
  }
  std::vector<std::string> expected_due;
  for (const std::string& name : expected) {
    const int i = std::stoi(name.substr(1));
    if (name[0] == 'f' && i % 2 == 1 && i % 3 != 2) expected_due.push_back(name);
  }
  EXPECT_EQ(due, expected_due);
  for (int i = 1; i < kCount; i += 2) {
    QueuedFile& entry = *queue.Find(("f" + std::to_string(i)).c_str());
    if (i % 3 != 0) continue;
    entry.active = false;
    queue.Touch(entry);
  }
  EXPECT_EQ(queue.EarliestTry(), 101);
}

}  // namespace

namespace {

// Files of one time are queued by their names as names compare (the one
// fold of names, under each code page): "Äa", "äb", "Äc", whatever the
// case of their letters beyond ASCII, and not by the bytes of those letters.
TEST(FileQueueOrderEachCodePageTest, FilesOfOneTimeFollowTheirNamesWithoutRegardToCase) {
  FileQueue queue;
  for (const char* name : {"\xC3\x84" "c.txt", "\xC3\xA4" "b.txt", "\xC3\x84" "a.txt", "b.txt"}) {
    queue.Insert(Entry(name, 7, 100));
  }
  std::vector<std::string> order;
  for (const QueuedFile& entry : queue) order.push_back(std::string(entry.name.view()));
  const std::vector<std::string> expected = {"b.txt", "\xC3\x84" "a.txt", "\xC3\xA4" "b.txt", "\xC3\x84" "c.txt"};
  EXPECT_EQ(order, expected);
}

}  // namespace
