// The user-interface tags: zul declares a tree of UI nodes in XML inside a
// page and stores it, as a list of node hashes, in a variable.
#pragma once

#include "common/base/refptr.h"
#include "common/page/ztags.h"

class ZenItem;

// zul: its body, up to "</zul>", is parsed as XML once, when the page is
// parsed; the list of its top-level nodes is shared by every copy of the
// tag and handed to every request that generates it (the list's counts and
// copy-on-write are atomic, so requests on any thread may hold it).
class Zul : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"target", "", 0}};
  static constexpr auto kZulTexts = WithTagTexts(kOwnTexts);
  enum { kTarget = std::size(kTexts) };

  explicit Zul(GPagePart* parent) : ZTag(parent, kZulTexts) {}
  // Copies the target and shares the node list.
  Zul(const Zul& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree), nodes_(source.nodes_) {}

  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // Reads the body and makes the node list: the body's XML (lines counted
  // from the tag's line) with its instances expanded for no identity, each
  // top-level element as a hash. An XML error stops the page's parse.
  void Parse() override;
  // An empty target is a tag error.
  void Validate() override;
  // Stores the node list in the variable the interpolated target names.
  void GenerateOutput(GPageRequest& request) override;

  const refptr<ZenItem>& GetNodes() const { return nodes_; }

 private:
  refptr<ZenItem> nodes_;
};
