// XML nodes after parsing: search by id path, rights paths, copies that
// share attribute values, detaching, the child iterator with its filter, the
// self-check with its three failure kinds, and a tree at the nesting limit
// going through every walk.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/base/strutil.h"
#include "common/cache/cacheobj.h"
#include "common/cache/xmliter.h"
#include "tests/cache/xml_fixture.h"

// Reaches into a node to damage it the way stray writes would.
class XMLNodeTestPeer {
 public:
  // Writes the line straight into the header and leaves header_check_ and the backup alone, so the
  // stored hash no longer fits the header.
  static void SetLineOnly(XMLNode& node, int32_t line) { node.header_.line = line; }
  // Renews the header hash, but not the backup.
  static void RenewHeaderHash(XMLNode& node) { node.header_check_ = HashBytes(&node.header_, sizeof node.header_); }
};

namespace {

class XmlNodeTest : public XmlTest {
 protected:
  // A short label of a search result: the node's name and id, or "null".
  static std::string Label(const XMLNode* node) {
    if (!node) return "null";
    const refptr<ZenItem> id = node->GetAttr("id");
    // An id that is present but empty still adds the '#', so "q#" tells a node with id='' from
    // "n", a node without one. The document node has neither name nor id and gives an empty text.
    return std::string(node->GetName().view()) + (id ? "#" + std::string(id->GetCStr().view()) : "");
  }
};

TEST_F(XmlNodeTest, FindByPathFollowsIdsAndParents) {
  ASSERT_EQ(Parse("<r id='r'><x id='x'><z id='z'/></x><n/><y id='y'/><x id='x' k='2'/><q id=''/></r>"),
            "[r{id=r}[x{id=x}[z{id=z}],n,y{id=y},x{id=x,k=2},q{id=}]]");
  XMLNode& r = *Root().GetChild(0);
  // Searches start at r. "x/../y" goes down to x, back up to r and down to y, while "../.." steps
  // past the document node and gives null. An empty step at the end is ignored ("x/"), but "//"
  // looks for an empty id and finds q, and "x//z" finds no such id under x. Ids are matched by
  // case, so "X" is null.
  const struct {
    const char* path;
    const char* found;
  } cases[] = {
      {nullptr, "r#r"}, {"", "r#r"},        {"/", "r#r"},         {"x", "x#x"},        {"/x", "x#x"},
      {"x/", "x#x"},    {"x/z", "z#z"},     {"x/../y", "y#y"},    {"..", ""},          {"../r/y", "y#y"},
      {"../..", "null"}, {"missing", "null"}, {"x/missing", "null"}, {"X", "null"},     {"x//z", "null"},
      {"//", "q#"},      {"y/..", "r#r"},
  };
  for (const auto& c : cases) EXPECT_EQ(Label(r.FindByPath(c.path)), c.found) << (c.path ? c.path : "(null)");
  // Two children have the id x and only the second has a k, so a missing k shows that the first in
  // document order was found.
  EXPECT_EQ(r.FindByPath("x")->GetAttr("k"), nullptr);
}

TEST_F(XmlNodeTest, RightsPathsJoinTheTreeNameAndTheIds) {
  // A tree name that ends in a slash gets no second one. A node without an id has an empty path,
  // and so has a node below it: m has an id, but r and n above it have none. With an empty tree
  // name the paths are empty whatever the ids.
  const struct {
    const char* tree_name;
    const char* text;
    const char* paths;  // of every node in document order, the document node first
  } cases[] = {
      {"/app/m.xml", "<r id='r'><a id='a'><b id='b'/><c/></a><d/></r>",
       "/app/m.xml|/app/m.xml/r|/app/m.xml/r/a|/app/m.xml/r/a/b|||"},
      {"/app/", "<r id='r'><a id='a'/></r>", "/app/|/app/r|/app/r/a|"},
      {"/app/m.xml", "<r><n><m id='m'/></n></r>", "/app/m.xml||||"},
      {"", "<r id='r'><a id='a'/></r>", "|||"},
  };
  for (const auto& c : cases) {
    // The node tree of a round is local to the loop body, so it is gone before the next round
    // replaces tree_.
    tree_ = new TestTree("test.xml", c.tree_name);
    auto root = std::make_unique<XMLNode>(tree_.get());
    root->LoadText(c.text);
    root->Rehash();
    std::string paths;
    std::vector<XMLNode*> pending{root.get()};
    while (!pending.empty()) {
      XMLNode* node = pending.back();
      pending.pop_back();
      paths += std::string(node->GetPath().view()) + "|";
      // Children are pushed last to first, so that the first child is on top and popped next. This
      // gives document order without recursion.
      for (int i = node->ChildCount(); i-- > 0;) pending.push_back(node->GetChild(i));
    }
    EXPECT_EQ(paths, c.paths) << c.text;
    // Caching a path keeps the self-check intact.
    root->CheckSanityTree();
    root->CheckSanity(nullptr);
  }
}

TEST_F(XmlNodeTest, ACopySharesValuesButNotEntries) {
  ASSERT_EQ(Parse("<r id='r' a='1'><b x='2'>t<c/></b></r>"), "[r{id=r,a=1}[b{x=2}\"t\"[c]]]");
  XMLNode& source = *Root().GetChild(0);
  // Both marks are set on the source only to show that Clone leaves them behind: the copy is
  // checked for a cleared mark and a blank access letter.
  source.SetExpanded(true);
  source.SetAccess('D');
  refptr<TestTree> other = new TestTree("other.xml", "o");
  std::unique_ptr<XMLNode> copy = XMLNode::Clone(source, nullptr, other.get());
  copy->Rehash();
  EXPECT_EQ(NodeText(*copy), NodeText(source));
  EXPECT_EQ(copy->GetLine(), source.GetLine());
  EXPECT_FALSE(copy->IsExpanded());
  EXPECT_EQ(copy->GetAccess(), ' ');
  EXPECT_EQ(copy->GetParent(), nullptr);
  EXPECT_EQ(copy->GetTree(), other.get());
  EXPECT_EQ(copy->GetChild(0)->GetParent(), copy.get());
  EXPECT_EQ(copy->GetChild(0)->GetChild(0)->GetTree(), other.get());
  // Compares the pointers, not the texts: source and copy must hold the very same item.
  EXPECT_EQ(copy->GetAttr("a").get(), source.GetAttr("a").get());
  EXPECT_EQ(copy->GetChild(0)->GetAttr("x").get(), source.GetChild(0)->GetAttr("x").get());

  // The name is found in spite of its case. The copy's entry gets a new item instead of a change
  // to the shared one, which is why the source still reads "1".
  copy->SetAttrText("A", "changed");
  EXPECT_EQ(std::string(copy->GetAttr("a")->GetCStr().view()), "changed");
  EXPECT_EQ(std::string(source.GetAttr("a")->GetCStr().view()), "1");
  EXPECT_EQ(copy->GetAttrs().At(1)->GetName(), "a");  // kept its place
}

TEST_F(XmlNodeTest, DetachTakesTheNodeOutAndRenewsBothChecks) {
  ASSERT_EQ(Parse("<r><a/><b/><a/></r>"), "[r[a,b,a]]");
  // The hashes are taken before the node is removed and not renewed by the test afterwards, so the
  // two checks below pass only if Detach renews those of the old parent and of the node itself.
  Root().Rehash();
  XMLNode& r = *Root().GetChild(0);
  XMLNode* first_a = r.GetChild(0);
  std::unique_ptr<XMLNode> taken = first_a->Detach();
  ASSERT_EQ(taken.get(), first_a);
  EXPECT_EQ(taken->GetParent(), nullptr);
  EXPECT_EQ(NodeText(r), "r[b,a]");
  taken->CheckSanity(nullptr);
  Root().CheckSanityTree();
  // A node without a parent has nothing to be taken from, so Detach gives null and taken goes on
  // owning the node.
  EXPECT_EQ(taken->Detach(), nullptr);
}

TEST_F(XmlNodeTest, TheIteratorVisitsChildrenOptionallyOfOneName) {
  ASSERT_EQ(Parse("<r><a id='1'/><b/><A id='2'/><c/></r><e/>"), "[r[a{id=1},b,a{id=2},c],e]");
  const auto walk = [](XMLNodeIter& it) {
    std::string names;
    for (; it.HasNode(); it.Next()) names += std::string(it->GetName().view()) + ";";
    return names;
  };
  XMLNodeIter it(Root().GetChild(0));
  EXPECT_EQ(walk(it), "a;b;a;c;");
  // The walk before left the iterator at its end, so this also shows that Filter starts again from
  // the first child.
  it.Filter("a");
  EXPECT_EQ(walk(it), "a;a;");
  // The parser stored <A> as "a" and the filter compares by case, so the upper-case name matches
  // no child.
  it.Filter("A");
  EXPECT_EQ(walk(it), "");
  // Restart drops the filter as well as going back to the first child.
  it.Restart();
  EXPECT_EQ(walk(it), "a;b;a;c;");

  XMLNodeIter none(nullptr);
  EXPECT_FALSE(none.HasNode());
  XMLNodeIter leaf(Root().GetChild(1));
  EXPECT_FALSE(leaf.HasNode());
  // Reading past the end raises W001 instead of giving a null node, so a caller has to ask HasNode
  // first.
  const refptr<GErrMsg> error = CaughtMessage([&] { leaf.Current(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->GetCode().c_str()), "W001");
  EXPECT_NE(std::string(error->GetText().c_str()).find("_node!=NULL"), std::string::npos);
}

TEST_F(XmlNodeTest, TheIteratorHoldsTheOwnerWhileItRuns) {
  refptr<GCacheObj> owner = new GCacheObj("/m.xml", nullptr);
  refptr<XMLTree> tree = new XMLTree(owner.get());
  XMLNode root(tree.get());
  root.LoadText("<a/>");
  // Taken after the tree and the root exist, so that references they may hold are already in the
  // count and only the iterator's own one shows.
  const int before = owner->RefCount();
  {
    XMLNodeIter it(&root);
    EXPECT_EQ(owner->RefCount(), before + 1);
  }
  EXPECT_EQ(owner->RefCount(), before);
}

TEST_F(XmlNodeTest, DamageWithoutRehashRaisesW012AndFailsTheEngine) {
  const struct {
    const char* what;
    std::function<void(XMLNode&)> damage;
    const char* location;  // its start
    bool names_line;       // the location names the stored line
    bool backup_dumped;
  } cases[] = {
      {"header field", [](XMLNode& n) { XMLNodeTestPeer::SetLineOnly(n, 77); }, "in object at address", true,
       true},
      {"attribute", [](XMLNode& n) { n.SetAttrText("x", "2"); }, "in members of object at address", false,
       false},
      {"header and its hash",
       [](XMLNode& n) {
         // The header changes and then gets a hash that fits it, so the header agrees with itself.
         // Only the backup still has the old mark, and its dump gives the change away.
         n.SetExpanded(true);
         XMLNodeTestPeer::RenewHeaderHash(n);
       },
       "in members of object at address", false, true},
  };
  for (const auto& c : cases) {
    // A halted engine keeps its first report: each case fails a fresh one.
    StartEngine();
    ASSERT_EQ(Parse("<r>\n<a x='1'/></r>"), "[r[a{x=1}]]") << c.what;
    Root().Rehash();
    Root().CheckSanityTree();
    XMLNode& a = *Root().GetChild(0)->GetChild(0);
    c.damage(a);
    const refptr<GErrMsg> error = CaughtMessage([&] { Root().CheckSanityTree(); });
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(std::string(error->GetCode().c_str()), "W012") << c.what;
    const std::string location(error->GetParam("location")->GetCStr().view());
    EXPECT_EQ(location.rfind(c.location, 0), 0u) << location;
    EXPECT_NE(location.find("\n\tin child part to tag 'r' in test.xml on line 1"), std::string::npos) << location;
    EXPECT_EQ(location.find("\n\twhich seems to be on line 77") != std::string::npos, c.names_line) << location;
    const std::string backup(error->GetParam("membackup")->GetCStr().view());
    // An attribute lies outside the header, so damage to it leaves header and backup equal, and
    // the report says so instead of dumping the backup.
    EXPECT_EQ(backup == "(identical)", !c.backup_dumped) << c.what;
    EXPECT_FALSE(std::string(error->GetParam("memdump")->GetCStr().view()).empty());
    EXPECT_TRUE(global_->HasFailed());
    EXPECT_NE(std::string(global_->GetFailureText().c_str()).find("Memory corruption detected " + location),
              std::string::npos);
  }
}

TEST_F(XmlNodeTest, ATreeAtTheNestingLimitGoesThroughEveryWalk) {
  std::string text;
  for (int i = 0; i < XMLNode::kMaxDepth; ++i) text += "<a id='i'>";
  for (int i = 0; i < XMLNode::kMaxDepth; ++i) text += "</a>";
  ASSERT_EQ(Parse(text).substr(0, 8), "[a{id=i}");

  std::unique_ptr<XMLNode> copy = XMLNode::Clone(Root(), nullptr, tree_.get());
  copy->Rehash();
  copy->CheckSanityTree();
  std::ostringstream out;
  copy->Write(out);
  std::istringstream in(out.str());
  XMLNode back(tree_.get());
  // No Rehash comes between Read and the check that follows, so Read itself has to leave valid
  // hashes behind.
  back.Read(in);
  back.CheckSanityTree();
  EXPECT_EQ(NodeText(back), NodeText(Root()));

  // The search starts at the document node, so the first "i" is the outermost element and
  // kMaxDepth steps end at the innermost. At a depth of 3 the path would be "i/i/i".
  std::string path = "i";
  for (int i = 1; i < XMLNode::kMaxDepth; ++i) path += "/i";
  const XMLNode* deepest = back.FindByPath(path.c_str());
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->ChildCount(), 0);
}

}  // namespace
