// The card-type registry over the registry file: types introduced by their
// answer-to-reset, found again under their masks, and their provider names.
#include "platform/scard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/winerror.h"
#include "tests/temp_dir.h"

namespace platform {
namespace {

// Each test gets a fixture object of its own, and with it a fresh directory and registry file, so
// card types introduced in one test are not seen by another.
class CardTypeTest : public ::testing::Test {
 protected:
  // Only the path is set here; the file itself comes into being with the first write.
  void SetUp() override { ::setenv("FENNOR_REGISTRY", (dir_ / "registry.reg").c_str(), 1); }
  void TearDown() override { ::unsetenv("FENNOR_REGISTRY"); }

  // Finding no type is a success with an empty list, not an error, so the status is checked the
  // same way for every call.
  static std::vector<std::string> Cards(const std::vector<uint8_t>& atr) {
    std::vector<std::string> names;
    EXPECT_EQ(SCardListCards(atr, &names), SCARD_S_SUCCESS);
    return names;
  }

  testing_support::TempDir dir_{"fennor_cardtypes_"};
};

TEST_F(CardTypeTest, TypesAreFoundByTheirAnswerToReset) {
  const std::vector<uint8_t> tacho = {0x3B, 0x9F, 0x96, 0x81, 0x31};
  const std::vector<uint8_t> other = {0x3B, 0x8F, 0x80, 0x01};
  EXPECT_TRUE(Cards(tacho).empty());  // no registry file yet

  ASSERT_EQ(SCardIntroduceCardType("FTimeCard-1", tacho), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardIntroduceCardType("Other", other), SCARD_S_SUCCESS);
  EXPECT_EQ(Cards(tacho), std::vector<std::string>{"FTimeCard-1"});
  EXPECT_EQ(Cards(other), std::vector<std::string>{"Other"});
  // Differs from tacho only in the last byte; without a mask of another's making every bit counts.
  EXPECT_TRUE(Cards({0x3B, 0x9F, 0x96, 0x81, 0x32}).empty());
  EXPECT_TRUE(Cards({0x3B, 0x9F, 0x96, 0x81}).empty());  // shorter
  // A type needs both a name and an answer-to-reset.
  EXPECT_EQ(SCardIntroduceCardType("", tacho), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(SCardIntroduceCardType("Empty", {}), SCARD_E_INVALID_VALUE);

  // A mask written by another tool: only its bits count.
  HKEY key = nullptr;
  // The key exists because SCardIntroduceCardType made it for "Other" above; opening it would fail
  // otherwise.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Other", 0,
                         KEY_WRITE, &key),
            ERROR_SUCCESS);
  // The third byte counts only by its upper half and the fourth not at all. 0x8A & 0xF0 is 0x80,
  // the stored value, so the first card below matches in spite of its 0x77; 0x70 & 0xF0 is 0x70,
  // so the second doesn't.
  const unsigned char mask[] = {0xFF, 0xFF, 0xF0, 0x00};
  ASSERT_EQ(RegSetValueEx(key, "ATRMask", REG_BINARY, mask, sizeof(mask)), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Cards({0x3B, 0x8F, 0x8A, 0x77}), std::vector<std::string>{"Other"});
  EXPECT_TRUE(Cards({0x3B, 0x8F, 0x70, 0x01}).empty());
}

TEST_F(CardTypeTest, ProviderNamesOfKnownTypesOnly) {
  ASSERT_EQ(SCardIntroduceCardType("FTimeCard-2", {0x3B, 0x00}), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardSetCardTypeProviderName("FTimeCard-2", SCARD_PROVIDER_CSP, "$DisableSCPnP$"), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardSetCardTypeProviderName("Unknown", SCARD_PROVIDER_CSP, "$DisableSCPnP$"), SCARD_E_UNKNOWN_CARD);

  // Reading the file itself pins the order and form of the values, including the default mask: one
  // ff for each byte of the answer-to-reset.
  const std::string registry = testing_support::ReadFile(dir_ / "registry.reg");
  EXPECT_NE(registry.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\FTimeCard-2]\n"
                          "\"ATR\"=hex:3b,00\n\"ATRMask\"=hex:ff,ff\n\"Crypto Provider\"=\"$DisableSCPnP$\"\n"),
            std::string::npos)
      << registry;
}

}  // namespace
}  // namespace platform
