// zinclude and zgeneratenode: the path of an include with its query, and
// the generation of user-interface nodes by their components.
#include "common/page/zinclude.h"

#include <cmath>
#include <cstdlib>

#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/page/c_components.h"
#include "common/page/pagehost.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "common/page/procclass.h"
#include "common/page/scope.h"

namespace {

// The source name that failed checks of this file report.
constexpr const char kZincludeSource[] = "zinclude";

// The scope that holds the node being generated.
constexpr char kVarScope[] = "var";

// The type prefix of the nodes that are form controls.
constexpr char kControlPrefix[] = "ctrl_";

// The text of a node's member, empty when it has none.
GStr MemberText(const ZenItem& node, const char* name) {
  const refptr<ZenItem> member = node.GetNamedItem(name);
  return member ? member->GetCStr() : GStr();
}

// A control's size member as a number: 1 when the node lacks it, 0 when
// it has no value; whole numbers without fraction digits.
refptr<ZenItem> SizeMember(const ZenItem& node, const char* name) {
  const refptr<ZenItem> member = node.GetNamedItem(name);
  const double size = member ? std::strtod(member->GetCStr().c_str(), nullptr) : 1;
  if (size == std::floor(size)) return ZenItem::Number(size, 0);
  return ZenItem::Number(size);
}

// Sets the variables of a control node: its sizes, its local base name
// (the node's own, else the outer one, ending in ".") and its control
// name (the base followed by the node's name, else its id).
void SetControlVariables(GScope& scope, const ZenItem& node, const refptr<ZenItem>& basename) {
  scope.SetVar("cols", SizeMember(node, "cols").get(), true);
  scope.SetVar("rows", SizeMember(node, "rows").get(), true);
  const refptr<ZenItem> own = node.GetNamedItem("basename");
  GStr base = own ? own->GetCStr() : basename ? basename->GetCStr() : GStr();
  if (!base.IsEmpty() && base[base.GetLength() - 1] != '.') base += '.';
  if (own || basename) scope.SetVar("localbasename", ZenItem::String(base).get(), true);
  GStr name = MemberText(node, "name");
  if (name.IsEmpty()) name = MemberText(node, "id");
  if (!name.IsEmpty()) scope.SetVar("ctrl_name", ZenItem::String(base + name).get(), true);
}

// Whether type begins with the control prefix, without regard to case.
bool IsControlType(const GStr& type) {
  const size_t length = sizeof kControlPrefix - 1;
  return type.GetLength() >= length && type.Left(length).EqualsNoCase(kControlPrefix);
}

}  // namespace

GPagePart* ZInclude::Clone(GPagePart* parent, GPageTree* tree) const { return new ZInclude(*this, parent, tree); }

void ZInclude::Validate() {
  if (GetAttributeText(kFile).IsEmpty()) ThrowError("required attribute 'file' missing");
}

void ZInclude::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZInclude::GenerateOutput", "file='%s'", GetAttributeText(kFile).c_str());
  if (!request.CanContinue()) return;
  GStr path = Interpolate(request, GetAttributeText(kFile), 0, false);
  GStr query;
  const long mark = path.Find('?');
  if (mark >= 0) {
    query = path.Mid(static_cast<size_t>(mark) + 1);
    path = path.Left(static_cast<size_t>(mark));
  }
  const FullPath full = MakeFullPath(path, GetTree() ? GetTree()->GetPageName().c_str() : "/");
  const CallFrameGuard frame("from zinclude call at ");
  request.RunIncluded(full.path, query);
}

GPagePart* ZGenerateNode::Clone(GPagePart* parent, GPageTree* tree) const {
  return new ZGenerateNode(*this, parent, tree);
}

void ZGenerateNode::Validate() {
  if (GetAttributeText(kNodes).IsEmpty()) ThrowError("required attribute 'nodes' is missing");
}

void ZGenerateNode::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZGenerateNode::GenerateOutput");
  const refptr<ZenItem> nodes = EvalAttribute(GetAttributeText(kNodes), ZEN_LIST);
  // Outside any generation there is no "var" scope, and no base name.
  refptr<ZenItem> basename;
  if (request.Scopes().FindScope(kVarScope)) {
    basename = request.Scopes().GetVariable("var::basename", -1);
    if (refptr<ZenItem> instance_base = request.Scopes().GetVariable("var::instance.basename", -1)) {
      basename = instance_base;
    }
  }
  GPageHost* host = GPageHost::Get();
  const refptr<GCComponents> components = host ? host->GetComponents() : nullptr;
  if (components) components->ThrowStoredException();
  const ZenList* list = nodes->GetList();
  for (int i = 0; list && i < list->Count(); ++i) {
    const refptr<ZenItem>& node = list->At(i);
    if (!node) ThrowAssertFailure("item!=NULL", kZincludeSource, __LINE__);
    const refptr<ZenItem> type_item = node->GetNamedItem("_type");
    if (!type_item || type_item->Type() != ZEN_STRING) {
      ThrowError(GStr::Printf("The node '%s' doesn't have a _type !", node->GetName().c_str()));
    }
    const GStr type = type_item->GetCStr();
    trace.Printf("nodetype: '%s'", type.c_str());
    if (const refptr<ZenItem> condition = node->GetNamedItem("cond")) {
      if (!EvalBoolAttribute(condition->GetCStr())) {
        trace.Printf("cond false, node skipped");
        continue;
      }
    }
    const refptr<GScope> scope = new GScope(kVarScope, "", false, false);
    const GScopePusher push(&request.Scopes(), scope.get());
    scope->SetVar("instance", node->Copy().get(), true);
    if (basename) scope->SetVar("basename", basename.get(), true);
    if (IsControlType(type)) SetControlVariables(*scope, *node, basename);
    const GStr location = MemberText(*node, "_location");
    const CallFrameGuard frame("from zgeneratenode at ", location.c_str());
    const refptr<ComponentNode> component = components ? components->FindComponent(type, nullptr) : nullptr;
    if (!component) ThrowError(GStr::Printf("Don't know how to generate a node of type '%s'", type.c_str()));
    switch (component->GetKind()) {
      case ComponentNode::kInclude:
        if (request.CanContinue()) request.RunIncludedModel(component->GetSource().get());
        break;
      case ComponentNode::kProcedure: {
        const refptr<GProcedure>& procedure = component->GetProcedure();
        GProfileTimer timer(procedure.get(), &request.Link());
        const refptr<GScope> procedure_scope = new GScope(component->GetProcName(), "", false, false);
        const GScopePusher push_procedure(&request.Scopes(), procedure_scope.get());
        if (request.CanContinue()) procedure->GenerateOutput(request);
        break;
      }
      default:
        ThrowError(GStr::Printf("Unknown component type for the node of type '%.128s'", type.c_str()));
    }
  }
}
