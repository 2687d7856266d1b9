// The component definitions: lookup and building of entries by id and
// language, their refresh, the flush that drops them and the display.
#include "common/page/c_components.h"

#include <mutex>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlnode.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/procclass.h"

namespace {

// The element names of the kinds, by kind number.
constexpr const char* kKindNames[] = {"unknown", "template", "include", "procedure", "method"};

ComponentNode::Kind KindOf(const GStr& element_name) {
  for (int32_t kind = ComponentNode::kTemplate; kind <= ComponentNode::kMethod; ++kind) {
    if (element_name == kKindNames[kind]) return static_cast<ComponentNode::Kind>(kind);
  }
  return ComponentNode::kUnknown;
}

// A coded C error in an engine exception, its parameters set by fill.
template <class Fill>
[[noreturn]] void ThrowComponentError(int number, Fill fill) {
  refptr<GErrMsg> message = new GErrMsg('C', number);
  fill(*message);
  throw new GFatalExc(message.get(), true);
}

}  // namespace

ComponentNode::ComponentNode(Kind kind, const GStr& language) : kind_(kind), language_(language) {}

const char* ComponentNode::KindName(int32_t kind) {
  if (kind < kUnknown || kind > kMethod) return kKindNames[kUnknown];
  return kKindNames[kind];
}

void ComponentNode::Refresh() {
  GTraceScope trace(ThreadTracer(), "ComponentNode::Refresh");
  if (source_) {
    source_->Refresh();
    const refptr<GPageTree> tree = GPageTree::Clone(*source_, language_.c_str());
    if (tree != tree_) {
      procedure_ = nullptr;
      tree_ = tree;
    }
  }
  if (kind_ == kProcedure && !procedure_) {
    const refptr<GProcClass> table = tree_ ? tree_->FindImportedClass(GStr()) : nullptr;
    refptr<GProcedure> found = table ? table->FindProcedure(proc_name_) : nullptr;
    const GStr source_name = source_ ? source_->GetName() : GStr();
    if (!found) {
      ThrowComponentError(14, [&](GErrMsg& message) {
        message.SetParam("proc", proc_name_);
        message.SetParam("source", source_name);
      });
    }
    if (!found->GetArgs().empty()) {
      ThrowComponentError(15, [&](GErrMsg& message) {
        message.SetParam("proc", proc_name_);
        message.SetParam("source", source_name);
        message.SetParamInt("line", found->GetLine());
      });
    }
    procedure_ = found;
  }
  const GCacheHost* host = GCacheHost::Get();
  next_check_ = host && !host->GetDataFile().IsEmpty() ? kNeverCheck : EngineNow() + kCheckSeconds;
}

GCComponents::GCComponents(const char* name, const char* file) : XMLModel(name, file) {}

GCComponents::~GCComponents() { entries_.Clear(); }

refptr<GCacheObj> GCComponents::CreateFromStream(std::istream& in) {
  refptr<GCComponents> registry = new GCComponents(nullptr, nullptr);
  registry->Read(in);
  return registry.get();
}

refptr<ComponentNode> GCComponents::FindComponent(const GStr& id, const char* language) {
  GTraceScope trace(ThreadTracer(), "GCComponents::FindComponent", "id='%s'", id.c_str());
  GStr lang = language ? GStr(language) : GStr();
  if (lang.IsEmpty()) {
    GThreadState* state = GThreadState::Current(false);
    lang = GPageModel::LanguageOf(state ? state->GetRequestLink() : nullptr);
  }
  const GStr key = GStr::Printf("%s@%s", lang.c_str(), id.c_str());
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (const refptr<ComponentNode>* held = entries_.Find(key.view())) {
    const refptr<ComponentNode> entry = *held;
    if (entry && EngineNow() >= entry->GetNextCheck()) entry->Refresh();
    return entry;
  }
  trace.Printf("Entry not cached - doing lookup");
  refptr<ComponentNode> entry;
  const refptr<XMLTree> tree = GetTree();
  if (const XMLNode* element = tree ? tree->FindNode(id.c_str()) : nullptr) {
    entry = BuildEntry(*element, id, lang);
  }
  entries_.Set(key, entry);
  return entry;
}

GStr GCComponents::RequiredAttr(const XMLNode& element, const GStr& id, const char* name) const {
  if (const refptr<ZenItem> value = element.GetAttr(name)) return value->GetCStr();
  ThrowComponentError(13, [&](GErrMsg& message) {
    message.SetParam("file", GetName());
    message.SetParamInt("line", element.GetLine());
    message.SetParam("node", id);
    message.SetParam("attr", name);
  });
}

refptr<ComponentNode> GCComponents::BuildEntry(const XMLNode& element, const GStr& id, const GStr& language) {
  refptr<ComponentNode> entry = new ComponentNode(KindOf(element.GetName()), language);
  switch (entry->kind_) {
    case ComponentNode::kTemplate:
    case ComponentNode::kInclude:
      entry->source_ = GPageModel::Find(RequiredAttr(element, id, "src"), nullptr);
      break;
    case ComponentNode::kProcedure: {
      refptr<ZenItem> file = element.GetAttr("src");
      if (!file) file = element.GetAttr("file");
      const GStr path = file ? file->GetCStr() : RequiredAttr(element, id, "src");
      entry->proc_name_ = RequiredAttr(element, id, "name");
      const refptr<GProcClass> table = GetFileProcClass(path, nullptr, language.c_str());
      if (table) entry->source_ = table->GetOwner();
      break;
    }
    case ComponentNode::kMethod: {
      if (const refptr<ZenItem> src = element.GetAttr("src")) entry->source_ = GPageModel::Find(src->GetCStr(), nullptr);
      entry->auth_ = "true";
      if (const refptr<ZenItem> auth = element.GetAttr("auth")) {
        const GStr text = auth->GetCStr();
        if (!text.EqualsNoCase("true") && !text.EqualsNoCase("false")) {
          ThrowComponentError(20, [&](GErrMsg& message) {
            message.SetParam("file", GetName());
            message.SetParamInt("line", element.GetLine());
            message.SetParam("node", id);
            message.SetParam("attr", "auth");
            message.SetParam("value", text);
          });
        }
        entry->auth_ = text;
      }
      break;
    }
    case ComponentNode::kUnknown:
      break;
  }
  if (entry->source_) entry->source_->ThrowStoredException();
  entry->Refresh();
  return entry;
}

void GCComponents::Flush() {
  GTraceScope trace(ThreadTracer(), "GCComponents::Flush");
  const std::lock_guard<std::recursive_mutex> hold(BuildLock());
  XMLModel::Flush();
  entries_.Clear();
}

void GCComponents::Display(GRequestLink* out, int depth) {
  XMLModel::Display(out, depth);
  if (depth > 0) return;
  GStr text = "\nGCComponents data:\n";
  {
    const std::lock_guard<std::recursive_mutex> hold(BuildLock());
    text.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(entries_.Count()),
                      static_cast<int>(entries_.BucketCount()));
    text += "    Type      ID                   File\n";
    entries_.ForEach([&text](const GStr& key, const refptr<ComponentNode>& entry) {
      const GStr shown_key = HtmlEscapeText(key);
      if (!entry) {
        text.AppendFormat("    %-9s %s\n", "(null)", shown_key.c_str());
        return;
      }
      const GStr file = entry->GetSource() ? HtmlEscapeText(entry->GetSource()->GetName()) : GStr("-");
      text.AppendFormat("    %-9s %-20s %s\n", ComponentNode::KindName(entry->GetKind()), shown_key.c_str(),
                        file.c_str());
    });
  }
  text += "--END--\n";
  out->WriteText(text);
}
