// Four request threads evaluate expressions over one shared list value at
// once: indexing, members, operators that copy the list and its text form
// read the shared payloads and leave them, their texts and hashes as they
// were.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/page/scope.h"
#include "tools/zeval_session.h"

namespace {

constexpr int kEvalThreads = 4;
constexpr int kEvalRounds = 300;

struct Case {
  const char* expression;
  const char* outcome;
};

const Case kCases[] = {
    {"shared[1] + shared[2] * 2", "number: 80"},
    {"shared.k", "string: text"},
    {"shared['K'] + '!'", "string: text!"},
    {"(shared - 10)[0]", "number: 20"},
    {"(shared + [5])[4]", "number: 5"},
    {"shared == shared", "bool: true"},
    {"(string) shared", "string: ((number)10, (number)20, (number)30, k => (string)text)"},
    {"x = shared, x[0] += 1, x[0]", "number: 11"},
};

TEST(ZEvalStress, FourThreadsEvaluateOverOneSharedList) {
  refptr<ZenItem> shared = ZenItem::List();
  for (int i = 1; i <= 3; ++i) shared->ListAdd(*ZenItem::Number(i * 10, 0), "", true);
  shared->ListAdd(*ZenItem::String("text"), "k", true);
  std::vector<uint16_t> hashes;
  for (int i = 0; i < 4; ++i) hashes.push_back(shared->GetListItem(i)->GetData()->Hash());

  std::latch start(kEvalThreads);
  auto evaluator = [&](int offset) {
    ZEvalSession session;
    session.Top().SetVar("shared", shared.get());
    start.arrive_and_wait();
    for (int n = 0; n < kEvalRounds; ++n) {
      const Case& c = kCases[(n + offset) % std::size(kCases)];
      EXPECT_EQ(session.Evaluate(c.expression), GStr(c.outcome)) << c.expression;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kEvalThreads; ++t) threads.emplace_back(evaluator, t);
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shared->GetListItem(i)->GetData()->Hash(), hashes[i]) << i;
  EXPECT_EQ(shared->GetListItem(0)->AsNumber(), 10);
}

}  // namespace
