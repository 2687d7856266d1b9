// The cache-stream records of XML nodes and attribute lists: a parsed file
// read back field by field, every malformed record with its C005 detail, and
// nesting and counts that must neither exhaust the stack nor allocate ahead.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/cache/varnodelist.h"
#include "tests/cache/xml_fixture.h"

namespace {

// Every field a record carries, and the access letter, of a node and its
// subtree: name:line:expanded:access{attributes}"body"[children].
void AppendRecordFields(const XMLNode& node, std::string& text) {
  text.append(node.GetName().view()).append(":" + std::to_string(node.GetLine()) + ":");
  text.append(node.IsExpanded() ? "T:" : "F:") += node.GetAccess();
  for (int i = 0; i < node.GetAttrs().Count(); ++i) {
    const GVarNode* entry = node.GetAttrs().At(i);
    // The type's name goes in next to the text, so a number 3 and a string "3" do not pass for
    // equal.
    text.append("{").append(entry->GetName().view()).append("=").append(entry->GetItem()->TypeName());
    text.append(":").append(entry->GetItem()->GetCStr().view()).append("}");
  }
  text.append("\"").append(node.GetBody().view()).append("\"[");
  for (int i = 0; i < node.ChildCount(); ++i) {
    AppendRecordFields(*node.GetChild(i), text);
    text += ',';
  }
  text += ']';
}

std::string RecordFields(const XMLNode& node) {
  std::string text;
  AppendRecordFields(node, text);
  return text;
}

class XmlRecordTest : public XmlTest {
 protected:
  // Reads bytes into a fresh document node; the node's fields, or the C005
  // detail that the read raised.
  std::string ReadRecord(const std::string& bytes) {
    std::istringstream in(bytes);
    XMLNode node(tree_.get());
    try {
      node.Read(in);
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      return std::string(e->GetMessage()->GetCode().c_str()) + " " + e->GetMessage()->GetDetails().c_str();
    }
    // Nothing renews the hashes between Read and these checks, so a record must come back with
    // hashes that already fit.
    node.CheckSanityTree();
    node.CheckSanity(nullptr);
    return RecordFields(node);
  }
  // The record of a node with the given middle part.
  static std::string Node(const std::string& name, const std::string& rest) { return name + '\0' + rest; }
};

TEST_F(XmlRecordTest, AParsedFileReadsBackWithEveryField) {
  ASSERT_EQ(ParseFile("<?xml version='1.0'?>\r\n<r id='m' n=\"&#65;\">\r\n  text <a/>\r\n <b k='x y'\r\n"
                      "  j=''>&amp;<![CDATA[\xff]]></b>\r\n</r>\r\n"),
            "[r{id=m,n=A}\"text \n \n\"[a,b{k=x y,j=}\"&\xff\"]]");
  // The record must carry the expanded mark but not the access letter, so one of each is set here
  // to differ from what a fresh node has.
  XMLNode& r = *Root().GetChild(0);
  r.GetChild(0)->SetExpanded(true);
  r.SetAccess('D');
  Root().Rehash();
  std::ostringstream out;
  Root().Write(out);
  std::string expected = RecordFields(Root());
  // The access letter is not in the record, and the node read back has a blank. The expected text
  // is therefore changed from D to a blank before comparing.
  expected.replace(expected.find(":D{"), 3, ": {");
  EXPECT_EQ(ReadRecord(out.str()), expected);
  EXPECT_NE(expected.find("a:3:T: "), std::string::npos) << expected;
}

TEST_F(XmlRecordTest, MalformedRecordsGiveTheirDetail) {
  // ReadRecord builds its node on tree_, and this test calls no Parse that would have made one.
  tree_ = new TestTree;
  const std::string leaf = Node("a", "2B0{}A" + Node("b", "T0<>"));
  // A mark other than T is read as not expanded, so "x0<>" is no error. In the row with 2147483647
  // children only two follow, and the read fails at the third for want of a 'B'. The count is thus
  // not used to reserve room for children up front.
  const struct {
    std::string bytes;
    const char* outcome;
  } cases[] = {
      {Node("", "1B0{}A" + Node("", "F1<") + leaf + ">"), ":1:F: \"\"[a:2:T: \"b\"[],]"},
      {Node("", "1B0{}A" + Node("", "x0<>")), ":1:F: \"\"[]"},
      {Node("", "1X"), "C005 XMLNode::Read: Expected 'B' got 'X'"},
      {Node("", "1B0{}X"), "C005 XMLNode::Read: Expected 'A' got 'X'"},
      {Node("", "1B0{}A" + Node("", "F0X")), "C005 XMLNode::Read: Expected '<' got 'X'"},
      {Node("", "1B0{}A" + Node("", "F0<X")), "C005 XMLNode::Read: Expected '>' got 'X'"},
      {Node("", "1B0{}A" + Node("", "F1<") + leaf), "C005 XMLNode::Read: Expected '>' got ''"},
      {Node("", "1B0{}A" + Node("", "F-1<>")), "C005 XMLNode::Read: Negative subnode-count: -1"},
      {Node("", "1B0{}A" + Node("", "F2147483647<") + leaf + leaf), "C005 XMLNode::Read: Expected 'B' got ''"},
      {Node("", "1B0X"), "C005 GVarNodeList: Expected '{' got 'X'"},
      {Node("", "1B0{X"), "C005 GVarNodeList: Expected '}' got 'X'"},
      {Node("", "1B"), "C005 GVarNodeList: Expected '{' got ''"},
      {"", "C005 XMLNode::Read: Expected 'B' got ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRecord(c.bytes), c.outcome) << c.bytes;
}

TEST_F(XmlRecordTest, NestingBeyondTheLimitIsRefused) {
  tree_ = new TestTree;
  const auto nested = [](int depth) {
    // The document node, depth - 1 open elements and one leaf. The leaf closes itself, so depth
    // closing marks remain. With a depth of 2 these are one for the outer a and one for the
    // document node, which does not count as a level itself.
    std::string bytes = Node("", "1B0{}A" + Node("", "F1<"));
    for (int i = 1; i < depth; ++i) bytes += Node("a", "1B0{}A" + Node("", "F1<"));
    bytes += Node("a", "1B0{}A" + Node("", "F0<>"));
    return bytes + std::string(static_cast<size_t>(depth), '>');
  };
  EXPECT_EQ(ReadRecord(nested(XMLNode::kMaxDepth)).substr(0, 11), ":1:F: \"\"[a:");
  EXPECT_EQ(ReadRecord(nested(XMLNode::kMaxDepth + 1)), "C005 XMLNode::Read: nesting deeper than 1000");
  EXPECT_EQ(ReadRecord(nested(100000)), "C005 XMLNode::Read: nesting deeper than 1000");
}

TEST_F(XmlRecordTest, VarNodeListRecordsAndLookups) {
  GVarNodeList empty;
  std::ostringstream none;
  empty.Write(none);
  EXPECT_EQ(none.str(), "0{}");

  // Past the length at which the list keeps an index, Set still keeps
  // places and Find still finds the first of repeated names.
  GVarNodeList list;
  for (int i = 0; i < 20; ++i) list.Set(GStr::Printf("n%d", i), ZenItem::Number(i).get());
  list.Set("n3", ZenItem::String("three").get());
  list.Set("n15", nullptr);
  // Append does not look for the name, so this n4 becomes a second entry, where Set would have
  // replaced the value of the first.
  list.Append(new GVarNode("n4", ZenItem::String("second n4").get()));
  // The loop made 20 entries. Setting n3 and n15 again replaced their values where they stood, a
  // null value included, so only the appended n4 adds one.
  EXPECT_EQ(list.Count(), 21);
  EXPECT_EQ(list.At(3)->GetItem()->GetCStr(), "three");
  EXPECT_EQ(list.At(15)->GetItem(), nullptr);
  EXPECT_EQ(list.Find("n4")->GetItem()->AsNumber(), 4);
  EXPECT_EQ(list.Find("N4"), nullptr);

  std::ostringstream out;
  list.Write(out);
  std::istringstream in(out.str());
  GVarNodeList back;
  back.Read(in);
  ASSERT_EQ(back.Count(), 21);
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(back.At(i)->GetName(), list.At(i)->GetName());
    // A null item does not come back as null: it is read as an item of type ZEN_UNDEF with an
    // empty text.
    EXPECT_EQ(back.At(i)->GetItem()->Type(), list.At(i)->GetItem() ? list.At(i)->GetItem()->Type() : ZEN_UNDEF);
    EXPECT_EQ(back.At(i)->GetItem()->GetCStr(), list.At(i)->GetItem() ? list.At(i)->GetItem()->GetCStr() : "");
  }
  EXPECT_EQ(back.Find("n4")->GetItem()->AsNumber(), 4);
}

}  // namespace
