// UI node definitions: the factory that splits a node's path, the lookup,
// the load from the user's model and the display.
#include "common/page/c_zul.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlmodel.h"
#include "common/cache/xmlnode.h"
#include "common/page/c_components.h"
#include "common/page/pagehost.h"
#include "common/page/pmodel.h"
#include "platform/charclass.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kCZulSource[] = "c_zul";

constexpr const char kExtension[] = ".zul/";
constexpr size_t kExtensionLength = sizeof kExtension - 1;

// The ".zul/" (any case) that ends the module in path, or null.
const char* FindExtension(const char* path) {
  for (const char* at = std::strchr(path, '.'); at; at = std::strchr(at + 1, '.')) {
    if (charclass::StartsWithNoCase(at, kExtension)) return at;
  }
  return nullptr;
}

// The text of node's attribute name, or empty.
GStr AttrText(const XMLNode& node, const char* name) {
  const refptr<ZenItem> value = node.GetAttr(name);
  return value ? value->GetCStr() : GStr();
}

// An HTTP error in an engine exception, its parameters set by fill.
template <class Fill>
[[noreturn]] void ThrowHttpError(int number, Fill fill) {
  refptr<GErrMsg> message = new GErrMsg('H', number);
  fill(*message);
  throw new GHttpExc(message.get());
}

}  // namespace

GCZulNode::GCZulNode(const char* name, const char* file) : GCacheObj(name, file) {
  GTraceScope trace(ThreadTracer(), "GCZulNode::GCZulNode", "name='%.255s'", name ? name : "(null)");
  UserKey key = ParseUserKey(name);
  identity_ = std::move(key.identity);
  language_ = key.language;
}

GCacheObj* GCZulNode::Create(const char* name, const char* file) {
  if (file) ThrowAssertFailure("file==NULL", kCZulSource, __LINE__);
  const char* path = name ? std::strchr(name, '/') : nullptr;
  const char* ext = path ? FindExtension(path) : nullptr;
  if (!ext) ThrowAssertFailure("ext!=NULL", kCZulSource, __LINE__);
  std::string module_path(path, static_cast<size_t>(ext - path) + kExtensionLength - 1);
  std::replace(module_path.begin(), module_path.end(), '\\', '/');
  const GStr module(module_path.data(), module_path.size());
  const GCacheHost* host = GCacheHost::Get();
  const GStr physical = host && !host->GetSourceDir().IsEmpty() ? host->GetSourceDir() + module : GStr();
  GCZulNode* node = new GCZulNode(name, physical.IsEmpty() ? nullptr : physical.c_str());
  node->module_ = module;
  node->instance_path_ = GStr(ext + kExtensionLength - 1);
  return node;
}

refptr<GCZulNode> GCZulNode::Find(const GStr& path, IdentityNode* identity, const char* language) {
  GTraceScope trace(ThreadTracer(), "GCZulNode::Find", "path='%s'", path.c_str());
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  if (!cache) return nullptr;
  const char* query = std::strchr(path.c_str(), '?');
  const GStr plain = query ? path.Left(static_cast<size_t>(query - path.c_str())) : path;
  const GStr key = MakeUserKey(plain, identity, language);
  const refptr<GCacheObj> obj = cache->GetObj(key.c_str(), nullptr, Create, false);
  if (!obj) return nullptr;
  refptr<GCZulNode> node = dynamic_cast<GCZulNode*>(obj.get());
  if (!node) ThrowAssertFailure("zulnode!=NULL", kCZulSource, __LINE__);
  return node;
}

GStr GCZulNode::DefaultTemplate(const GStr& node_type) {
  const GPageHost* host = GPageHost::Get();
  const refptr<GCComponents> registry = host ? host->GetComponents() : nullptr;
  if (!registry) return GStr();
  if (registry->HasException()) {
    registry->Refresh();
    registry->ThrowStoredException();
  }
  const refptr<ComponentNode> entry = registry->FindComponent(node_type, language_.c_str());
  if (!entry || entry->GetKind() != ComponentNode::kTemplate || !entry->GetSource()) return GStr();
  registry->AddUsedBy(this);
  return entry->GetSource()->GetName();
}

