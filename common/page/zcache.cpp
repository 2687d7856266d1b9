// zcache: the lookup of a cached block, its replay and its generation.
#include "common/page/zcache.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/locks.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/cache/c_content.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/page/pagerequest.h"
#include "common/page/pmodel.h"
#include "common/page/scope.h"
#include "platform/saturate.h"

namespace {

// The first size of the buffer a generation writes into.
constexpr int kCacheBufferSize = 4096;
// The waits for a block's mutex: the first, and the longest, each twice
// the one before; between them the request is asked whether it goes on.
constexpr uint32_t kFirstLockTryMs = 1;
constexpr uint32_t kLongestLockTryMs = 1024;
// The error level from which a generated block is not stored.
constexpr int kNoStoreErrorLevel = 3;

// Makes an object the thread's generator for a block and puts the previous
// one back at its end.
class GeneratorSwap {
 public:
  GeneratorSwap(GCacheThreadLink* thread, GCacheObj* object)
      : thread_(thread), previous_(thread ? thread->SetGenerator(object) : nullptr) {}
  ~GeneratorSwap() {
    if (thread_) thread_->SetGenerator(previous_.get());
  }
  GeneratorSwap(const GeneratorSwap&) = delete;
  GeneratorSwap& operator=(const GeneratorSwap&) = delete;

 private:
  GCacheThreadLink* thread_;
  refptr<GCacheObj> previous_;
};

// The integer value of a number attribute, -1 when it is empty.
int LimitOf(const ZTag& tag, const GStr& text) {
  if (text.IsEmpty()) return -1;
  return platform::SaturateToInt32(tag.EvalAttribute(text, ZEN_NUMBER)->AsDouble());
}

// Whether a limit of 1 or more seconds has passed since since at now.
bool LimitPassed(int limit, int64_t since, int64_t now) { return limit >= 1 && since + limit < now; }

}  // namespace

ZCache::ZCache(GPagePart* parent) : ZTag(parent, kCacheTexts) { SetAttributeText(kName, MakeDefaultName()); }

GPagePart* ZCache::Clone(GPagePart* parent, GPageTree* tree) const { return new ZCache(*this, parent, tree); }

void ZCache::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZCache::GenerateOutput");
  const GStr name = Interpolate(request, GetAttributeText(kName), 0, false);
  if (name.IsEmpty()) ThrowError("ZCache cannot have an empty name!");
  const GStr& key_text = GetAttributeText(kKey);
  const GStr key = key_text.Find('$') >= 0 ? Interpolate(request, key_text, 0, false)
                                           : EvalAttribute(key_text, -1)->GetCStr();
  const int max_age = LimitOf(*this, GetAttributeText(kMaxAge));
  const int ttl = LimitOf(*this, GetAttributeText(kTtl));
  const GStr deps = Interpolate(request, GetAttributeText(kDeps), 0, false);
  const std::vector<GStr> variables = SplitNames(Interpolate(request, GetAttributeText(kVarList), 0, false));

  const refptr<GCContent> content = GCContent::Find(name.c_str());
  if (!content) {
    GPagePart::GenerateOutput(request);
    return;
  }
  GCacheThreadLink* thread = GCacheThreadLink::Current();
  GCacheObj* generator = thread ? thread->GetGenerator() : nullptr;
  if (generator && generator->GetCacheable() != GCacheObj::kNotCacheable) content->AddUsedBy(generator);
  for (const GStr& dependency : SplitNames(deps)) content->Uses(dependency.c_str(), nullptr, GCacheObj::CreatePlain);

  const refptr<ContentNode> node = content->GetNode(key);
  std::unique_ptr<GMutex::GLock> lock;
  for (uint32_t wait = kFirstLockTryMs;; wait = wait < kLongestLockTryMs ? wait * 2 : wait) {
    lock = std::make_unique<GMutex::GLock>(node->Mutex(), wait);
    if (lock->GetHandle()) break;
    if (!request.CanContinue()) return;
  }

  const int64_t now = EngineNow();
  const int64_t source_time = GetModel() ? GetModel()->GetMTime() : 0;
  const bool valid = node->IsValid(now) && !LimitPassed(max_age, node->GetCreated(), now) &&
                     !LimitPassed(ttl, node->GetLastUsed(), now) && node->GetCreated() >= source_time;
  if (!valid && node->HasOutput()) {
    trace.Printf("Cached content has expired");
    node->DropOutput();
  }
  if (node->HasOutput()) {
    trace.Printf("Found cached content!");
    content->AddHit();
    node->Touch(now);
    node->SetLimits(max_age, ttl);
    node->GetOutput()->WriteTo(&request.Link());
    if (variables.empty() || node->GetVariables().empty()) return;
    for (const GStr& variable : variables) {
      for (const refptr<GVarNode>& saved : node->GetVariables()) {
        if (!saved->GetName().EqualsNoCase(variable.view())) continue;
        if (saved->GetItem()) {
          request.Scopes().SetVariable(saved->GetName(), saved->GetItem()->Copy().get());
        } else {
          request.Scopes().DeleteVariable(saved->GetName());
        }
        break;
      }
    }
    return;
  }

  const refptr<GDataBuffer> buffer = new GDataBuffer(kCacheBufferSize);
  {
    const GeneratorSwap swap(thread, content.get());
    GProfileTimer timer(content.get(), &request.Link());
    OutputRedirect redirect(&request.Link(), buffer.get());
    trace.Printf("Generating output");
    GPagePart::GenerateOutput(request);
  }
  buffer->WriteTo(&request.Link());
  if (!request.CanContinue() || request.GetErrorLevel() >= kNoStoreErrorLevel) return;
  std::vector<refptr<GVarNode>> saved;
  for (const GStr& variable : variables) {
    const refptr<ZenItem> value = request.Scopes().GetVariable(variable, -1);
    saved.push_back(new GVarNode(variable, value ? value->Copy().get() : nullptr));
  }
  node->Store(buffer, std::move(saved), now);
  node->SetLimits(max_age, ttl);
}
