// ZenHash and GVarNode: the hash table of a hash value and its entries.
#include "common/base/zenhash.h"

#include <atomic>
#include <utility>

#include "common/base/zendata.h"

// Keeps entries in buckets of singly linked chains, each link owning the entry after it. Set and
// both removals find a link and hand it to Unlink, where the version number and the script cursor
// are brought up to date. Advance is the shared step of both kinds of walk: Walker brings its own
// position, while First and Next use the table's cursor. Walk order is bucket by bucket, then
// along the chain, so Grow can change it.
GVarNode::GVarNode(const GStr& name, ZenItem* item) : name_(name), item_(item) {}

GVarNode::~GVarNode() = default;

const GVarNode* ZenHash::Walker::Next() {
  Position position{bucket_, entry_};
  if (!started_) {
    position = Position{};
    started_ = true;
  }
  const Entry* entry = hash_.Advance(position);
  bucket_ = position.bucket;
  entry_ = position.entry;
  return entry ? entry->node.get() : nullptr;
}

ZenHash::ZenHash() : buckets_(kInitialBuckets), version_(NewVersion()) {}

ZenHash::ZenHash(const ZenHash& other) : buckets_(other.buckets_.size()), version_(NewVersion()) {
  for (size_t b = 0; b < other.buckets_.size(); ++b) {
    std::unique_ptr<Entry>* tail = &buckets_[b];
    for (const Entry* entry = other.buckets_[b].get(); entry; entry = entry->next.get()) {
      ZenItem* item = entry->node->GetItem();
      if (!item) continue;
      refptr<ZenItem> handle = new ZenItem(item->GetData());
      handle->SetName(item->GetName());
      *tail = std::make_unique<Entry>(Entry{new GVarNode(entry->node->GetName(), handle.get()), entry->hash, nullptr});
      tail = &(*tail)->next;
      ++count_;
    }
  }
}

ZenHash::~ZenHash() { FreeChains(); }

void ZenHash::FreeChains() {
  // Moving next into head detaches the rest of the chain before the old head is destroyed, so each
  // entry dies with a null next.
  for (std::unique_ptr<Entry>& head : buckets_) {
    while (head) head = std::move(head->next);
  }
  count_ = 0;
}

