// zul: the parse of its XML body into the node list, its check and its
// generation.
#include "common/page/zuitags.h"

#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"
#include "common/page/pagerequest.h"
#include "common/page/pagetree.h"
#include "common/page/scope.h"

GPagePart* Zul::Clone(GPagePart* parent, GPageTree* tree) const { return new Zul(*this, parent, tree); }

void Zul::Parse() {
  // The body begins on the line the reader has reached: the tag's own, or
  // the next one when the line feed after the tag was dropped.
  const GPageTree* tree = GetTree();
  const int32_t body_line = tree ? tree->GetLineCounter() : GetBeginLine();
  ReadRawBody("</zul>");
  refptr<ZenItem> nodes = ZenItem::List();
  const refptr<XMLInternalTree> xml = new XMLInternalTree(tree ? tree->GetPageName() : GStr(), body_line);
  xml->Load(GetText().c_str());
  xml->ExpandInstances(0);
  if (XMLNode* root = xml->GetRoot()) {
    for (int i = 0; i < root->ChildCount(); ++i) {
      XMLNode* child = root->GetChild(i);
      if (!child->GetName().IsEmpty()) nodes->ListAdd(*child->ToHash(), GStr(), true);
    }
  }
  nodes_ = nodes;
}

void Zul::Validate() {
  if (GetAttributeText(kTarget).IsEmpty()) ThrowError("required attribute 'target' is missing");
}

void Zul::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "Zul::GenerateOutput");
  const GStr target = Interpolate(request, GetAttributeText(kTarget), 0, false);
  trace.Printf("target='%.128s'", target.c_str());
  request.Scopes().SetVariable(target, nodes_.get());
}
