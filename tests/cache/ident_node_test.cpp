// Identities without a database: the password forms, the fast path and its
// end when the stored password changes, and the self-check of the members.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/cache/c_ident.h"
#include "tests/base/engine_fixture.h"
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

// The node's self-check after change, made behind the node's back; W012
// names the members, with the expected memory dump when the members' own
// bytes changed and "(identical)" when only the texts they point to did.
void ExpectW012(IdentityNode& node, const std::function<void(GStr& login)>& change, bool backup_differs) {
  node.SetRightsSet(GStr(std::string(64, 'a')), "B");
  node.CheckSanity();
  change(const_cast<GStr&>(node.GetLogin()));
  refptr<GErrMsg> message = CaughtMessage([&] { node.CheckSanity(); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W012");
  EXPECT_NE(std::string(message->GetParam("location")->GetCStr().c_str()).find("in members of object at address"),
            std::string::npos);
  EXPECT_EQ(message->GetParam("membackup")->GetCStr() != "(identical)", backup_differs);
}

TEST_F(IdentitySanity, AMemberPointingElsewhereRaisesW012WithTheBackup) {
  refptr<IdentityNode> node = Node(kSalted);
  // The login now shares another live text's block: the member's bytes
  // (its pointer) differ from the backup whatever the allocator does.
  const GStr other = "mallory";
  ExpectW012(*node, [&](GStr& login) { login = other; }, true);
  EXPECT_TRUE(global_->HasFailed());
}

TEST_F(IdentitySanity, ATextChangedInPlaceRaisesW012WithoutABackup) {
  refptr<IdentityNode> node = Node(kSalted);
  // The same block with other contents: only the member check value sees it.
  ExpectW012(*node, [](GStr& login) {
    const char* before = login.c_str();
    char* bytes = login.GetBuffer(3);
    bytes[0] = 'b';
    login.ReleaseBuffer(3);
    EXPECT_EQ(login.c_str(), before) << "the login was not shared";
  }, false);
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
