// The cast kept per object and thread: it answers for the object asked,
// also when objects of other classes are asked in between and when a new
// object takes the place of one that ended.
#include <gtest/gtest.h>

#include <new>

#include "common/base/enginelink.h"

namespace {

struct Numbered {
  virtual ~Numbered() = default;
  uint64_t Serial() const { return serial; }
  uint64_t serial = NewObjectSerial();
};
struct Wanted : Numbered {};
struct Other : Numbered {};

TEST(CastOncePerObjectTest, AnswersForTheObjectAsked) {
  Wanted wanted;
  Other other;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(CastOncePerObject<Wanted>(static_cast<Numbered*>(&wanted)), &wanted);
    EXPECT_EQ(CastOncePerObject<Wanted>(static_cast<Numbered*>(&other)), nullptr);
  }
}

TEST(CastOncePerObjectTest, AnObjectInTheSamePlaceIsCastAnew) {
  alignas(Wanted) unsigned char place[sizeof(Wanted) > sizeof(Other) ? sizeof(Wanted) : sizeof(Other)];
  Numbered* first = new (place) Wanted;
  EXPECT_EQ(CastOncePerObject<Wanted>(first), first);
  first->~Numbered();
  Numbered* second = new (place) Other;
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_EQ(CastOncePerObject<Wanted>(second), nullptr);
  second->~Numbered();
}

}  // namespace