void GCZulNode::Load() {
  GTraceScope trace(ThreadTracer(), "GCZulNode::Load");
  const refptr<XMLModel> model = XMLUserModel::Find(module_.c_str(), identity_.get(), language_.c_str());
  if (!model) ThrowAssertFailure("tree!=NULL", kCZulSource, __LINE__);
  model->ThrowStoredException();
  const refptr<XMLTree> tree = model->GetTree();
  if (tree && tree->GetRoot()) tree->GetRoot()->CheckSanityTree();
  XMLNode* node = tree ? tree->FindNode(instance_path_.c_str()) : nullptr;
  if (!node) {
    ThrowHttpError(2, [this](GErrMsg& message) {
      message.SetParam("instance", instance_path_);
      message.SetParam("module", module_);
    });
  }
  line_ = node->GetLine();
  GStr page = AttrText(*node, "template");
  if (page.IsEmpty()) page = DefaultTemplate(node->GetName());
  if (page.IsEmpty()) {
    ThrowHttpError(3, [node](GErrMsg& message) {
      const GCacheObj* owner = node->GetOwner();
      message.SetParam("file", owner ? owner->GetName() : GStr());
      message.SetParamInt("line", node->GetLine());
      message.SetParam("nodetype", node->GetName());
    });
  }
  if (page[0] != '/') page = MakeFullPath(page, module_.c_str()).path;
  model->AddUsedBy(this);
  const refptr<ZenItem> list = ZenItem::List();
  node->ToList(*list);
  const refptr<ZenItem> instance = list->GetListItem(0);
  if (!instance) {
    // A node denied to the identity has no list form.
    ThrowHttpError(16, [this](GErrMsg& message) { message.SetParam("url", module_ + instance_path_); });
  }
  const std::lock_guard<std::mutex> hold(fields_lock_);
  template_ = page;
  label_ = AttrText(*node, "label");
  instance_ = instance;
}

void GCZulNode::Flush() {
  GTraceScope trace(ThreadTracer(), "GCZulNode::Flush");
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (IsDirty()) {
    SetException(nullptr);
    {
      // A rebuild starts from nothing: what an earlier load found does not
      // outlive a failed or changed one.
      const std::lock_guard<std::mutex> fields(fields_lock_);
      label_ = GStr();
      template_ = GStr();
      instance_ = nullptr;
    }
    try {
      Load();
    } catch (GFatalExc* failure) {
      SetException(failure);
    }
  }
  GCacheObj::Flush();
}

void GCZulNode::Display(GRequestLink* out, int depth) {
  GCacheObj::Display(out, depth);
  if (depth > 0) return;
  GStr text = "\nGCZulNode data:\n";
  {
    const std::lock_guard<std::mutex> hold(fields_lock_);
    if (!instance_) {
      text += "  Not found!\n";
    } else {
      text.AppendFormat("  Label   : %s\n", HtmlEscapeText(label_).c_str());
      text.AppendFormat("  Template: %s\n", HtmlEscapeText(template_).c_str());
      text += "  Instance : " + HtmlEscapeText(instance_->GetCStr()) + "\n";
    }
  }
  text += "--END--\n";
  out->WriteText(text);
}

refptr<ZenItem> GCZulNode::GetNodeRef() const {
  const std::lock_guard<std::mutex> hold(fields_lock_);
  return instance_;
}

GStr GCZulNode::GetTemplate() const {
  const std::lock_guard<std::mutex> hold(fields_lock_);
  return template_;
}

GStr GCZulNode::GetLabel() const {
  const std::lock_guard<std::mutex> hold(fields_lock_);
  return label_;
}
