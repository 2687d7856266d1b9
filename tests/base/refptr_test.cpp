// refptr and RefBase_TS: ownership counting, assignment, moves and threads.
#include "common/base/refptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Counts its own destructions into a counter the test owns.
class Counted : public RefBase_TS {
 public:
  explicit Counted(std::atomic<int>* destroyed, int value = 0) : destroyed_(destroyed), value(value) {}
  ~Counted() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;

 public:
  int value;
};

}  // namespace

TEST(RefptrOwnership, LastOfTwoOwnersDeletesWhicheverGoesLast) {
  // Ways an owner lets go of its reference.
  const std::vector<std::pair<const char*, std::function<void(refptr<Counted>&)>>> releases = {
      {"reset()", [](refptr<Counted>& p) { p.reset(); }},
      {"assign null", [](refptr<Counted>& p) { p = nullptr; }},
      {"assign empty refptr", [](refptr<Counted>& p) { p = refptr<Counted>(); }},
      {"move-assign empty refptr",
       [](refptr<Counted>& p) {
         refptr<Counted> empty;
         p = std::move(empty);
       }},
      {"move away and drop", [](refptr<Counted>& p) { refptr<Counted> taken(std::move(p)); }},
  };
  for (const auto& [name, release] : releases) {
    for (bool copy_first : {true, false}) {
      SCOPED_TRACE(testing::Message() << name << (copy_first ? ", copy released first" : ", original released first"));
      std::atomic<int> destroyed{0};
      refptr<Counted> original(new Counted(&destroyed));
      refptr<Counted> copy(original);
      EXPECT_EQ(original->RefCount(), 2);
      EXPECT_EQ(original.get(), copy.get());

      refptr<Counted>& first = copy_first ? copy : original;
      refptr<Counted>& second = copy_first ? original : copy;
      release(first);
      EXPECT_FALSE(first);
      EXPECT_EQ(destroyed, 0);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->RefCount(), 1);

      release(second);
      EXPECT_EQ(destroyed, 1);
    }
  }
}

TEST(RefptrOwnership, LeavingScopeReleases) {
  std::atomic<int> destroyed{0};
  {
    refptr<Counted> outer(new Counted(&destroyed));
    {
      const refptr<Counted> inner = outer;
      EXPECT_EQ(inner->RefCount(), 2);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(outer->RefCount(), 1);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefptrOwnership, AssignmentsOfTheSameObjectKeepTheCount) {
  std::atomic<int> destroyed{0};
  Counted* raw = new Counted(&destroyed);
  refptr<Counted> a(raw);
  refptr<Counted> b(a);
  refptr<Counted>& a_again = a;

  const std::vector<std::pair<const char*, std::function<void()>>> assignments = {
      {"a = a", [&] { a = a_again; }},
      {"a = move(a)", [&] { a = std::move(a_again); }},
      {"a = b (same object)", [&] { a = b; }},
      {"b = a (same object)", [&] { b = a; }},
      {"a = raw pointer it holds", [&] { a = raw; }},
  };
  for (const auto& [name, assign] : assignments) {
    SCOPED_TRACE(name);
    assign();
    EXPECT_EQ(a.get(), raw);
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(raw->RefCount(), 2);
    EXPECT_EQ(destroyed, 0);
  }

  // Moving one holder of the object onto the other hands over its reference
  // and drops the one it replaces: one owner is left.
  a = std::move(b);
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.get(), raw);
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(destroyed, 0);
  a.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefptrOwnership, AssigningAnotherObjectReleasesTheOld) {
  std::atomic<int> destroyed_old{0};
  std::atomic<int> destroyed_new{0};
  refptr<Counted> p(new Counted(&destroyed_old, 1));
  refptr<Counted> keeper(new Counted(&destroyed_new, 2));

  p = keeper;
  EXPECT_EQ(destroyed_old, 1);
  EXPECT_EQ(p->value, 2);
  EXPECT_EQ(keeper->RefCount(), 2);

  p = new Counted(&destroyed_old, 3);  // a raw pointer taken over directly
  EXPECT_EQ(p->value, 3);
  EXPECT_EQ(p->RefCount(), 1);
  EXPECT_EQ(keeper->RefCount(), 1);
  p.reset();
  EXPECT_EQ(destroyed_old, 2);
  EXPECT_EQ(destroyed_new, 0);
}

TEST(RefptrOwnership, AssigningAnObjectOwnedOnlyByTheOneReplaced) {
  // head -> second -> third, each held only by the one before it: stepping a
  // cursor along the chain must take the new reference before the old object
  // (and with it the only other reference) goes away.
  class Node : public Counted {
   public:
    using Counted::Counted;
    refptr<Node> next;
  };
  std::atomic<int> destroyed{0};
  refptr<Node> cursor(new Node(&destroyed, 1));
  cursor->next = new Node(&destroyed, 2);
  cursor->next->next = new Node(&destroyed, 3);

  cursor = cursor->next;  // through a refptr that lives inside the old object
  EXPECT_EQ(destroyed, 1);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->value, 2);
  EXPECT_EQ(cursor->RefCount(), 1);

  cursor = cursor->next.get();  // through a raw pointer
  EXPECT_EQ(destroyed, 2);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->value, 3);
  EXPECT_EQ(cursor->RefCount(), 1);

  cursor.reset();
  EXPECT_EQ(destroyed, 3);
}

