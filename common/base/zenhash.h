// ZenHash: the table from key to GVarNode entry that a hash value owns, with
// the built-in cursor through which scripts walk it. Keys compare byte-wise
// (case matters) and hash as h = h * 31 + signed byte, the rule of the
// engine's text-keyed maps; the bucket count is a power of two and the table
// doubles before the entry count would exceed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class ZenItem;

// One entry of a hash: its key and its value handle. Entries are counted, so
// one taken out of a table stays valid after the table drops it.
class GVarNode : public RefBase_TS {
 public:
  // Shares the key text and takes a reference to the item (which may be null).
  GVarNode(const GStr& name, ZenItem* item);
  ~GVarNode() override;

  const GStr& GetName() const { return name_; }
  ZenItem* GetItem() const { return item_.get(); }

 private:
  GStr name_;
  refptr<ZenItem> item_;
};

class ZenHash {
 public:
  static constexpr size_t kInitialBuckets = 8;

  // One slot of a bucket's chain.
  struct Entry {
    refptr<GVarNode> node;
    uint32_t hash;
    std::unique_ptr<Entry> next;
  };

  // Walks the entries in table order without touching the table's cursor:
  // the walk that equality, the value hash, the digest text and every other
  // internal reader use, so that they never disturb a script's walk and two
  // walks of one table can run side by side.
  class Walker {
   public:
    explicit Walker(const ZenHash& hash) : hash_(hash) {}
    // The next entry, or null at the end.
    const GVarNode* Next();

   private:
    const ZenHash& hash_;
    size_t bucket_ = 0;
    const Entry* entry_ = nullptr;
    bool started_ = false;
  };

  ZenHash();
  // A table with other's bucket count holding the entries of other that have
  // an item, in other's order: each a new entry with the same key and a new
  // handle sharing the item's payload. No cursor.
  ZenHash(const ZenHash& other);
  ZenHash& operator=(const ZenHash&) = delete;
  ~ZenHash();

  // The hash of a key: h = h * 31 + signed byte, from 0, in 32 bits.
  static uint32_t KeyHash(std::string_view key);

  int Count() const { return count_; }
  // A number no other table and no earlier state of this one had: new with
  // the table and again whenever an entry leaves it. While it stays, every
  // node found in the table is still there, holding the same item.
  uint64_t Version() const { return version_; }
  int BucketCount() const { return static_cast<int>(buckets_.size()); }

  // Removes any entry with the node's key, then inserts the node as a new
  // entry. A node whose item holds this very table is stored with a copy of
  // that value, so that a hash never contains itself.
  void Set(const refptr<GVarNode>& node);
  // Removes the entry with that key; false when there is none.
  bool Remove(std::string_view key);
  // Removes the first entry, in table order, whose item equals item; false
  // when none does.
  bool RemoveValue(const ZenItem& item);
  // The entry of that key, or null.
  refptr<GVarNode> FindNode(std::string_view key) const;
  // The same without taking a reference: valid while the entry stays in
  // the table (for a lookup that only reads the value).
  GVarNode* Lookup(std::string_view key) const;
  // The same for a key whose KeyHash the caller keeps.
  GVarNode* Lookup(std::string_view key, uint32_t hash) const;

  // The script walk: First sets the cursor to the first entry and returns it
  // (null for an empty table); Next advances it (null at the end, and before
  // any First). Removing the entry under the cursor leaves the cursor just
  // before the entry that followed it.
  refptr<GVarNode> First();
  refptr<GVarNode> Next();

 private:
  // A walk position: entry null means before the head of bucket.
  struct Position {
    size_t bucket = 0;
    const Entry* entry = nullptr;
  };
  // The entry after position (moving position onto it), or null at the end.
  const Entry* Advance(Position& position) const;
  // The owning link of the entry with that key in its bucket, or of the
  // chain's end; predecessor receives the entry before it (null at the head).
  std::unique_ptr<Entry>* FindLink(std::string_view key, uint32_t hash, const Entry** predecessor);
  // Unlinks the entry that link owns, keeping the cursor valid.
  void Unlink(std::unique_ptr<Entry>* link, const Entry* predecessor);
  // Doubles the bucket count.
  void Grow();
  // Frees every chain without deep recursion.
  void FreeChains();
  // A version number never given before.
  static uint64_t NewVersion();

  std::vector<std::unique_ptr<Entry>> buckets_;
  int count_ = 0;
  uint64_t version_;
  std::unique_ptr<Position> cursor_;
};
