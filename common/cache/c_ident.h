// Identities: the users and groups of the application (rows of the table
// "ident", or of an alternative login table) as the engine has met them.
//
// IdentityNode is one identity: its stored password and the checks of given
// passwords against it, its group lists (resolved once through the table
// "group_members"), the label and hash of its rights set, and a self-check
// of its members against a backup copy.
//
// GCIdentity is the cached object "ident" that finds identities by id, by
// login and type, and by rights label, loading a missing one from the
// default database context.
//
// Lock order (one order for all, so no two threads wait on each other):
// the cache's mutex, then the rights object's lock, then this object's lock,
// then a node's lock. FindEquivalent therefore computes missing labels
// (which may load rights) before it takes this object's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"

class IdentityNode : public RefBase_TS {
 public:
  // The size of the per-node salt of the fast password path.
  static constexpr size_t kSaltSize = 64;

  // An identity known by its id alone.
  explicit IdentityNode(int32_t id);
  // An identity as read from its table; saves the sanity copy.
  IdentityNode(int32_t id, const GStr& login, const GStr& password, const GStr& type, bool alternative);
  IdentityNode(const IdentityNode&) = delete;
  IdentityNode& operator=(const IdentityNode&) = delete;

  int32_t GetId() const { return fields_.id; }
  const GStr& GetLogin() const { return fields_.login; }
  const GStr& GetPassword() const { return fields_.password; }
  const GStr& GetType() const { return fields_.type; }
  bool IsAlternative() const { return fields_.alternative != 0; }

  // The group ids (comma-separated, without the own id) or, with self, the
  // own id followed by them; resolved on first demand.
  GStr GetGroupIds(bool with_self);
  // The group logins (", "-separated, by id) or, with self, the own login
  // followed by them.
  GStr GetGroupLogins(bool with_self);

  // The label of the identity's rights set; when the engine has rights and
  // the label is not known yet, the rights are loaded first. Empty without
  // rights.
  GStr GetRightsLabel();
  // The label as known now, without loading anything.
  GStr GetKnownRightsLabel() const;
  // The 64-digit hash of the rights set (loading the rights as above).
  GStr GetRightsHash();
  // Sets hash and label of the rights set.
  void SetRightsSet(const GStr& hash, const GStr& label);
  // Sets the label alone (identities made in code).
  void SetRightsLabel(const GStr& label);

  // Whether password matches the stored one in any of its stored forms. A
  // success is remembered as a digest over a random per-node salt, the
  // login, the stored and the given password, so that the same check again
  // costs one MD5.
  bool CheckPassword(const char* password);

  // Raises W012 (after marking the engine failed) when the members were
  // changed without SaveSanityCopy.
  void CheckSanity() const;
  // Stores the check values and the backup copy of the members.
  void SaveSanityCopy();
  // The node's line of the identity object's display.
  GStr DisplayLine() const;

 private:
  // The members the self-check covers, laid out as stored. The self-check
  // hashes, compares and dumps the struct's raw bytes, so the room the
  // compiler would leave unset before the texts is spelt out as zeroed fill
  // members: every byte has a defined value in every node.
  struct Fields {
    int32_t id = 0;
    uint8_t fill_after_id[alignof(GStr) - sizeof(int32_t)] = {};
    GStr login;
    GStr password;
    GStr type;
    uint8_t alternative = 0;
    uint8_t resolved = 0;
    uint8_t fill_after_flags[alignof(GStr) - 2 * sizeof(uint8_t)] = {};
    GStr group_ids;
    GStr ids_with_self;
    GStr group_logins;
    GStr logins_with_self;
    GStr rights_label;
    GStr rights_hash;
  };
  // No byte of Fields lies outside a member: a text is one pointer, and the
  // members' sizes add up to the struct's.
  static_assert(sizeof(GStr) == sizeof(void*) && alignof(GStr) == alignof(void*));
  static_assert(sizeof(Fields) == sizeof(Fields::id) + sizeof(Fields::fill_after_id) + sizeof(Fields::alternative) +
                                      sizeof(Fields::resolved) + sizeof(Fields::fill_after_flags) + 9 * sizeof(GStr),
                "Fields has unnamed padding");

  // The member check value over the contents of the fields.
  uint16_t Checksum() const;
  // 0 when intact, else the failure code (1 header, 2 members, 3 backup).
  int SanityFailure() const;
  [[noreturn]] void ReportCorruption(int failure) const;
  // Reads the group lists from the database once.
  void ResolveGroups();
  // Whether password matches the stored text by one of its forms.
  static bool MatchesStoredForm(const GStr& stored, const char* password);

  Fields fields_;
  uint16_t header_check_ = 0;
  uint16_t member_check_ = 0;
  unsigned char backup_[sizeof(Fields)];
  mutable std::recursive_mutex lock_;
  unsigned char salt_[kSaltSize] = {};
  GStr check_digest_;
};

class GCIdentity : public GCacheObj {
 public:
  // The object's name; alternative_table names the login table of the
  // alternative mode (empty: the normal mode).
  GCIdentity(const char* name, const GStr& alternative_table);
  ~GCIdentity() override;

  const char* ClassName() const override { return "GCIdentity"; }

  // The identity of id, loaded when not cached; null when there is none.
  // In the alternative mode an uncached id raises W010.
  refptr<IdentityNode> Find(int32_t id);
  // The identity of login and type, loaded when not cached; null when
  // there is none.
  refptr<IdentityNode> FindByLogin(const char* login, const char* type);
  // The first cached identity whose rights label is label, or null.
  refptr<IdentityNode> FindEquivalent(const GStr& label);

  void Flush() override;
  void Display(GRequestLink* request, int depth) override;

  const GStr& GetAlternativeTable() const { return alternative_table_; }

 private:
  // The cached nodes, counted, in the map's order.
  std::vector<refptr<IdentityNode>> Snapshot();
  // Enters node under "login.type"; the caller holds the lock.
  void EnterLocked(IdentityNode* node);

  GStr alternative_table_;
  StringHashMap<refptr<IdentityNode>> identities_;
  int32_t synthetic_ids_ = 0;
};

// The "ident" object of the calling engine's cache, or null when there is
// none.
refptr<GCIdentity> IdentityObject();

// The size of the salt of the salted MD5 password form.
inline constexpr size_t kSaltedPasswordSalt = 4;
// Stored password texts made from a password, as CheckPassword reads them:
// the suffixed form (the lower-case MD5 hex digest of the password followed
// by the first suffix) and the salted form ("=" and the Base64 text of the
// salt followed by the MD5 digest of the salt and the password).
GStr SuffixedPasswordForm(const char* password);
GStr SaltedPasswordForm(const char* password, const unsigned char (&salt)[kSaltedPasswordSalt]);
