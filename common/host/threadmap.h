// GThreadMap: the engine's thread contexts by thread id. The hash is FNV-1a
// over the id's four bytes (least significant first); the buckets grow as
// the engine's text-keyed maps do (8 at first, never more entries than
// buckets). The map holds a reference to each context. It has no lock of its
// own: the engine object guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/base/refptr.h"
#include "common/host/thread.h"

class GThreadMap {
 public:
  static constexpr size_t kInitialBuckets = 8;

  GThreadMap() : buckets_(kInitialBuckets) {}
  ~GThreadMap();
  GThreadMap(const GThreadMap&) = delete;
  GThreadMap& operator=(const GThreadMap&) = delete;

  // FNV-1a of the id's four bytes.
  static uint32_t HashId(uint32_t thread_id);

  size_t Count() const { return count_; }
  size_t BucketCount() const { return buckets_.size(); }

  // The entry of the id, or null.
  refptr<GThread>* Find(uint32_t thread_id);

  // Maps the id to context and returns the context it replaced (null when
  // the id was new); the caller lets the old one go.
  refptr<GThread> Set(uint32_t thread_id, refptr<GThread> context);

  // Removes the entry of the id and returns its context (null: none).
  refptr<GThread> Remove(uint32_t thread_id);

  // Calls visit(id, context) for every entry; visit must not change the map.
  template <class F>
  void ForEach(F&& visit) const {
    for (const std::unique_ptr<Node>& head : buckets_) {
      for (const Node* node = head.get(); node; node = node->next.get()) visit(node->id, node->context);
    }
  }

  // Empties the map and returns the contexts it held.
  std::vector<refptr<GThread>> TakeAll();

 private:
  struct Node {
    uint32_t id;
    refptr<GThread> context;
    std::unique_ptr<Node> next;
  };

  std::unique_ptr<Node>& Bucket(uint32_t thread_id) { return buckets_[HashId(thread_id) & (buckets_.size() - 1)]; }
  void Rehash(size_t count);

  std::vector<std::unique_ptr<Node>> buckets_;
  size_t count_ = 0;
};
