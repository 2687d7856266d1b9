// The XML parser: the documented edge cases as one table (input, then the
// tree or the error with every parameter), numeric references, line numbers
// over a CRLF file and from a start line, NUL bytes, and nesting limits
// against inputs deep enough to exhaust a recursive parser's stack.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/base/tracer.h"
#include "common/host/thread.h"
#include "platform/codepage.h"
#include "tests/cache/xml_fixture.h"

namespace {

// Both fields are C strings, so an input with a NUL byte cannot be a row. Such inputs have a test
// of their own below.
struct ParseCase {
  const char* input;
  const char* expected;  // NodeText of the document node, or ErrorText
};

// A tree shows names in lower case and bodies in quotes, an error its code and then its parameters
// sorted by name. Some rows hold rules that are easy to break: a repeated attribute takes the last
// value but keeps its first place, "&amp;lt;" is decoded once and stays "&lt;", blanks at the
// start of a body are dropped unless they come from CDATA, and "</>" outside an element ends the
// reading without an error, whatever follows.
const ParseCase kParseCases[] = {
    // Empty documents.
    {"", ""},
    {"  \n <!-- c --> <?pi x?>\n", ""},
    {"<!-- open to the end", ""},
    {"</>rest<b>", ""},
    // Names, bodies, blanks, comments, CDATA.
    {"<A x='1'></a>", "[a{x=1}]"},
    {"<A><B/></A>", "[a[b]]"},
    {"<a>  x <!-- c --> y </a>", "[a\"x  y \"]"},
    {"<a>x\r\ny</a>", "[a\"x\ny\"]"},
    {"<a><![CDATA[<b>&c]]></a>", "[a\"<b>&c\"]"},
    {"<a><![CDATA[  s]]>t</a>", "[a\"  st\"]"},
    {"<a>\xff</a>", "[a\"\xff\"]"},
    {"<!-->x", "\"x\""},
    {"<>x</>", "[\"x\"]"},
    {"<!DOCTYPE x [ <!ENTITY e 'v'> ] y > ]\n >\n<r/>", "[r]"},
    // Attributes.
    {"<a x='1' y='2>3'/>", "[a{x=1,y=2>3}]"},
    {"<a t=\"it's\" b='say \"hi\"'/>", "[a{t=it's,b=say \"hi\"}]"},
    {"<a x='1' y='2' x='3'/>", "[a{x=3,y=2}]"},
    {"<a x/>", "[a{x=}]"},
    {"<a t=\"x&amp;y\"/>", "[a{t=x&y}]"},
    {"<a\nb='1'>x</a>", "[a{b=1}\"x\"]"},
    {"<a\r\nB='1'/>", "[a{b=1}]"},
    {"<a x=1>", "H023 arg=x file=test.xml line=1 tagname=a"},
    {"<a b = 'x'/>", "H023 arg= file=test.xml line=1 tagname=a"},
    {"<a x='1/>", "H007 arg=x file=test.xml line=1 tagname=a"},
    {"<a x='&bogus;'/>", "H021 ent=bogus file=test.xml line=1 tagname=a"},
    // Markup errors.
    {"<a href='x<y'>", "H022 char=< file=test.xml line=1 tagname=a"},
    {"<a b&c/>", "H022 char=& file=test.xml line=1 tagname=a"},
    {"<a><<b>", "H022 char=< file=test.xml line=1 tagname="},
    // References in character data.
    {"<a>&amp;lt;</a>", "[a\"&lt;\"]"},
    {"<a>&nbsp;</a>", "H021 ent=nbsp file=test.xml line=1 tagname=a"},
    {"<a>x & y; z</a>", "H021 ent= y file=test.xml line=1 tagname=a"},
    {"<a>x & y</a>", "H019 ent= y</a> file=test.xml line=1 tagname=a"},
    {"<a>&;</a>", "H019 ent=&; file=test.xml line=1 tagname=a"},
    // End tags.
    {"<a></b>", "H004 begin=1 file=test.xml line=1 parent_begin=1 parent_type= tag=</b> tagname=b type=a"},
    {"<a><b></a>", "H004 begin=1 file=test.xml line=1 parent_begin=1 parent_type=a tag=</a> tagname=a type=b"},
    {"</a>", "H004 begin=1 file=test.xml line=1 tag=</a> tagname=a type="},
    {"<a></B x>", "H004 begin=1 file=test.xml line=1 parent_begin=1 parent_type= tag=</B x> tagname=b type=a"},
    // The end of input.
    {"<a>", "H006 begin=1 file=test.xml line=1 parent= type=a"},
    {"<!doctype html>", "H006 begin=1 file=test.xml line=1 parent= type=!doctype"},
    {"<?pi", "H006 file=test.xml line=1 type=?pi"},
    {"<a><?x y", "H006 file=test.xml line=1 parent=a type=?x"},
    {"<!DOCTYPE x [ ] y >", "H006 file=test.xml line=1 type=!DOCTYPE"},
    {"<a><![CDATA[x]]", "H006 file=test.xml line=1 parent=a type=![CDATA["},
};

class XmlParseTest : public XmlTest {};

TEST_F(XmlParseTest, EdgeCasesGiveTheirTreeOrErrorFromTextAndFile) {
  for (const ParseCase& c : kParseCases) {
    // Text and file are separate ways into the parser, and each row must give the same outcome
    // through both, down to the file name in the errors.
    EXPECT_EQ(Parse(c.input), c.expected) << "text: " << c.input;
    EXPECT_EQ(ParseFile(c.input), c.expected) << "file: " << c.input;
  }
}

TEST_F(XmlParseTest, NumericReferences) {
  // A blank or a plus sign before the digits is accepted, while a minus sign, a trailing letter
  // and a missing number are refused. 18446744073709551681 is 2^64 + 65, so a parser that let the
  // number wrap round would take it for 65 and give "A". The error repeats the reference as
  // written, without '&' and ';'.
  const ParseCase cases[] = {
      {"&#65;", "[a\"A\"]"},
      {"&#x41;", "[a\"A\"]"},
      {"&#X41;", "[a\"A\"]"},
      {"&# 65;", "[a\"A\"]"},
      {"&#+65;", "[a\"A\"]"},
      {"&#0;", "H020 ent=#0 file=test.xml line=1 tagname=a"},
      {"&#-65;", "H020 ent=#-65 file=test.xml line=1 tagname=a"},
      {"&#256;", "H020 ent=#256 file=test.xml line=1 tagname=a"},
      {"&#65a;", "H020 ent=#65a file=test.xml line=1 tagname=a"},
      {"&#99999999999;", "H020 ent=#99999999999 file=test.xml line=1 tagname=a"},
      {"&#18446744073709551681;", "H020 ent=#18446744073709551681 file=test.xml line=1 tagname=a"},
      {"&#;", "H020 ent=# file=test.xml line=1 tagname=a"},
      {"&#x;", "H020 ent=#x file=test.xml line=1 tagname=a"},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Parse(std::string("<a>") + c.input + "</a>"), c.expected) << c.input;
  }
}

