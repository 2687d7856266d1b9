// Per-identity and per-language copies of XML models: the lookup by
// composed key, the rebuild from the base model (translation before
// expansion, so that instances copy translated interfaces) and the marking
// of the copies' users.
#include <cstring>

#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlmodel.h"

namespace {

// The source name that lock time-outs of this file report.
constexpr const char kXmlmodelUserSource[] = "xmlmodel_user";

// The class of the UI node definitions, the users a change of a user
// model marks dirty.
constexpr const char kZulNodeClass[] = "GCZulNode";

// The base name a key holds, or empty for a plain key.
GStr BaseNameOf(const char* key) {
  const char* base = UserKeyBase(key);
  return base == key ? GStr() : GStr(base);
}

}  // namespace

XMLUserModel::XMLUserModel(const char* name, const char* file)
    : XMLModel(name, file), base_name_(BaseNameOf(name)) {
  GTraceScope trace(ThreadTracer(), "XMLUserModel::XMLUserModel", "name='%s'", name ? name : "(null)");
  UserKey key = ParseUserKey(name);
  identity_ = std::move(key.identity);
  language_ = key.language;
}

GCacheObj* XMLUserModel::Create(const char* name, const char* file) {
  return new XMLUserModel(name, PhysicalFile(name, file).c_str());
}

refptr<XMLModel> XMLUserModel::Find(const char* name, IdentityNode* identity, const char* language) {
  GTraceScope trace(ThreadTracer(), "XMLUserModel::Find", "name='%s', ident=%s, language='%s'",
                    name ? name : "(null)", identity ? identity->GetLogin().c_str() : "-",
                    language ? language : "(null)");
  const GStr key = MakeUserKey(name ? name : "", identity, language);
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  return AsModel(cache ? cache->GetObj(key.c_str(), nullptr, Create, false) : nullptr, key.c_str());
}

refptr<XMLTree> XMLUserModel::Finish(const refptr<XMLTree>& tree) {
  if (!tree) return tree;
  try {
    tree->ExpandInstances(0);
  } catch (GFatalExc* failure) {
    SetException(failure);
    return nullptr;
  }
  return tree;
}

void XMLUserModel::Flush() {
  GTraceScope trace(ThreadTracer(), "XMLUserModel::Flush", "this.name='%s'", TraceText(GetName()));
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (base_name_.IsEmpty()) {
    XMLModel::Flush();
    return;
  }
  FindBase();
  base_->Refresh();
  // The model reads the base's file: taking the time the base saw keeps
  // its own poll from building it a second time for the same change.
  SetMTime(base_->GetMTime());
  try {
    base_->ThrowStoredException();
    SetException(nullptr);
  } catch (GFatalExc* stored) {
    SetException(stored);
  }
  // Installed before the copy is marked current, as in XMLModel::Reload.
  SetTree(BuildCopy(base_->GetTree()));
  GCacheObj::Flush();
}

void XMLUserModel::FindBase() {
  if (base_ && base_->GetCache()) return;
  const bool first = !base_;
  base_ = XMLModel::Find(base_name_.c_str(), this);
  if (!first) return;
  const GCacheHost* host = GCacheHost::Get();
  if (!host) return;
  if (host->HasRights()) Uses("rights", nullptr, nullptr);
  if (host->HasGroupMembers()) Uses("group_members", nullptr, nullptr);
  const refptr<XMLTree> base_tree = base_->GetTree();
  // A model that is never translated does not change with the texts.
  if (host->HasTranslations() && !language_.IsEmpty() && base_tree && base_tree->GetTranslatableNodes() > 0) {
    Uses("translation", nullptr, nullptr);
  }
}

refptr<XMLTree> XMLUserModel::BuildCopy(const refptr<XMLTree>& base_tree) {
  if (!base_tree) return nullptr;
  // A translation or expansion that fails leaves the copy half done: it is
  // dropped.
  try {
    const refptr<XMLTree> copy = base_tree->Clone();
    Translate(*copy, *base_tree);
    copy->ExpandInstances(identity_ ? identity_->GetId() : 0);
    return copy;
  } catch (GFatalExc* failure) {
    SetException(failure);
    return nullptr;
  }
}

void XMLUserModel::Translate(XMLTree& copy, const XMLTree& base_tree) const {
  if (language_.IsEmpty() || base_tree.GetTranslatableNodes() == 0) return;
  GTraceScope trace(ThreadTracer(), "XMLTree::Translate", "language='%s'", language_.c_str());
  if (copy.GetTranslatableNodes() == 0) return;
  const GMutex::GLock hold(copy, XMLTree::kLockTimeoutMs);
  if (!hold.GetHandle()) ThrowEngineLockTimeout(kXmlmodelUserSource, __LINE__);
  GCacheHost* host = GCacheHost::Get();
  const refptr<GCTranslation> translations = host ? host->GetTranslations() : nullptr;
  if (copy.GetRoot() && translations) copy.GetRoot()->Translate(base_->GetGuid(), language_.c_str(), *translations);
}

void XMLUserModel::SetDirty(bool propagate, bool /*shared*/) {
  GTraceScope trace(ThreadTracer(), "XMLUserModel::SetDirty", "name='%s'", TraceText(GetName()));
  SetDirtyFlag();
  SetExpiredWith(
      propagate,
      [](GCacheObj* user) {
        if (std::strcmp(user->ClassName(), kZulNodeClass) == 0) {
          user->SetDirty(true, false);
        } else {
          user->SetExpired(true);
        }
      },
      kXmlmodelUserSource, __LINE__);
}
