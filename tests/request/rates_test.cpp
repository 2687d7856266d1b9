// Averaged rates with a clock the test moves.
#include "common/request/rates.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/gstr_print.h"

namespace {

// A Rates object runs on a clock that is the plain number now_, so the tests let time pass by
// adding seconds to it. Update looks up or creates the entry of a context, name and period, and
// the tests check the rate it then holds.
class RatesTest : public ::testing::Test {
 protected:
  double now_ = 1000;
  Rates rates_{[this] { return now_; }};
};

TEST_F(RatesTest, LookupWithoutCreateFindsNothingAndStoresNothing) {
  EXPECT_FALSE(rates_.Update("ctx", "n", 60, 1, false));
  EXPECT_EQ(rates_.Count(), 0u);
}

TEST_F(RatesTest, RateCountsEventsPerPeriod) {
  refptr<RateEntry> entry = rates_.Update("ctx", "n", 60, 1, true);
  EXPECT_EQ(entry->GetKey(), "ctx::n/60");
  EXPECT_DOUBLE_EQ(entry->GetRate(), 1);
  now_ += 1;
  // The old rate 1 fades to e^(-1/60) = 0.9835 and one event in one second, 60 a period, adds 60 *
  // (1 - 0.9835), about 0.9917.
  EXPECT_NEAR(rates_.Update("ctx", "n", 60, 1, false)->GetRate(), 1.9752, 0.00005);
  for (int i = 0; i < 2000; ++i) {
    now_ += 1;
    rates_.Update("ctx", "n", 60, 1, false);
  }
  EXPECT_NEAR(entry->GetRate(), 60, 0.6);
}

TEST_F(RatesTest, NegativeValueResetsAndSameInstantDoesNotDivideByZero) {
  EXPECT_DOUBLE_EQ(rates_.Update("ctx", "neg", 10, -5, true)->GetRate(), 0);
  refptr<RateEntry> entry = rates_.Update("ctx", "n", 10, 3, true);
  EXPECT_TRUE(std::isfinite(rates_.Update("ctx", "n", 10, 1, false)->GetRate()));
  EXPECT_DOUBLE_EQ(rates_.Update("ctx", "n", 10, -1, false)->GetRate(), 0);
}

TEST_F(RatesTest, DecayedEntriesAreCollectedAndStartAfresh) {
  rates_.Update("ctx", "old", 10, 1, true);
  // 300 seconds are 30 periods of old but only 0.003 of this one.
  rates_.Update("ctx", "busy", 100000, 1, true);
  now_ += 300;
  rates_.GC();
  EXPECT_EQ(rates_.Count(), 1u);
  EXPECT_FALSE(rates_.Update("ctx", "old", 10, 0, false));
  EXPECT_DOUBLE_EQ(rates_.Update("ctx", "old", 10, 2, true)->GetRate(), 2);
}

}  // namespace