uint32_t ZenHash::KeyHash(std::string_view key) {
  uint32_t h = 0;
  // "ab" gives 97 * 31 + 98 = 3105, which falls in bucket 3105 & 7 = 1 of 8. A byte of 0x80 or
  // more is sign-extended, so 0xFF adds minus 1 modulo 2^32.
  for (char c : key) h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

// At the end position is left where it was, so a cursor on the last entry stays there and a later
// call finds an entry added behind it.
const ZenHash::Entry* ZenHash::Advance(Position& position) const {
  const Entry* entry = position.entry ? position.entry->next.get() : buckets_[position.bucket].get();
  size_t bucket = position.bucket;
  while (!entry && bucket + 1 < buckets_.size()) entry = buckets_[++bucket].get();
  if (entry) position = Position{bucket, entry};
  return entry;
}

std::unique_ptr<ZenHash::Entry>* ZenHash::FindLink(std::string_view key, uint32_t hash, const Entry** predecessor) {
  std::unique_ptr<Entry>* link = &buckets_[hash & (buckets_.size() - 1)];
  *predecessor = nullptr;
  while (*link && !((*link)->hash == hash && (*link)->node->GetName() == key)) {
    *predecessor = link->get();
    link = &(*link)->next;
  }
  return link;
}

uint64_t ZenHash::NewVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ZenHash::Unlink(std::unique_ptr<Entry>* link, const Entry* predecessor) {
  version_ = NewVersion();
  // Held until the function returns, so the node is released only after the chain, the cursor and
  // the count agree again.
  std::unique_ptr<Entry> removed = std::move(*link);
  *link = std::move(removed->next);
  if (cursor_ && cursor_->entry == removed.get()) cursor_->entry = predecessor;
  --count_;
}

void ZenHash::Grow() {
  std::vector<std::unique_ptr<Entry>> old(buckets_.size() * 2);
  old.swap(buckets_);
  const size_t mask = buckets_.size() - 1;
  std::vector<std::unique_ptr<Entry>*> tails(buckets_.size());
  for (size_t b = 0; b < buckets_.size(); ++b) tails[b] = &buckets_[b];
  for (std::unique_ptr<Entry>& head : old) {
    while (head) {
      std::unique_ptr<Entry> entry = std::move(head);
      head = std::move(entry->next);
      // A reference into tails, so the update below moves that bucket's end. Appending keeps the
      // relative order of entries that shared a chain: hashes 3 and 11 share bucket 3 of 8 and
      // part into 3 and 11 of 16.
      std::unique_ptr<Entry>*& tail = tails[entry->hash & mask];
      *tail = std::move(entry);
      tail = &(*tail)->next;
    }
  }
  if (cursor_ && cursor_->entry) cursor_->bucket = cursor_->entry->hash & mask;
}

void ZenHash::Set(const refptr<GVarNode>& node) {
  // This reference keeps the node, and the key view taken from it, alive even if the node is
  // already in the table and Unlink drops its entry.
  refptr<GVarNode> stored = node;
  ZenItem* item = node->GetItem();
  if (item && item->GetData() && item->GetData()->GetHash() == this) {
    refptr<ZenItem> copy = new ZenItem(new ZenItemData(*item->GetData()));
    copy->SetName(item->GetName());
    stored = new GVarNode(node->GetName(), copy.get());
  }
  const std::string_view key = stored->GetName().view();
  const uint32_t hash = KeyHash(key);
  const Entry* predecessor = nullptr;
  std::unique_ptr<Entry>* link = FindLink(key, hash, &predecessor);
  if (*link) Unlink(link, predecessor);
  // Checked after the old entry is gone, so replacing a key in a full table does not grow it. The
  // ninth key of 8 buckets does, and then the link must be found again in the new array.
  if (static_cast<size_t>(count_) + 1 > buckets_.size()) {
    Grow();
    link = &buckets_[hash & (buckets_.size() - 1)];
  }
  // The new entry goes to the end of its chain.
  while (*link) link = &(*link)->next;
  *link = std::make_unique<Entry>(Entry{std::move(stored), hash, nullptr});
  ++count_;
}

bool ZenHash::Remove(std::string_view key) {
  const Entry* predecessor = nullptr;
  std::unique_ptr<Entry>* link = FindLink(key, KeyHash(key), &predecessor);
  if (!*link) return false;
  Unlink(link, predecessor);
  return true;
}

bool ZenHash::RemoveValue(const ZenItem& item) {
  for (std::unique_ptr<Entry>& head : buckets_) {
    const Entry* predecessor = nullptr;
    for (std::unique_ptr<Entry>* link = &head; *link; link = &(*link)->next) {
      const ZenItem* value = (*link)->node->GetItem();
      if (value && value->Equals(item)) {
        Unlink(link, predecessor);
        return true;
      }
      predecessor = link->get();
    }
  }
  return false;
}

refptr<GVarNode> ZenHash::FindNode(std::string_view key) const { return Lookup(key); }

GVarNode* ZenHash::Lookup(std::string_view key) const { return Lookup(key, KeyHash(key)); }

GVarNode* ZenHash::Lookup(std::string_view key, uint32_t hash) const {
  for (const Entry* entry = buckets_[hash & (buckets_.size() - 1)].get(); entry; entry = entry->next.get()) {
    if (entry->hash == hash && entry->node->GetName().view() == key) return entry->node.get();
  }
  return nullptr;
}

refptr<GVarNode> ZenHash::First() {
  // Made on the first script walk; until then it is null, which is why Unlink and Grow test it.
  if (!cursor_) cursor_ = std::make_unique<Position>();
  *cursor_ = Position{};
  const Entry* entry = Advance(*cursor_);
  return entry ? entry->node : nullptr;
}

refptr<GVarNode> ZenHash::Next() {
  if (!cursor_) return nullptr;
  const Entry* entry = Advance(*cursor_);
  return entry ? entry->node : nullptr;
}
