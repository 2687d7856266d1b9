// The tags that run other resources of the application in place: zinclude
// serves a page or file named by a path, zgeneratenode generates the
// component of each node of a list of user-interface nodes.
#pragma once

#include "common/page/ztags.h"

// zinclude: the path is resolved against the including page's folder and
// may carry a query ("sub/x.zml?a=1") that the included page sees in its
// input scope. No body.
class ZInclude : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"file src", "", 0}};
  static constexpr auto kIncludeTexts = WithTagTexts(kOwnTexts);
  enum { kFile = std::size(kTexts) };

  explicit ZInclude(GPagePart* parent) : ZTag(parent, kIncludeTexts) {}
  ZInclude(const ZInclude& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  // A file is required.
  void Validate() override;
  // Serves the resource while the request goes on; S030 for a path that
  // leaves the application, the resource's own errors (H015 for a missing
  // one) otherwise.
  void GenerateOutput(GPageRequest& request) override;
};

// zgeneratenode: for each node of the list (skipping those whose "cond"
// is false) the component of the node's type runs with the node in the
// scope "var" (a deep copy as "instance", the base names and, for
// "ctrl_" types, "cols", "rows", "localbasename" and "ctrl_name"). No body.
class ZGenerateNode : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"nodes", "", 0}};
  static constexpr auto kGenerateNodeTexts = WithTagTexts(kOwnTexts);
  enum { kNodes = std::size(kTexts) };

  explicit ZGenerateNode(GPagePart* parent) : ZTag(parent, kGenerateNodeTexts) {}
  ZGenerateNode(const ZGenerateNode& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void Parse() override {}
  // A node list is required.
  void Validate() override;
  // Generates the nodes in order. A type without a component (also when the
  // engine has no component definitions at all) stops the page with "Don't
  // know how to generate a node of type '%s'"; a component of another kind
  // than include or procedure with "Unknown component type ...".
  void GenerateOutput(GPageRequest& request) override;
};
