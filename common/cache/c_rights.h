// Access rights: the rows of the table "rights" (identity, mode letter,
// path) loaded per identity, with the rows of its groups, and merged per
// path. Modes are W, R and D, a blank for none; between group rows the
// strongest wins (W, R, D, blank) and an identity's own row wins over them.
// A path without rows inherits from its nearest parent; an identity without
// any applicable row gets D.
//
// Every distinct set of effective rights gets a short label (A to Z, then
// BA, BB, ...) that stays with the set for the life of the object, so that
// objects built per identity can be cached per label.
//
// Lock order: see c_ident.h. The loader gets the "ident" object from the
// cache before it takes this object's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"

class GCIdentity;

// One group row that applies to a path: the group, its mode, the next row.
class RightNode : public RefBase_TS {
 public:
  RightNode(int32_t identity, char mode, RightNode* next) : identity_(identity), mode_(mode), next_(next) {}

  int32_t GetIdentity() const { return identity_; }
  char GetMode() const { return mode_; }
  RightNode* GetNext() const { return next_.get(); }

 private:
  int32_t identity_;
  char mode_;
  refptr<RightNode> next_;
};

// The rights of one identity on one path.
class RightList : public RefBase_TS {
 public:
  RightList(int32_t identity, const GStr& path) : identity_(identity), path_(path) {}

  int32_t GetIdentity() const { return identity_; }
  const GStr& GetPath() const { return path_; }
  // The mode of the identity's own row (blank when none), the merge of the
  // group rows (blank when none) and the effective mode.
  char GetRealMode() const { return real_mode_; }
  char GetMemberMode() const { return member_mode_; }
  char GetMode() const { return mode_; }
  // The label of the rights set, on the identity's root entry only.
  const GStr& GetLabel() const { return label_; }
  // The group rows for the path, newest first.
  RightNode* GetMembers() const { return members_.get(); }

 private:
  friend class GCRights;

  int32_t identity_;
  GStr path_;
  char real_mode_ = ' ';
  GStr label_;
  refptr<RightNode> members_;
  char member_mode_ = ' ';
  char mode_ = 'D';
};

// A distinct set of effective rights: its hash, its label and the last
// identity that was given it.
class RightsSetNode : public RefBase_TS {
 public:
  RightsSetNode(const GStr& hash, const GStr& label, int32_t user) : hash_(hash), label_(label), user_(user) {}

  const GStr& GetHash() const { return hash_; }
  const GStr& GetLabel() const { return label_; }
  int32_t GetUser() const { return user_; }

 private:
  friend class GCRights;

  GStr hash_;
  GStr label_;
  int32_t user_;
};

// One row of the table "rights" as the loader reads it.
struct RightsRow {
  int32_t identity;
  char mode;
  GStr path;
};

class GCRights : public GCacheObj {
 public:
  // The hash of the empty rights set (SHA-256 of the empty text).
  static constexpr const char* kEmptySetHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  GCRights(const char* name, const char* file);
  ~GCRights() override;

  const char* ClassName() const override { return "GCRights"; }

  // The rights of identity on path (cut at "?"), loading the identity's rows
  // on first demand. Without an entry of the path: none, or with inherit a
  // new entry (not kept) with the modes of the nearest parent, else of a
  // surrogate root with the mode D.
  refptr<RightList> Find(int32_t identity, const GStr& path, bool inherit);
  // The effective mode of identity on path, inherited; 'D' without any.
  char GetMode(int32_t identity, const GStr& path);
  // Loads the rows of identity and of its groups, labels its rights set
  // and enters its entries, all of them or (when the load fails) none.
  void LoadUserNodes(int32_t identity);
  // The label of the set of hash, made when new; user becomes its
  // equivalent user.
  GStr MakeRightsSet(const GStr& hash, int32_t user);

  // Drops the entries; the rights sets and their labels stay.
  void Flush() override;
  // Marks the object dirty and expired; users built per identity are
  // marked dirty, other users expired.
  void SetDirty(bool propagate, bool shared) override;
  void Display(GRequestLink* request, int depth) override;

  // The label of the n-th set (0 gives "A", 25 "Z", 26 "BA").
  static GStr LabelOf(size_t n);
  // The texts "path:mode" of the entries, sorted as the rights set hashes
  // them, and their hash.
  static GStr HashOfTexts(std::vector<GStr>& texts);

 private:
  using EntryMap = StringHashMap<refptr<RightList>>;

  // Find with the lock held; ident is the identity object for a load (null
  // when no load is needed).
  refptr<RightList> FindLocked(int32_t identity, const GStr& path, bool inherit, GCIdentity* ident);
  // Loads with the lock held.
  void LoadLocked(int32_t identity, GCIdentity* ident);

  EntryMap entries_;
  StringHashMap<refptr<RightsSetNode>> sets_;
};

// The key of identity's entry for path: "%ld:%s" in lower case.
GStr RightsKey(int32_t identity, std::string_view path);

// The "rights" object of the calling engine's cache, or null when there is
// none.
refptr<GCRights> RightsObject();