TEST(RefptrOwnership, ObjectsNeverOwnedAreDestroyedDirectly) {
  std::atomic<int> destroyed{0};
  {
    Counted on_stack(&destroyed);
    EXPECT_EQ(on_stack.RefCount(), 0);
  }
  EXPECT_EQ(destroyed, 1);

  Counted* on_heap = new Counted(&destroyed);
  EXPECT_NO_THROW(delete on_heap);
  EXPECT_EQ(destroyed, 2);

  // A copy of an owned object is a new object with no owners, and assigning
  // one object to another leaves both counts alone.
  refptr<Counted> owned(new Counted(&destroyed, 5));
  {
    Counted copy(*owned);
    EXPECT_EQ(copy.RefCount(), 0);
    EXPECT_EQ(copy.value, 5);
    Counted target(&destroyed);
    target = *owned;
    EXPECT_EQ(target.RefCount(), 0);
    EXPECT_EQ(owned->RefCount(), 1);
  }
  EXPECT_EQ(destroyed, 4);
  owned.reset();
  EXPECT_EQ(destroyed, 5);
}

TEST(RefptrMove, MoveLeavesTheSourceNull) {
  std::atomic<int> destroyed{0};
  refptr<Counted> source(new Counted(&destroyed));
  Counted* raw = source.get();

  refptr<Counted> constructed(std::move(source));
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.get(), nullptr);
  EXPECT_EQ(constructed.get(), raw);
  EXPECT_EQ(raw->RefCount(), 1);

  std::atomic<int> destroyed_other{0};
  refptr<Counted> assigned(new Counted(&destroyed_other));
  assigned = std::move(constructed);
  EXPECT_FALSE(constructed);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.get(), raw);
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(destroyed_other, 1);  // the object it held before is gone
  EXPECT_EQ(destroyed, 0);

  refptr<Counted> empty;
  refptr<Counted> from_empty(std::move(empty));
  EXPECT_FALSE(from_empty);
  EXPECT_FALSE(empty);  // NOLINT(bugprone-use-after-move)
}

TEST(RefptrConversion, UpcastSharesTheObjectAndDeletesThroughTheBase) {
  std::atomic<int> destroyed{0};
  refptr<Counted> derived(new Counted(&destroyed));
  refptr<RefBase_TS> base(derived);
  EXPECT_EQ(base.get(), derived.get());
  EXPECT_EQ(base->RefCount(), 2);
  EXPECT_TRUE(refptr<Counted>(derived) == derived);
  EXPECT_FALSE(derived == refptr<Counted>());

  derived.reset();
  EXPECT_EQ(destroyed, 0);
  base.reset();  // the last owner only knows the base type
  EXPECT_EQ(destroyed, 1);
}

TEST(RefptrThreads, SharedCopiesAreDeletedExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kCopies = 20000;
  std::atomic<int> destroyed{0};
  std::atomic<int> seen_dead{0};
  refptr<Counted> original(new Counted(&destroyed, 7));

  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns one reference for its whole run, dropped as it ends.
    threads.emplace_back([held = original, &start, &destroyed, &seen_dead] {
      start.arrive_and_wait();
      std::vector<refptr<Counted>> batch;
      for (int i = 0; i < kCopies; ++i) {
        refptr<Counted> copy = held;
        if (copy->value != 7 || destroyed != 0) ++seen_dead;
        batch.push_back(std::move(copy));
        if (batch.size() == 16) batch.clear();
      }
    });
  }
  // The creator lets go while the threads are still copying.
  original.reset();
  start.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(seen_dead, 0);
  EXPECT_EQ(destroyed, 1);
}
