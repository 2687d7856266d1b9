// Two request threads reading the elements of one shared list at once: the
// reads share the stored elements' payloads and leave them untouched, so the
// stored values keep their texts and hashes.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "common/base/zendata.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"

namespace {

constexpr int kElements = 8;
constexpr int kReadsPerThread = 2000;

TEST(ZenOpsStress, TwoThreadsReadOneSharedList) {
  refptr<ZenItem> list = ZenItem::List();
  for (int i = 0; i < kElements; ++i) list->ListAdd(*ZenItem::Number(i * 10, 0), "", true);
  list->SetName("shared");
  std::vector<uint16_t> hashes;
  for (int i = 0; i < kElements; ++i) hashes.push_back(list->GetListItem(i)->GetData()->Hash());

  std::latch start(2);
  auto reader = [&](int offset) {
    ZenLexer lexer("shared[0]");
    start.arrive_and_wait();
    for (int n = 0; n < kReadsPerThread; ++n) {
      const int index = (n + offset) % kElements;
      refptr<ZenItem> item = list->Copy();
      item->SetAttributes(offset, offset + 6, 0);
      refptr<ZenItem> position = ZenItem::Number(index, 0);
      position->SetAttributes(offset + 7, offset + 8, 0);
      ZenOps::Index(*item, *position, 0, lexer);
      EXPECT_EQ(item->AsNumber(), index * 10);
      EXPECT_EQ(item->GetStart(), offset);
      EXPECT_EQ(item->GetEnd(), offset + 8);
      EXPECT_EQ(item->GetData()->Hash(), hashes[index]);
    }
  };
  std::thread first(reader, 0);
  std::thread second(reader, 3);
  first.join();
  second.join();
  for (int i = 0; i < kElements; ++i) EXPECT_EQ(list->GetListItem(i)->GetData()->Hash(), hashes[i]) << i;
}

}  // namespace