// The references beyond ASCII give the character in the ANSI code page:
// its UTF-8 bytes under the default code page, its Windows-1252 byte under
// FENNOR_ACP=1252 (CTest runs this suite under both).
class XmlReferencesEachCodePageTest : public XmlTest {};

TEST_F(XmlReferencesEachCodePageTest, ReferencesBeyondAsciiGiveTheCharacterInTheAnsiCodePage) {
  // The same number can differ in bytes by code page. 8364 is the euro sign, three bytes in UTF-8
  // but the one byte 0x80 in Windows-1252. 128 gives that same byte under 1252, yet under UTF-8 it
  // is the control character U+0080, written C2 80.
  const struct {
    const char* input;
    const char* utf8;
    const char* cp1252;
  } cases[] = {
      {"&#255;", "[a\"ÿ\"]", "[a\"\xff\"]"},
      {"&#xE9;t&#233;", "[a\"été\"]", "[a\"\xe9t\xe9\"]"},
      {"&#8364;", "[a\"€\"]", "[a\"\x80\"]"},
      {"&#128;", "[a\"\xC2\x80\"]", "[a\"\x80\"]"},
  };
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  // The rows have expected texts for these two code pages only, so the test stops here under
  // another one instead of comparing with the wrong column.
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(std::string("<a>") + c.input + "</a>"), utf8 ? c.utf8 : c.cp1252) << c.input;
  }
}

