// XML trees read by the parser going through instance expansion with its
// overrides and errors, interfaces that would expand without end, fan-out
// past the limits, access inheritance, translation and the list form.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/cache/c_translation.h"
#include "tests/cache/xml_fixture.h"

namespace {

using namespace std::string_literals;

// Runs small XML documents through the parser and then through instance expansion, access
// inheritance, translation or the list form, and compares the outcome as one string. Expand and
// ListOf turn a raised error into text as well, so a table row can expect a tree or an error in
// the same way. The tests share the fixture's tree_, which each parse replaces, so a node
// reference taken from Root() must not be used after the next parse.
class XmlExpandTest : public XmlTest {
 protected:
  // Parses bytes from a file and expands the document node with identity 0;
  // the tree as NodeText, or the raised error as ExpansionError.
  std::string Expand(const std::string& bytes) {
    const std::string parsed = ParseFile(bytes);
    // Outcome drops the root after a parse error, so a null root tells a failed parse from a tree.
    // Going on would dereference it in Root().
    if (!tree_->GetRoot()) return "parse failed: " + parsed;
    Root().Rehash();
    try {
      // True is expected even where nothing gets replaced, as for the instance without interface;
      // a repeated call on the expanded tree gives false.
      EXPECT_TRUE(Root().ExpandInstances(0, nullptr));
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      // The text is built while hold is still in scope, so the returned string does not depend on
      // the exception's lifetime.
      return ExpansionError(*e->GetMessage());
    }
    // NodeText shows names, attributes, bodies and children but no lines or access letters, so the
    // tree's own check runs too.
    Root().CheckSanityTree();
    return NodeText(Root());
  }

  // The code and the parameters of an expansion or list error.
  static std::string ExpansionError(GErrMsg& message) {
    // The array fixes the order of the output, and a parameter not listed here never shows up in
    // an expected string.
    static const char* const kParams[] = {"arg",  "tagname",  "instance", "interface", "id",
                                          "type1", "type2", "file",     "line",      "errmsg"};
    std::string text = message.GetCode().c_str();
    for (const char* name : kParams) {
      // A missing parameter is skipped, while an empty one is still written: interface='' gives
      // "H014 instance= file=test.xml line=2".
      if (const refptr<ZenItem> value = message.GetParam(name)) {
        text += std::string(" ") + name + "=" + std::string(value->GetCStr().view());
      }
    }
    return text;
  }

  // A list value as text: items as name=value in braces, unnamed ones as
  // their value alone.
  static std::string ListText(const ZenItem& value) {
    // A value without a list ends the recursion. Inside this class the function hides the
    // fixture's ListText, so a change to that one has no effect on these tests.
    if (!value.GetList()) return value.GetCStr().c_str();
    std::string text = "{";
    for (int i = 0; i < value.GetData()->ListCount(); ++i) {
      const refptr<ZenItem> item = value.GetListItem(i);
      if (i) text += ",";
      // A child without id is an unnamed item and appears as {_type=c,...}, while id='' gives the
      // name "#" and appears as #={...}.
      if (item->HasName()) text += std::string(item->GetName().view()) + "=";
      text += ListText(*item);
    }
    return text + "}";
  }

