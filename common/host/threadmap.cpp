// The engine's map of thread contexts.
#include "common/host/threadmap.h"

#include "common/base/hashmap.h"

namespace {

// A chained hash table in which each bucket owns its first node and each node owns the next. Find,
// Set and Remove reach a chain through Bucket, which masks the hash with the bucket count less
// one, so that count must stay a power of two. TakeAll and Rehash instead walk the buckets,
// unlinking one node at a time.
constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

}  // namespace

GThreadMap::~GThreadMap() { TakeAll(); }

uint32_t GThreadMap::HashId(uint32_t thread_id) {
  uint32_t hash = kFnvOffsetBasis;
  for (int shift = 0; shift < 32; shift += 8) {
    hash ^= (thread_id >> shift) & 0xFFu;
    hash *= kFnvPrime;
  }
  return hash;
}

refptr<GThread>* GThreadMap::Find(uint32_t thread_id) {
  for (Node* node = Bucket(thread_id).get(); node; node = node->next.get()) {
    if (node->id == thread_id) return &node->context;
  }
  return nullptr;
}

refptr<GThread> GThreadMap::Set(uint32_t thread_id, refptr<GThread> context) {
  if (refptr<GThread>* found = Find(thread_id)) return std::exchange(*found, std::move(context));
  const size_t grown = StringHashGrownBuckets(buckets_.size(), count_ + 1);
  if (grown != buckets_.size()) Rehash(grown);
  // Looked up only after Rehash, which replaces the bucket vector and would leave an earlier
  // reference dangling.
  std::unique_ptr<Node>& head = Bucket(thread_id);
  head = std::make_unique<Node>(Node{thread_id, std::move(context), std::move(head)});
  ++count_;
  return nullptr;
}

refptr<GThread> GThreadMap::Remove(uint32_t thread_id) {
  // link points at the owning pointer, a bucket head or a node's next, so both cases unlink alike.
  for (std::unique_ptr<Node>* link = &Bucket(thread_id); *link; link = &(*link)->next) {
    if ((*link)->id == thread_id) {
      std::unique_ptr<Node> gone = std::move(*link);
      *link = std::move(gone->next);
      --count_;
      return std::move(gone->context);
    }
  }
  return nullptr;
}

std::vector<refptr<GThread>> GThreadMap::TakeAll() {
  std::vector<refptr<GThread>> contexts;
  contexts.reserve(count_);
  for (std::unique_ptr<Node>& head : buckets_) {
    while (head) {
      std::unique_ptr<Node> node = std::move(head);
      head = std::move(node->next);
      contexts.push_back(std::move(node->context));
    }
  }
  count_ = 0;
  return contexts;
}

void GThreadMap::Rehash(size_t count) {
  std::vector<std::unique_ptr<Node>> buckets(count);
  for (std::unique_ptr<Node>& head : buckets_) {
    while (head) {
      std::unique_ptr<Node> node = std::move(head);
      head = std::move(node->next);
      // The mask uses the new count: hash 27 moves from bucket 3 of 8 to bucket 11 of 16.
      std::unique_ptr<Node>& target = buckets[HashId(node->id) & (count - 1)];
      node->next = std::move(target);
      target = std::move(node);
    }
  }
  buckets_.swap(buckets);
}
