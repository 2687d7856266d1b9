// StringHashMap: the text-keyed hash map of the engine. Every name-keyed map
// shares its rules: the hash is h = h * 31 + byte (each byte taken as a
// signed 8-bit value, 32-bit wrap-around), the buckets are a power of two
// (8 at first), and the load factor never exceeds 1. Keys compare in one of
// two flavours: byte for byte (ExactKeys: the object cache and the used-by
// links of cached objects) or without regard to case (NoCaseKeys: the maps
// keyed by GStr of the other kinds), the hash still taken over the exact
// bytes, so callers of a no-case map use one spelling of a key.
// Iteration order is not defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/gstr.h"
#include "platform/charclass.h"

// The hash of a key.
uint32_t StringHashKey(std::string_view key);

// The bucket count after an insertion that makes `entries` entries in a
// table of `buckets` buckets: unchanged while entries <= buckets; else below
// 512 buckets eight times the size (or the needed count when that is more),
// from 512 up the needed count; always a power of two, at least 8.
size_t StringHashGrownBuckets(size_t buckets, size_t entries);

// Keys equal byte for byte.
struct ExactKeys {
  static bool Equal(std::string_view a, std::string_view b) { return a == b; }
};

// Keys equal without regard to case (charclass::EqualsNoCase).
struct NoCaseKeys {
  static bool Equal(std::string_view a, std::string_view b) { return charclass::EqualsNoCase(a, b); }
};

template <class V, class Keys = ExactKeys>
class StringHashMap {
 public:
  static constexpr size_t kInitialBuckets = 8;

  StringHashMap() : buckets_(kInitialBuckets) {}
  ~StringHashMap() { Clear(); }
  StringHashMap(const StringHashMap&) = delete;
  StringHashMap& operator=(const StringHashMap&) = delete;

  size_t Count() const { return count_; }
  size_t BucketCount() const { return buckets_.size(); }

  // The value of key, or null.
  V* Find(std::string_view key) { return FindIn(key, StringHashKey(key)); }
  const V* Find(std::string_view key) const {
    return const_cast<StringHashMap*>(this)->FindIn(key, StringHashKey(key));
  }

  // Maps key to value. An entry of an equal key is given the new value; its
  // old value is destroyed once the map is consistent again (its destructor
  // may use the map). True when the key was new.
  bool Set(const GStr& key, V value) {
    const uint32_t hash = StringHashKey(key.view());
    if (V* found = FindIn(key.view(), hash)) {
      [[maybe_unused]] V old = std::exchange(*found, std::move(value));
      return false;
    }
    const size_t grown = StringHashGrownBuckets(buckets_.size(), count_ + 1);
    if (grown != buckets_.size()) Rehash(grown);
    auto node = std::make_unique<Node>(Node{key, hash, std::move(value), nullptr});
    std::unique_ptr<Node>& head = buckets_[hash & (buckets_.size() - 1)];
    node->next = std::move(head);
    head = std::move(node);
    ++count_;
    return true;
  }

  // Removes the entry of key; its value is destroyed after the map is
  // consistent again. False when there was none.
  bool Remove(std::string_view key) {
    const uint32_t hash = StringHashKey(key);
    for (std::unique_ptr<Node>* link = &buckets_[hash & (buckets_.size() - 1)]; *link; link = &(*link)->next) {
      if ((*link)->hash == hash && Keys::Equal((*link)->key.view(), key)) {
        std::unique_ptr<Node> gone = std::move(*link);
        *link = std::move(gone->next);
        --count_;
        return true;
      }
    }
    return false;
  }

  // Calls visit(key, value) for every entry; visit must not change the map.
  template <class F>
  void ForEach(F&& visit) const {
    for (const std::unique_ptr<Node>& head : buckets_) {
      for (const Node* node = head.get(); node; node = node->next.get()) visit(node->key, node->value);
    }
  }

  // Empties the map (keeping its bucket count); the values are destroyed
  // after the map is empty.
  void Clear() {
    std::vector<std::unique_ptr<Node>> gone;
    gone.reserve(count_);
    for (std::unique_ptr<Node>& head : buckets_) {
      while (head) {
        std::unique_ptr<Node> node = std::move(head);
        head = std::move(node->next);
        gone.push_back(std::move(node));
      }
    }
    count_ = 0;
  }

 private:
  struct Node {
    GStr key;
    uint32_t hash;
    V value;
    std::unique_ptr<Node> next;
  };

  V* FindIn(std::string_view key, uint32_t hash) {
    for (Node* node = buckets_[hash & (buckets_.size() - 1)].get(); node; node = node->next.get()) {
      if (node->hash == hash && Keys::Equal(node->key.view(), key)) return &node->value;
    }
    return nullptr;
  }

  void Rehash(size_t count) {
    std::vector<std::unique_ptr<Node>> buckets(count);
    for (std::unique_ptr<Node>& head : buckets_) {
      while (head) {
        std::unique_ptr<Node> node = std::move(head);
        head = std::move(node->next);
        std::unique_ptr<Node>& target = buckets[node->hash & (count - 1)];
        node->next = std::move(target);
        target = std::move(node);
      }
    }
    buckets_.swap(buckets);
  }

  std::vector<std::unique_ptr<Node>> buckets_;
  size_t count_ = 0;
};
