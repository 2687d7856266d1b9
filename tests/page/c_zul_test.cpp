// UI node definitions over real .zul files: the split of a node's path, the
// template (own, relative, from a component, missing), a missing node, a
// node denied to the identity, a missing registry, the display, and changes
// of the file and of the component definitions reaching the node.
#include "common/page/c_zul.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/zendata.h"
#include "common/cache/xmlmodel.h"
#include "common/cache/xmlnode.h"
#include "tests/page/component_fixture.h"

namespace {

using testing_support::DisplayOf;

constexpr char kMenu[] =
    "<ui>\n"
    "  <panel id='main' label='Main' template='detail.zml'>\n"
    "    <item id='item' label='Item' template='/abs.zml'/>\n"
    "    <box id='boxed' label='Boxed'/>\n"
    "    <thing id='plain'/>\n"
    "    <item id='secret' template='/abs.zml'/>\n"
    "  </panel>\n"
    "</ui>\n";

class ZulNodeTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    runner_.WriteFile("/box.zml", "box", kFileTime);
    runner_.WriteFile("/app/menu.zul", kMenu, kFileTime);
    registry_ = MakeRegistry("<components><template id='box' src='/box.zml'/></components>");
  }

  // The node of path, found for no identity and language.
  static refptr<GCZulNode> Node(const char* path) {
    refptr<GCZulNode> node = GCZulNode::Find(path, nullptr, nullptr);
    EXPECT_TRUE(node) << path;
    return node;
  }

  // The stored error of node with the parameters of the UI node errors.
  static std::string Stored(const GCZulNode& node) {
    return Raised([&] { node.ThrowStoredException(); }, {"instance", "module", "file", "line", "nodetype", "url"});
  }

  refptr<GCComponents> registry_;
};

TEST_F(ZulNodeTest, ThePathGivesTheModuleAndTheInstancePath) {
  struct Case {
    const char* path;
    const char* module;
    const char* instance;
  } cases[] = {
      {"/app/menu.zul/main/item?x=1", "/app/menu.zul", "/main/item"},
      {"/app/MENU.ZUL/main", "/app/MENU.ZUL", "/main"},
      {"/app/menu.zul/", "/app/menu.zul", "/"},
  };
  for (const Case& c : cases) {
    const refptr<GCZulNode> node = Node(c.path);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetModule(), c.module) << c.path;
    EXPECT_EQ(node->GetInstancePath(), c.instance) << c.path;
  }
  // The query is no part of the key: both paths name one object.
  EXPECT_EQ(Node("/app/menu.zul/main/item?x=1"), Node("/app/menu.zul/main/item"));
  EXPECT_EQ(Stored(*Node("/app/menu.zul/main/item?x=1")), "none");
  // A name without ".zul/" and a physical file passed in are refused.
  EXPECT_NE(Raised([] { delete GCZulNode::Create("/app/menu.zml/x", nullptr); }, {}), "none");
  EXPECT_NE(Raised([] { delete GCZulNode::Create("/app/menu.zul/x", "/tmp/x"); }, {}), "none");
}

TEST_F(ZulNodeTest, TemplatesAreTheNodesOwnOrTheirTypesDefault) {
  struct Case {
    const char* path;
    const char* outcome;  // the template, or the stored error
    const char* label;
  } cases[] = {
      {"/app/menu.zul/main", "/app/detail.zml", "Main"},
      {"/app/menu.zul/main/item", "/abs.zml", "Item"},
      {"/app/menu.zul/main/boxed", "/box.zml", "Boxed"},
      {"/app/menu.zul/main/plain",
       "H003 instance=- module=- file=/app/menu.zul line=5 nodetype=thing url=-", ""},
      {"/app/menu.zul/main/absent",
       "H002 instance=/main/absent module=/app/menu.zul file=- line=- nodetype=- url=-", ""},
  };
  for (const Case& c : cases) {
    const refptr<GCZulNode> node = Node(c.path);
    ASSERT_TRUE(node);
    const std::string error = Stored(*node);
    EXPECT_EQ(error == "none" ? std::string(node->GetTemplate().c_str()) : error, c.outcome) << c.path;
    EXPECT_EQ(node->GetLabel(), c.label) << c.path;
  }
  const refptr<GCZulNode> item = Node("/app/menu.zul/main/item");
  EXPECT_EQ(item->GetLine(), 3);
  const refptr<ZenItem> instance = item->GetNodeRef();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->GetNamedItem("_type")->GetCStr(), "item");
  EXPECT_EQ(instance->GetNamedItem("label")->GetCStr(), "Item");
  // The registry records the node that took its default template.
  EXPECT_EQ(registry_->CountUsers(), 1u);
}

// Without a component registry a node without template has no default: the
// missing template is reported, not an internal failure.
TEST_F(ZulNodeTest, WithoutRegistryANodeWithoutTemplateHasNone) {
  runner_.Engine().SetComponents(nullptr);
  EXPECT_EQ(Stored(*Node("/app/menu.zul/main/boxed")),
            "H003 instance=- module=- file=/app/menu.zul line=4 nodetype=box url=-");
}

// A node denied to the identity is forbidden for the URL of the node.
TEST_F(ZulNodeTest, ADeniedNodeIsForbidden) {
  const refptr<XMLModel> model = XMLUserModel::Find("/app/menu.zul", nullptr, nullptr);
  XMLNode* secret = model->GetTree()->FindNode("main/secret");
  ASSERT_NE(secret, nullptr);
  secret->SetAccess('D');
  secret->Rehash();
  EXPECT_EQ(Stored(*Node("/app/menu.zul/main/secret")),
            "H016 instance=- module=- file=- line=- nodetype=- url=/app/menu.zul/main/secret");
}

TEST_F(ZulNodeTest, TheDisplayShowsTheNodeOrThatNoneWasFound) {
  const std::string found = DisplayOf(*Node("/app/menu.zul/main/item"));
  EXPECT_NE(found.find("\nGCZulNode data:\n  Label   : Item\n  Template: /abs.zml\n  Instance : "), std::string::npos)
      << found;
  const std::string missing = DisplayOf(*Node("/app/menu.zul/main/absent"));
  EXPECT_NE(missing.find("\nGCZulNode data:\n  Not found!\n--END--\n"), std::string::npos) << missing;
}

// A changed .zul file and changed component definitions rebuild the node;
// a rebuild starts from an empty label.
TEST_F(ZulNodeTest, ChangesOfTheFileAndOfTheDefinitionsReachTheNode) {
  const refptr<GCZulNode> boxed = Node("/app/menu.zul/main/boxed");
  EXPECT_EQ(boxed->GetTemplate(), "/box.zml");
  runner_.WriteFile("/app/menu.zul", "<ui><panel id='main'><box id='boxed'/></panel></ui>", kFileTime + 1);
  SetClock(kStart + GCacheObj::kPollSeconds + 1);
  EXPECT_EQ(Node("/app/menu.zul/main/boxed"), boxed);
  EXPECT_EQ(boxed->GetLabel(), "");
  EXPECT_EQ(boxed->GetTemplate(), "/box.zml");

  runner_.WriteFile("/other.zml", "other", kFileTime);
  runner_.WriteFile(GCComponents::kName, "<components><template id='box' src='/other.zml'/></components>",
                    kFileTime + 2);
  SetClock(kStart + 2 * (GCacheObj::kPollSeconds + 1));
  registry_->Refresh();
  EXPECT_EQ(Node("/app/menu.zul/main/boxed")->GetTemplate(), "/other.zml");
}

}  // namespace