TEST_F(XmlParseTest, FinishedNodesCarryTheLineOfTheirStartTagInACrlfFile) {
  const std::string file =
      "<r>\r\n"         // 1
      "<a x='1'\r\n"    // 2
      " y='2'>t\r\n"    // 3
      "<b/>\r\n"        // 4
      "</a>\r\n"        // 5
      "<c\r\n"          // 6
      "/>\r\n"          // 7
      "</r>\r\n";       // 8
  // Each CRLF reaches the body as a single '\n'. The body of a has the line end after "t" and the
  // one after <b/>, joined across the child, while r, with nothing but line ends of its own, has
  // no body.
  ASSERT_EQ(ParseFile(file), "[r[a{x=1,y=2}\"t\n\n\"[b],c]]");
  const XMLNode& r = *Root().GetChild(0);
  EXPECT_EQ(Root().GetLine(), 1);
  EXPECT_EQ(r.GetLine(), 1);
  EXPECT_EQ(r.GetChild(0)->GetLine(), 2);
  EXPECT_EQ(r.GetChild(0)->GetChild(0)->GetLine(), 4);
  EXPECT_EQ(r.GetChild(1)->GetLine(), 6);
  EXPECT_EQ(tree_->GetLineCounter(), 9);
}

TEST_F(XmlParseTest, ErrorsReportTheLinesWhereContentBeganAndTheCurrentLine) {
  const ParseCase cases[] = {
      {"<r>\r\n<a>\r\n</b>\r\n",
       "H004 begin=2 file=test.xml line=3 parent_begin=1 parent_type=r tag=</b> tagname=b type=a"},
      {"<r>\r\n\r\n<a x=1>", "H023 arg=x file=test.xml line=1 tagname=a"},
      {"<r>\r\n<a>\r\n", "H006 begin=2 file=test.xml line=3 parent=r type=a"},
      {"<r>\r\n<a\r\nb<c>", "H022 char=< file=test.xml line=3 tagname=a"},
      {"<r>\r\n<a>&x;\r\n", "H021 ent=x file=test.xml line=2 tagname=a"},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(ParseFile(c.input), c.expected) << c.input;
}

TEST_F(XmlParseTest, ATreeWithAStartLineCountsFromIt) {
  tree_ = new TestTree("[a string]");
  tree_->SetLineCounter(10);
  auto root = std::make_unique<XMLNode>(tree_.get());
  root->LoadText("<r>\n<a/>\n</r>");
  EXPECT_EQ(root->GetLine(), 10);
  EXPECT_EQ(root->GetChild(0)->GetLine(), 10);
  EXPECT_EQ(root->GetChild(0)->GetChild(0)->GetLine(), 11);

  tree_->SetLineCounter(10);
  root = std::make_unique<XMLNode>(tree_.get());
  const refptr<GErrMsg> error = CaughtMessage([&] { root->LoadText("<r>\n</x>"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(ErrorText(*error),
            "H004 begin=10 file=[a string] line=11 parent_begin=10 parent_type= tag=</x> tagname=x type=r");
}

TEST_F(XmlParseTest, ANulByteInAFileIsRefusedAndEndsAText) {
  // The lengths are given because a string built from a plain literal would end at the NUL.
  // "<a>x\0y</a>" has 10 bytes with the NUL counted as one.
  const std::string cases[][2] = {
      {std::string("<a>x\0y</a>", 10), "H022 char=\\0 file=test.xml line=1 tagname=a"},
      {std::string("<a\0b/>", 6), "H022 char=\\0 file=test.xml line=1 tagname=a"},
      {std::string("<a t='\0'/>", 10), "H022 char=\\0 file=test.xml line=1 tagname=a"},
      {std::string("<a><![CDATA[\0]]></a>", 20), "H022 char=\\0 file=test.xml line=1 tagname=![CDATA["},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFile(c[0]), c[1]);
  // In a text the NUL is the end and not an error. If "<b>" were read, its missing end tag would
  // raise H006.
  EXPECT_EQ(Parse(std::string("<a/>\0<b>", 8)), "[a]");
}

TEST_F(XmlParseTest, ALongBodyOfManyRunsIsKeptWholeFromTextAndFile) {
  // A megabyte of runs, references, CDATA sections and line ends, with a
  // child among them: the body grows by many appends and is kept as read.
  std::string text = "<r>";
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i) {
    const std::string words = "line " + std::to_string(i) + " of words";
    text += words + " &lt;&#65;&gt;\r\n<![CDATA[<b>" + std::to_string(i) + "</b>]]>\n";
    body += words + " <A>\n<b>" + std::to_string(i) + "</b>\n";
    // Only text gets the child, since its content must not show up in the body of r. A round adds
    // some 40 bytes, so a megabyte takes far more than 1000 rounds and the child is sure to be
    // there.
    if (i == 1000) text += "<c>inner</c>";
  }
  text += "</r>";
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "text");
    const std::string outcome = from_file ? ParseFile(text) : Parse(text);
    // The outcome can be over a megabyte long, so a failure prints just its beginning.
    ASSERT_TRUE(tree_->GetRoot()) << outcome.substr(0, 200);
    const XMLNode& r = *Root().GetChild(0);
    EXPECT_EQ(r.GetBody().view(), body);
    ASSERT_EQ(r.ChildCount(), 1);
    EXPECT_EQ(r.GetChild(0)->GetBody(), "inner");
  }
}

TEST_F(XmlParseTest, UidAttributesWithAValueCountAsTranslatable) {
  // Four elements have a uid, but c and d have an empty one, which leaves a and b for the count of
  // 2. The name counts in either case, as the UID of b shows.
  ASSERT_EQ(Parse("<a uid='1'><b UID='x'/><c uid=''/><d uid/></a>"), "[a{uid=1}[b{uid=x},c{uid=},d{uid=}]]");
  EXPECT_EQ(tree_->GetTranslatableNodes(), 2);
}

TEST_F(XmlParseTest, NestingIsLimitedForTextsAndFiles) {
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  // The refusal comes at the start tag that would be level 1001, before any end tag is read. That
  // is why 1001 and 100000 levels give the same text.
  const std::string refused =
      "H008 errmsg=Elements are nested deeper than 1000 levels file=test.xml line=1 tagname=a";
  EXPECT_EQ(Parse(nested(1000)).substr(0, 6), "[a[a[a");
  EXPECT_EQ(Parse(nested(1001)), refused);
  EXPECT_EQ(Parse(nested(100000)), refused);
  EXPECT_EQ(ParseFile(nested(100000)), refused);
  // A second '<' inside a tag is an error at once, so a long row of them never becomes nesting.
  EXPECT_EQ(Parse(std::string(100000, '<')), "H022 char=< file=test.xml line=1 tagname=");
}

// With call tracing on, each element whose content is parsed opens a trace
// scope, so deep nesting meets the tracer's depth limit (W013) on every
// load, while shallower texts parse.
TEST_F(XmlParseTest, WithTracingEachNestedElementOpensATraceScope) {
  testing_support::TempDir logs("fennor_xml_trace_");
  global_->SetLogDirectory(logs.path().c_str());
  global_->SetTraceOptions(kTraceScopes);
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  std::string outcomes;
  // The loads run on a thread of their own, registered by Current(true), and the depth checked at
  // the end is that of this thread's tracer.
  std::thread worker([&] {
    GThread::Current(true);
    // The two deep loads come first on purpose. Scopes left open by a failed load would add to the
    // depth of the next one, and then the load of 100 levels would fail as well.
    for (const int depth : {200, 200, 100}) {
      refptr<XMLTree> tree = new XMLTree(nullptr);
      XMLNode root(tree.get());
      try {
        root.LoadText(nested(depth).c_str());
        outcomes += "ok;";
      } catch (GFatalExc* e) {
        GExcHolder hold(e);
        e->Handled();
        outcomes += std::string(e->GetMessage()->GetCode().c_str()) + ";";
      }
    }
    // The exceptions left the parser from deep inside, so a depth of 0 shows that the open scopes
    // were closed on the way out.
    EXPECT_EQ(GThread::Current(false)->GetTracer()->GetDepth(), 0);
  });
  // The worker writes outcomes without a lock, so it is read only after the join.
  worker.join();
  global_->SetTraceOptions(0);
  EXPECT_EQ(outcomes, "W013;W013;ok;");
}

}  // namespace
