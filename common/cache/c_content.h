// GCContent: one named output cache of the zcache tag, held in the object
// cache under "zcache::" and its name. Each cached block of output is a
// ContentNode under a key the tag chooses; the object's build lock guards
// the map of blocks, each block's own mutex its content.
// ContentNode: one block: its output, the variables its body set, when it
// was stored and last used, and its age and idle limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/base/zenhash.h"
#include "common/cache/cacheobj.h"

// The validity fields are atomics: the garbage collection and the display
// test them without the node's mutex while a request holding the mutex
// stores new output. Output and variables change only under the mutex.
class ContentNode : public RefBase_TS {
 public:
  // A new, empty block of key made at now: no output, no limits (-1), no
  // variables; created and last used at now until output is stored.
  ContentNode(const GStr& key, int64_t now) : key_(key), created_(now), last_used_(now) {}

  // Held by the request that reads or regenerates the block; GC and the
  // display try it for 1 ms only.
  const GMutex& Mutex() const { return mutex_; }
  const GStr& GetKey() const { return key_; }

  // Whether the block has output that may still be served at now: its age
  // and idle limits (each below 1 means none) have not passed.
  bool IsValid(int64_t now) const;

  // Under the mutex: the stored output (null: none) and the variables.
  const refptr<GDataBuffer>& GetOutput() const { return output_; }
  const std::vector<refptr<GVarNode>>& GetVariables() const { return variables_; }
  // Under the mutex: stores output and variables, stamped created and last
  // used at now.
  void Store(const refptr<GDataBuffer>& output, std::vector<refptr<GVarNode>> variables, int64_t now);
  // Under the mutex: forgets the output (an expired block).
  void DropOutput();
  // Under the mutex: a served block is stamped last used at now.
  void Touch(int64_t now) { last_used_.store(now, std::memory_order_relaxed); }
  void SetLimits(int32_t max_age, int32_t max_idle) {
    max_age_.store(max_age, std::memory_order_relaxed);
    max_idle_.store(max_idle, std::memory_order_relaxed);
  }

  bool HasOutput() const { return has_output_.load(std::memory_order_acquire); }
  int64_t GetCreated() const { return created_.load(std::memory_order_relaxed); }
  int64_t GetLastUsed() const { return last_used_.load(std::memory_order_relaxed); }
  int32_t GetMaxAge() const { return max_age_.load(std::memory_order_relaxed); }
  int32_t GetMaxIdle() const { return max_idle_.load(std::memory_order_relaxed); }

 private:
  GMutex mutex_;
  const GStr key_;
  refptr<GDataBuffer> output_;
  std::atomic<bool> has_output_{false};
  std::atomic<int64_t> created_;
  std::atomic<int64_t> last_used_;
  std::atomic<int32_t> max_age_{-1};
  std::atomic<int32_t> max_idle_{-1};
  std::vector<refptr<GVarNode>> variables_;
};

class GCContent : public GCacheObj {
 public:
  // The wait for a block's mutex by the garbage collection and the display.
  static constexpr uint32_t kNodeTryMs = 1;

  // An output cache of the cache name (the "zcache::" key), without file.
  GCContent(const char* name, const char* extra);

  const char* ClassName() const override { return "GCContent"; }

  // The output cache of name from the process-wide cache, made when absent
  // and refreshed. Another kind under its key fails the check "cnode!=NULL"
  // (W001).
  static refptr<GCContent> Find(const char* name);
  // The cache's factory.
  static GCacheObj* Create(const char* name, const char* extra);

  // The block of key, made (empty) when absent.
  refptr<ContentNode> GetNode(const GStr& key);
  size_t CountNodes();

  // Drops every block, then stamps the build. Blocks still held by a
  // request stay valid for it through its reference.
  void Flush() override;
  // Flushes an expired object whole; else drops the stale blocks whose
  // mutex is free within 1 ms.
  void GC() override;
  // The base part, then at depth 0 one line per block whose mutex is free
  // within 1 ms, keys padded to the longest and HTML-escaped.
  void Display(GRequestLink* request, int depth) override;

 private:
  // Under BuildLock().
  StringHashMap<refptr<ContentNode>> nodes_;
};
