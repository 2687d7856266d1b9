// The zcache tag's output caches: finding them, their blocks, the garbage
// collection of stale blocks and the sysinfo section.
#include "common/cache/c_content.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kCContentSource[] = "c_content";

// The prefix of an output cache's name in the object cache.
constexpr const char kKeyPrefix[] = "zcache::%s";

// Whether a limit of 1 or more seconds past since has passed at now.
bool LimitPassed(int32_t limit, int64_t since, int64_t now) { return limit >= 1 && since + limit < now; }

}  // namespace

// Takes no lock, as it reads only the atomic fields. The comparison is strict: a block created at
// 1000 with an age limit of 60 is still valid at 1060 and stale at 1061. A block without output is
// never valid, whatever its limits.
bool ContentNode::IsValid(int64_t now) const {
  return HasOutput() && !LimitPassed(GetMaxAge(), GetCreated(), now) && !LimitPassed(GetMaxIdle(), GetLastUsed(), now);
}

void ContentNode::Store(const refptr<GDataBuffer>& output, std::vector<refptr<GVarNode>> variables, int64_t now) {
  output_ = output;
  variables_ = std::move(variables);
  created_.store(now, std::memory_order_relaxed);
  last_used_.store(now, std::memory_order_relaxed);
  // Written last with release order, which pairs with the acquire load in HasOutput: a thread that
  // sees the flag set also sees the two stamps stored before it and does not test a new block
  // against old times.
  has_output_.store(output_ != nullptr, std::memory_order_release);
}

void ContentNode::DropOutput() {
  // The flag falls before the output goes, so IsValid turns false first. Variables, stamps and
  // limits are left as they were.
  has_output_.store(false, std::memory_order_release);
  output_ = nullptr;
}

GCContent::GCContent(const char* name, const char*) : GCacheObj(name, nullptr) {
  GTraceScope trace(ThreadTracer(), "GCContent::GCContent", "name='%s'", name ? name : "(null)");
  // The blocks are this process's own: no marker file tells other
  // processes of their changes.
  ForgetFile();
}


refptr<GCContent> GCContent::Find(const char* name) {
  GTraceScope trace(ThreadTracer(), "GCContent::Find", "name='%s'", name);
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  if (!cache) return nullptr;
  const GStr key = GStr::Printf(kKeyPrefix, name);
  const refptr<GCacheObj> obj = cache->GetObj(key.c_str(), nullptr, Create, false);
  GCContent* content = dynamic_cast<GCContent*>(obj.get());
  // The cast gives null for an object of another class and equally for a null obj, so both end in
  // this check.
  if (content == nullptr) ThrowAssertFailure("cnode!=NULL", kCContentSource, __LINE__);
  return content;
}

GCacheObj* GCContent::Create(const char* name, const char*) { return new GCContent(name, nullptr); }

refptr<ContentNode> GCContent::GetNode(const GStr& key) {
  // One lock spans the lookup and the insertion, so two requests asking for the same new key get
  // the same node and therefore contend for the same mutex.
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (const refptr<ContentNode>* found = nodes_.Find(key.view())) return *found;
  refptr<ContentNode> node = new ContentNode(key, EngineNow());
  nodes_.Set(key, node);
  return node;
}

size_t GCContent::CountNodes() {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return nodes_.Count();
}

void GCContent::Flush() {
  GTraceScope trace(ThreadTracer(), "GCContent::Flush", "name='%s'", GetName().c_str());
  {
    std::lock_guard<std::recursive_mutex> hold(BuildLock());
    nodes_.Clear();
  }
  GCacheObj::Flush();
}

void GCContent::GC() {
  if (IsExpired()) {
    Flush();
    return;
  }
  const int64_t now = EngineNow();
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  std::vector<GStr> stale;
  // Only keys are gathered here; the removal waits until the walk is over, so the map is not
  // changed while ForEach runs through it.
  nodes_.ForEach([now, &stale](const GStr& key, const refptr<ContentNode>& node) {
    if (node->IsValid(now)) return;
    GMutex::GLock busy(node->Mutex(), kNodeTryMs);
    // The second test is needed because a request may have stored new output between the first
    // test and the moment the mutex was obtained. A block whose mutex stays taken is left for a
    // later collection.
    if (busy.GetHandle() && !node->IsValid(now)) stale.push_back(key);
  });
  for (const GStr& key : stale) nodes_.Remove(key.view());
}

void GCContent::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth > 0) return;
  const int64_t now = EngineNow();
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = SectionHead(ClassName(), nodes_.Count(), nodes_.BucketCount());
  size_t width = 0;
  nodes_.ForEach([&width](const GStr& key, const refptr<ContentNode>&) { width = std::max(width, key.GetLength()); });
  nodes_.ForEach([&](const GStr& key, const refptr<ContentNode>& node) {
    GMutex::GLock busy(node->Mutex(), kNodeTryMs);
    // A busy block is passed over, so the section's head may count more blocks than it has lines.
    if (!busy.GetHandle()) return;
    const refptr<GDataBuffer>& output = node->GetOutput();
    const int64_t created = node->GetCreated();
    text.AppendFormat("    %s = %6s bytes output + %d vars from %s (%s ago)\n", EscapedPadded(key, width).c_str(),
                      FormatSize(output ? output->GetTotal() : 0).c_str(), static_cast<int>(node->GetVariables().size()),
                      GTime(created).Format("%Y-%m-%d %H:%M").c_str(), FormatDuration(now - created).c_str());
  });
  text += "--END--\n";
  request->WriteText(text);
}