  // The list form of the first element of the document, or the error.
  std::string ListOf(XMLNode& node) {
    // The outer braces of the result come from this list, so a node that adds nothing yields "{}"
    // and a single unnamed one "{{...}}".
    const refptr<ZenItem> list = ZenItem::List();
    try {
      node.ToList(*list);
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      return ExpansionError(*e->GetMessage());
    }
    return ListText(*list);
  }
};

// The leading "[" of each tree is the nameless document node. A copy keeps the interface's
// attribute order: id=menu,label=Menu overlaid with interface=menu,id=m2,extra=1 becomes
// id=m2,label=Menu,interface=menu,extra=1. Overrides find their target by id and must have its tag
// after expansion, which is why the override of the nested instance i is written as b.
TEST_F(XmlExpandTest, InstancesAreReplacedByTheirInterfacesWithTheirDataLaidOver) {
  const struct {
    const char* what;
    const char* xml;
    const char* result;
  } cases[] = {
      {"an instance of a sibling, with an override of one child",
       "<r id='r'>\n<menu id='menu' label='Menu'>\n<item id='item1' label='Open'/>\n<item id='item2' label='Close'/>\n"
       "</menu>\n<instance interface='menu' id='m2' extra='1'>Body\n<item id='item1' label='Start'/>\n</instance>\n"
       "</r>",
       "[r{id=r}[menu{id=menu,label=Menu}[item{id=item1,label=Open},item{id=item2,label=Close}],"
       "menu{id=m2,label=Menu,interface=menu,extra=1}\"Body\n\n\"[item{id=item1,label=Start},item{id=item2,label=Close}]]]"},
      {"a reference up to the sibling of the instance's parent",
       "<r id='r'><x id='x' a='1'><y id='y'/></x><p id='p'><instance interface='../x' id='c'/></p></r>",
       "[r{id=r}[x{id=x,a=1}[y{id=y}],p{id=p}[x{id=c,a=1,interface=../x}[y{id=y}]]]]"},
      {"a nested override path and an interface that holds an instance itself",
       "<r id='r'><b id='b'><c id='c'><d id='d' v='1'/></c></b><a id='a'><instance interface='../b' id='i'/></a>"
       "<instance interface='a' id='j'><b id='i'><c id='c'><d id='d' v='2'/></c></b></instance></r>",
       "[r{id=r}[b{id=b}[c{id=c}[d{id=d,v=1}]],a{id=a}[b{id=i,interface=../b}[c{id=c}[d{id=d,v=1}]]],"
       "a{id=j,interface=a}[b{id=i,interface=../b}[c{id=c}[d{id=d,v=2}]]]]]"},
      {"an instance without interface stays",
       "<r id='r'><instance id='i' x='1'><a/></instance></r>", "[r{id=r}[instance{id=i,x=1}[a]]]"},
      {"an absolute reference", "<r id='r'>\n<x id='x'/>\n<instance interface='/x'/></r>",
       "H026 instance=/x file=test.xml line=3"},
      {"a reference to nothing", "<r id='r'>\n\n<instance interface='nope'/></r>",
       "H013 interface=nope file=test.xml line=3"},
      {"an instance naming itself", "<r id='r'><instance id='self' interface='self'/></r>",
       "H014 instance=self file=test.xml line=1"},
      {"an override without id", "<r id='r'><x id='x'><a id='a'/></x><instance interface='x'>\n\n<a v='1'/></instance></r>",
       "H010 arg=id tagname=a file=test.xml line=3"},
      {"an override of a node that does not exist",
       "<r id='r'><x id='x'><a id='a'/></x><instance interface='x'>\n<a id='b'/></instance></r>",
       "H011 id=b file=test.xml line=2"},
      {"an override of another kind of node",
       "<r id='r'><x id='x'><a id='a'/></x><instance interface='x'>\n\n\n<b id='a'/></instance></r>",
       "H012 type1=a type2=b file=test.xml line=4"},
  };
  // Lines in the errors count from the start of each row's text and belong to the offending
  // element: two line breaks before the override without id give line=3.
  for (const auto& c : cases) EXPECT_EQ(Expand(c.xml), c.result) << c.what;
}

TEST_F(XmlExpandTest, TheCopyTakesTheInstancesLineAndASecondExpansionChangesNothing) {
  ASSERT_EQ(Expand("<r id='r'>\n<x id='x'/>\n\n<instance interface='x' id='y'/></r>"),
            "[r{id=r}[x{id=x},x{id=y,interface=x}]]");
  XMLNode& copy = *Root().GetChild(0)->GetChild(1);
  EXPECT_EQ(copy.GetLine(), 4);
  EXPECT_TRUE(copy.IsExpanded());
  EXPECT_EQ(copy.GetAccess(), ' ') << "identity 0 sets no access letters";
  EXPECT_FALSE(Root().ExpandInstances(0, nullptr));
  EXPECT_EQ(NodeText(Root()), "[r{id=r}[x{id=x},x{id=y,interface=x}]]");
}

TEST_F(XmlExpandTest, InterfacesWhoseExpansionIsUnderWayAreRefused) {
  const struct {
    const char* what;
    const char* xml;
    const char* error;
  } cases[] = {
      {"the instance's parent", "<r id='r'><p id='p'>\n<instance interface=''/></p></r>",
       "H014 instance= file=test.xml line=2"},
      {"the parent by ..", "<r id='r'><p id='p'><q id='q'>\n<instance interface='..'/></q></p></r>",
       "H014 instance=.. file=test.xml line=2"},
      {"the grandparent", "<r id='r'><p id='p'>\n\n<instance interface='../..'/></p></r>",
       "H014 instance=../.. file=test.xml line=3"},
      {"a mutual reference",
       "<r id='r'><x id='x'>\n<instance interface='../y'/></x><y id='y'>\n\n<instance interface='../x'/></y></r>",
       "H014 instance=../x file=test.xml line=4"},
      {"a reference to a node that holds the parent",
       "<r id='r'><a id='a'><b id='b'>\n<instance interface='../../c'/></b></a>"
       "<c id='c'>\n\n\n<instance interface='../a'/></c></r>",
       "H014 instance=../a file=test.xml line=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.xml), c.error) << c.what;
}

TEST_F(XmlExpandTest, ExpansionsThatGrowPastTheLimitsAreRefused) {
  // Each level holds ten instances of the level below: a million nodes.
  std::string xml = "<r id='r'><l0 id='l0'/>";
  // Fully expanded, a level has one node plus ten times the level below: 1, 11, 111, 1111, 11111,
  // 111111. Level 5 alone is thus past the limit of 100000, although the text holds only 60
  // instance elements.
  for (int level = 1; level <= 6; ++level) {
    xml += "<l" + std::to_string(level) + " id='l" + std::to_string(level) + "'>";
    for (int i = 0; i < 10; ++i) xml += "<instance interface='../l" + std::to_string(level - 1) + "'/>";
    xml += "</l" + std::to_string(level) + ">";
  }
  xml += "</r>";
  EXPECT_EQ(Expand(xml), "H008 tagname=instance file=test.xml line=1 errmsg=Instances expand to more than 100000 nodes");

  // An instance near the parser's nesting limit whose copy would reach
  // below it; the same copy one level shallower fits.
  for (const int chain : {995, 994}) {
    // Counting r as level 1, the instance sits at level chain + 2 and the four nested y elements
    // reach chain + 6. A chain of 995 gives 1001, one too deep, and 994 gives exactly 1000.
    std::string xml = "<r id='r'><x id='x'><y><y><y><y/></y></y></y></x>";
    for (int i = 0; i < chain; ++i) xml += "<c id='c'>";
    xml += "<instance interface='";
    // A path starts at the instance's parent, here the innermost c, so one "../" for each c ends
    // at r, where x is found.
    for (int i = 0; i < chain; ++i) xml += "../";
    xml += "x'/>";
    for (int i = 0; i < chain; ++i) xml += "</c>";
    xml += "</r>";
    const std::string outcome = Expand(xml);
    if (chain == 995) {
      EXPECT_EQ(outcome, "H008 tagname=y file=test.xml line=1 errmsg=Instances are nested deeper than 1000 levels");
    } else {
      // Only the nine characters that open a tree are compared, since an error text would begin
      // with its code.
      EXPECT_EQ(outcome.substr(0, 9), "[r{id=r}[") << outcome.substr(0, 200);
    }
  }
}

TEST_F(XmlExpandTest, AccessIsInheritedFromTheParentAndTheRootIsDenied) {
  ASSERT_EQ(Parse("<r id='r'><a id='a'><b id='b'/></a><c id='c'/></r>"), "[r{id=r}[a{id=a}[b{id=b}],c{id=c}]]");
  Root().Rehash();
  XMLNode& r = *Root().GetChild(0);
  r.SetAccess('W');
  r.GetChild(1)->SetAccess('R');
  Root().Rehash();
  // Only r and c have letters of their own; a takes W from r, and b takes it from a in turn.
  Root().InheritAccess();
  Root().CheckSanityTree();
  EXPECT_EQ(Root().GetAccess(), 'D') << "the node without parent";
  EXPECT_EQ(r.GetAccess(), 'W');
  EXPECT_EQ(r.GetChild(0)->GetAccess(), 'W');
  EXPECT_EQ(r.GetChild(0)->GetChild(0)->GetAccess(), 'W');
  EXPECT_EQ(r.GetChild(1)->GetAccess(), 'R') << "a letter of its own stays";
  // The D of the document node keeps the whole tree out of the list, even r with its W.
  EXPECT_EQ(ListOf(Root()), "{}") << "a denied node adds nothing";
}

TEST_F(XmlExpandTest, TranslationReplacesTextsOfNodesWithAUidInNewValues) {
  // The s suffix keeps the embedded zero bytes. The literals are split after "\0" because a
  // following digit would otherwise be read as part of the octal escape.
  std::string record = "translation\0" "7:T\0\0" "2{"s;
  // Node t has two texts, one under the empty attribute name for its body and one for title. Node
  // n has only label, so its body must survive.
  record += "/m.xml/t.en\0/m.xml\0t\0en\0" "2{\0Hello\0title\0Greeting\0}"s;
  record += "/m.xml/n.en\0/m.xml\0n\0en\0" "1{label\0Name\0}"s;
  record += "}";
  std::istringstream in(record);
  in >> std::noskipws;
  refptr<GCacheObj> obj = GCTranslation::CreateFromStream(in);
  // This reference points into the object held by obj, which therefore has to outlive the
  // Translate call.
  GCTranslation& translations = static_cast<GCTranslation&>(*obj);

  ASSERT_EQ(ParseFile("<r uid=''><t uid='t' title='Hi' other='o'>Hallo<n uid='n' label='Nom'>text</n></t>"
                      "<x uid='missing' title='keep'/></r>"),
            "[r{uid=}[t{uid=t,title=Hi,other=o}\"Hallo\"[n{uid=n,label=Nom}\"text\"],x{uid=missing,title=keep}]]");
  Root().Rehash();
  refptr<XMLTree> base = tree_;
  refptr<XMLTree> copy = new TestTree;
  copy->SetRoot(XMLNode::Clone(Root(), nullptr, copy.get()));
  copy->GetRoot()->Rehash();
  // The record has texts for "en" only, so this also checks that "en-us" finds them. The file name
  // is passed in, as the copy's tree has none.
  copy->GetRoot()->Translate("/m.xml", "en-us", translations);
  copy->GetRoot()->CheckSanityTree();
  EXPECT_EQ(NodeText(*copy->GetRoot()),
            "[r{uid=}[t{uid=t,title=Greeting,other=o}\"Hello\"[n{uid=n,label=Name}\"text\"],x{uid=missing,title=keep}]]")
      << "the body only where the empty attribute name has a text";
  EXPECT_EQ(NodeText(Root()),
            "[r{uid=}[t{uid=t,title=Hi,other=o}\"Hallo\"[n{uid=n,label=Nom}\"text\"],x{uid=missing,title=keep}]]")
      << "the values shared with the parsed tree stay as they were";
}

// Items are set in the order _type, attributes, _body, _location, _subs, and a later one replaces
// an earlier one of the same name. So the attribute _type='mine' wins over the tag, but
// _location='here' loses to the computed place. Names come from ids in lower case, with "#" put
// before a number, which makes 7 and #7 the same name.
TEST_F(XmlExpandTest, ListForm) {
  const struct {
    const char* what;
    const char* xml;
    const char* list;
  } cases[] = {
      {"items in order, attributes copied, ids as names",
       "<r id='Main' a='1'>body<c id='7'/><c id=''/><c/><c id='x7'>t</c></r>",
       "{main={_type=r,id=Main,a=1,_body=body,_location=/m.xml:1,_subs={#7={_type=c,id=7,_location=/m.xml:1},"
       "#={_type=c,id=,_location=/m.xml:1},{_type=c,_location=/m.xml:1},x7={_type=c,id=x7,_body=t,_location=/m.xml:1}}}}"},
      {"an attribute named like an item replaces it", "<r _type='mine' _location='here'/>",
       "{{_type=mine,_location=/m.xml:1}}"},
      {"siblings without ids never collide", "<r><c/><c/></r>",
       "{{_type=r,_location=/m.xml:1,_subs={{_type=c,_location=/m.xml:1},{_type=c,_location=/m.xml:1}}}}"},
      {"ids 7 and #7 collide", "<r>\n<c id='7'/>\n<c id='#7'/></r>", "S007 id=#7 file=test.xml line=3"},
      {"ids that differ in case collide", "<r><c id='Main'/>\n<c id='main'/></r>", "S007 id=main file=test.xml line=2"},
  };
  for (const auto& c : cases) {
    // The tree is built by hand because Parse gives it no model name. The two names differ so that
    // a row shows which is used: _location takes the model name, errors the source name.
    tree_ = new TestTree("test.xml", "/m.xml");
    tree_->SetRoot(std::make_unique<XMLNode>(tree_.get()));
    Root().LoadText(c.xml);
    Root().Rehash();
    EXPECT_EQ(ListOf(*Root().GetChild(0)), c.list) << c.what;
  }

  // The duplicate's message names the id, the file and the line.
  tree_ = new TestTree("/srv/app/m.xml", "/m.xml");
  tree_->SetRoot(std::make_unique<XMLNode>(tree_.get()));
  Root().LoadText("<r>\n<c id='7'/>\n<c id='#7'/></r>");
  Root().Rehash();
  const refptr<ZenItem> list = ZenItem::List();
  try {
    // ToList is called directly because ListOf would reduce the error to its code and parameters,
    // and the full message is wanted here.
    Root().GetChild(0)->ToList(*list);
    ADD_FAILURE() << "no S007";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->FullText(), "Error S007: Duplicate IDs are not allowed\n"
                                           "Duplicate ID='#7' found in xml-file '/srv/app/m.xml' line 3.");
  }

  tree_ = new TestTree("test.xml", "");
  tree_->SetRoot(std::make_unique<XMLNode>(tree_.get()));
  Root().LoadText("\n\n\n\n\n\n<r/>");
  Root().Rehash();
  EXPECT_EQ(ListOf(*Root().GetChild(0)), "{{_type=r,_location=:7}}") << "an in-memory tree has no name";
}

}  // namespace
