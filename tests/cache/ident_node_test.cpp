// Identities without a database: the password forms, the fast path and its
// end when the stored password changes, and the self-check of the members.
#include <gtest/gtest.h>

#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/cache/c_ident.h"
#include "tests/cache/cache_fixture.h"

namespace {

// Stored forms of the password "secret" and of "password", computed with
// Python's hashlib and base64 (the bcrypt text is the Blowfish tests' golden
// hash of "password" with the salt 0..15 at cost 32).
constexpr const char* kSalted = "=AQIDBDgk9ci8Lfh6CKE9Y0AUfmU=";
constexpr const char* kSalted19 = "=AQIDBDgk9ci8Lfh6CKE9Y0AUfg==";
constexpr const char* kSalted21 = "=AQIDBDgk9ci8Lfh6CKE9Y0AUfmUA";
constexpr const char* kPlainFirst = "a81892434eddf7ca821e1ae6d0997946";
constexpr const char* kPlainSecond = "690012207d20137850933fed201e70f9";
constexpr const char* kBCrypt = "ACAAAQIDBAUGBwgJCgsMDQ4PF55ru3GXyAtaWPRNWBEokN+5zbU54Y9K";
constexpr const char* kBCryptFirstByte1 = "ASAAAQIDBAUGBwgJCgsMDQ4PF55ru3GXyAtaWPRNWBEokN+5zbU54Y9K";
constexpr const char* kBCryptCost255 = "AP8AAQIDBAUGBwgJCgsMDQ4PF55ru3GXyAtaWPRNWBEokN+5zbU54Y9K";

refptr<IdentityNode> Node(const char* stored) { return new IdentityNode(5, "ann", stored, "user", false); }

TEST(IdentityPassword, EveryStoredFormRightAndWrong) {
  const struct {
    const char* what;
    const char* stored;
    const char* given;
    bool matches;
  } cases[] = {
      {"salted", kSalted, "secret", true},
      {"salted, wrong", kSalted, "Secret", false},
      {"salted of 19 bytes", kSalted19, "secret", false},
      {"salted of 21 bytes", kSalted21, "secret", false},
      {"first suffix", kPlainFirst, "secret", true},
      {"second suffix", kPlainSecond, "secret", true},
      {"suffix, wrong", kPlainFirst, "secret ", false},
      {"upper-case hex", "A81892434EDDF7CA821E1AE6D0997946", "secret", false},
      {"bcrypt", kBCrypt, "password", true},
      {"bcrypt, wrong", kBCrypt, "passwort", false},
      {"bcrypt record not starting with 0", kBCryptFirstByte1, "password", false},
      {"bcrypt with a refused cost", kBCryptCost255, "password", false},
      {"empty stored password", "", "", false},
      {"plain text is no form", "secret", "secret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Node(c.stored)->CheckPassword(c.given), c.matches) << c.what;
  }
}

TEST(IdentityPassword, RepeatedSuccessTakesTheFastPathOfItsOwnNodeOnly) {
  refptr<IdentityNode> node = Node(kBCrypt);
  ASSERT_TRUE(node->CheckPassword("password"));
  EXPECT_TRUE(node->CheckPassword("password"));
  EXPECT_FALSE(node->CheckPassword("passwort"));
  // The same login with a changed stored password: the old password fails.
  refptr<IdentityNode> changed = Node(kPlainFirst);
  EXPECT_FALSE(changed->CheckPassword("password"));
  EXPECT_TRUE(changed->CheckPassword("secret"));
}

using IdentitySanity = CacheTest;

TEST_F(IdentitySanity, AChangeWithoutSanityCopyRaisesW012) {
  refptr<IdentityNode> node = Node(kSalted);
  node->SetRightsSet(GStr(std::string(64, 'a')), "B");
  node->CheckSanity();
  // Memory changed behind the node's back.
  const_cast<GStr&>(node->GetLogin()) = "mallory";
  refptr<GErrMsg> message;
  try {
    node->CheckSanity();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    message = e->GetMessage();
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W012");
  EXPECT_NE(std::string(message->GetParam("location")->GetCStr().c_str()).find("in members of object at address"),
            std::string::npos);
  EXPECT_NE(message->GetParam("membackup")->GetCStr(), "(identical)");
  EXPECT_TRUE(global_->HasFailed());
}

TEST(IdentityNodeLabels, LabelAndHashAreKeptTogether) {
  refptr<IdentityNode> node = Node(kSalted);
  EXPECT_EQ(node->GetKnownRightsLabel(), "");
  node->SetRightsSet("hash", "C");
  EXPECT_EQ(node->GetKnownRightsLabel(), "C");
  EXPECT_EQ(node->GetRightsHash(), "hash");
  node->CheckSanity();
}

}  // namespace
