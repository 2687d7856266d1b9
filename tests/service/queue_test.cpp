// The queue's index by next-try time: the due entry a run takes, the
// earliest next try and the active count follow every touched change.
#include "service/queue.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
