// The XML layer over libxml2 and libxslt: loading in several encodings,
// parse errors, selection, private clones, refusal of external content and
// entity bombs, XSLT, and the class registry.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/com_registry.h"
#include "platform/msxml.h"
#include "tests/loopback_listener.h"
#include "tests/msxml_doc.h"
#include "tests/temp_dir.h"
#include "tests/uri_path.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Hr;
using platform::kOk;
using testing_support::LoadBytes;
using testing_support::LoadedDocument;
using testing_support::LastErrorText;
using testing_support::LoopbackListener;
using testing_support::NewDocument;
using testing_support::ProcessorFor;
using testing_support::RunInto;
using testing_support::XmlOf;

// Exercises the COM-style XML interfaces from loading through selection and editing to XSLT
// output. Small helpers wrap the out-parameter calls: RootOf, Select and Length read a tree,
// FailedLoad gathers a parse error, and Transform and ScriptProcessor build a processor and leave
// the run to RunInto. Settings that govern parsing go on a document before its load, and limits
// and parameters go on a processor before its transform. Failures come back as an HRESULT, with
// their text in the error info that LastErrorText or GetErrorInfo reads next. This constant is the
// shared input: three children, two of them with a uid.
constexpr char kOrders[] = "<orders><order uid=\"a\" n=\"1\">x</order><order n=\"2\"/><note uid=\"b\">y</note></orders>";

// A failed call is recorded but does not end the test, so the caller may get an empty pointer. The
// returned reference is the caller's own and may outlive its reference to the document.
ComPtr<platform::IXMLDOMElement> RootOf(platform::IXMLDOMDocument* document) {
  ComPtr<platform::IXMLDOMElement> root;
  EXPECT_EQ(document->get_documentElement(root.Out()), kOk);
  return root;
}

// Takes any node as the context, a document as well as an element. The query is printed on failure
// because many selections share this one check.
ComPtr<platform::IXMLDOMNodeList> Select(platform::IXMLDOMNode* node, const char* query) {
  ComPtr<platform::IXMLDOMNodeList> list;
  const Bstr xpath(query);
  EXPECT_EQ(node->selectNodes(xpath.get(), list.Out()), kOk) << query;
  return list;
}

int32_t Length(platform::IXMLDOMNodeList* list) {
  // Starts at -1, so a call that fails to write the length is not mistaken for an empty list.
  int32_t length = -1;
  EXPECT_EQ(list->get_length(&length), kOk);
  return length;
}

// The VARIANT lends out the Bstr's own pointer. The Bstr must therefore outlive the VARIANT, and
// the VARIANT must not be passed to VariantClear, which would free a string that the Bstr still
// holds.
platform::VARIANT Text(const Bstr& text) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_BSTR;
  v.bstrVal = text.get();
  return v;
}

// The parse error of a load that failed.
struct ParseFailure {
  int32_t code = 0;
  int32_t line = 0;
  int32_t column = 0;
  std::string src_text;
  std::string reason;
};

// The process's peak resident memory so far, in kilobytes.
long PeakResidentKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes. It is a high-water mark that does not fall when memory is
  // freed, so the difference of two readings shows only growth beyond the earlier peak.
  return usage.ru_maxrss;
}

// Loads bytes that must not parse, checks that the failure is reported in each place a caller
// could look, and copies the parse error out before the document goes away. Callers compare the
// returned fields with what they expect.
ParseFailure FailedLoad(const std::string& bytes, bool prohibit_dtd) {
  ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
  const Bstr name("ProhibitDTD");
  // Has to come before the load, since the setting decides how the bytes are parsed.
  EXPECT_EQ(document->setProperty(name.get(), testing_support::BoolVariant(prohibit_dtd)), kOk);
  // Starts as true, so the load itself must clear it for the check below to pass.
  bool loaded = true;
  // S_FALSE is a COM success code: a caller that tests only for failing HRESULTs would miss the
  // parse error and has to look at the flag too.
  EXPECT_EQ(LoadBytes(document.get(), bytes, &loaded), Hr(platform::S_FALSE));
  EXPECT_FALSE(loaded);
  ComPtr<platform::IXMLDOMElement> root;
  EXPECT_EQ(document->get_documentElement(root.Out()), Hr(platform::S_FALSE)) << "a failed load leaves no tree";
  ComPtr<platform::IXMLDOMParseError> error;
  EXPECT_EQ(document->get_parseError(error.Out()), kOk);
  ParseFailure failure;
  Bstr src_text;
  Bstr reason;
  // The results of these getters are not checked. The fields start at zero or empty, so a getter
  // that wrote nothing shows up when the caller compares them.
  error->get_errorCode(&failure.code);
  error->get_line(&failure.line);
  error->get_linepos(&failure.column);
  error->get_srcText(src_text.Out());
  error->get_reason(reason.Out());
  failure.src_text = src_text.Utf8();
  failure.reason = reason.Utf8();
  return failure;
}

TEST(MsxmlTest, TheSameDocumentInThreeEncodingsGivesTheSameTree) {
  const std::string utf8 = "<r a=\"\xC3\xA9t\xC3\xA9\"><b uid=\"1\">\xC3\xBC\xC3\x9F \xE2\x82\xAC?</b></r>";
  // ISO-8859-1 has no euro sign, so it is written as the character reference 8364, which is
  // U+20AC. The accented letters are single bytes here and two bytes each in the UTF-8 form.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                             "<r a=\"\xE9t\xE9\"><b uid=\"1\">\xFC\xDF &#8364;?</b></r>";
  // The bytes FF FE are the little-endian byte order mark. There is no XML declaration in this
  // form, so the mark is what tells the parser the encoding.
  std::string utf16 = "\xFF\xFE";
  const std::u16string wide = u"<r a=\"\u00E9t\u00E9\"><b uid=\"1\">\u00FC\u00DF \u20AC?</b></r>";
  for (char16_t unit : wide) {
    // Low byte first, to agree with the mark: U+20AC is stored as AC 20.
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>(unit >> 8);
  }
  // The UTF-8 form is checked against a literal first. Otherwise three equally wrong trees would
  // agree with each other and pass.
  const std::string expected = XmlOf(RootOf(LoadedDocument(utf8).get()).get());
  EXPECT_EQ(expected, "<r a=\"\xC3\xA9t\xC3\xA9\"><b uid=\"1\">\xC3\xBC\xC3\x9F \xE2\x82\xAC?</b></r>");
  for (const std::string& bytes : {latin1, utf16}) {
    EXPECT_EQ(XmlOf(RootOf(LoadedDocument(bytes).get()).get()), expected);
  }
}

TEST(MsxmlTest, ParseErrorsGiveLineColumnSourceLineAndReason) {
  struct Case {
    const char* bytes;
    bool prohibit_dtd;
    int32_t line;
    int32_t column;
    const char* src_text;
    const char* reason_part;
  };
  // The column is where the parser stood when it gave up, often just past the offending markup. In
  // the first case the second line has 9 characters, two spaces, a 3-character start tag and a
  // 4-character end tag, so the column is 10. In the third, 3 characters of root tag and 9 of
  // entity reference give 13. For the prohibited DTD, column 13 is the opening bracket.
  const Case cases[] = {
      {"<r>\n  <a></b>\n</r>", false, 2, 10, "  <a></b>", "Opening and ending tag mismatch: a line 2 and b"},
      {"<r>\n<a x='1' x='2'/></r>", false, 2, 15, "<a x='1' x='2'/></r>", "Attribute x redefined"},
      {"<r>&nothing;</r>", false, 1, 13, "<r>&nothing;</r>", "Entity 'nothing' not defined"},
      {"", false, 1, 1, "", "Document is empty"},
      {"<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY e 'x'>]>\n<r>&e;</r>", true, 2, 13,
       "<!DOCTYPE r [<!ENTITY e 'x'>]>", "DTD is prohibited."},
      {"<r>\n<b>text</b>\n<c>", false, 3, 4, "<c>", "Premature end of data in tag c line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ParseFailure failure = FailedLoad(c.bytes, c.prohibit_dtd);
    // The interface hands the code out as a signed number; the cast lets it be compared with the
    // unsigned constant.
    EXPECT_EQ(static_cast<uint32_t>(failure.code), platform::XML_E_PARSE);
    EXPECT_EQ(failure.line, c.line);
    EXPECT_EQ(failure.column, c.column) << failure.reason;
    EXPECT_EQ(failure.src_text, c.src_text);
    // Only a part of the reason has to match, so the message may carry more words around it.
    EXPECT_NE(failure.reason.find(c.reason_part), std::string::npos) << failure.reason;
  }
}

TEST(MsxmlTest, AGoodLoadHasAParseErrorOfCodeZero) {
  ComPtr<platform::IXMLDOMDocument2> document = LoadedDocument("<r/>");
  ComPtr<platform::IXMLDOMParseError> error;
  ASSERT_EQ(document->get_parseError(error.Out()), kOk);
  // Starts at -1, so the zero expected below must have been written by the call.
  int32_t code = -1;
  EXPECT_EQ(error->get_errorCode(&code), kOk);
  EXPECT_EQ(code, 0);
}

TEST(MsxmlTest, SelectionAndPrivateClonesLeaveTheMasterUntouched) {
  ComPtr<platform::IXMLDOMDocument2> master = LoadedDocument(kOrders);
  // Serialized before anything is cloned or changed; the last checks of the test compare the
  // master with this text.
  const std::string before = XmlOf(master.get());
  EXPECT_EQ(Length(Select(master.get(), "//*[@uid]").get()), 2);

  ComPtr<platform::IXMLDOMNode> copy;
  // VARIANT_TRUE asks for a deep clone, with attributes and descendants. The copy has no document
  // of its own until putref_documentElement places it in one.
  ASSERT_EQ(RootOf(master.get())->cloneNode(platform::VARIANT_TRUE, copy.Out()), kOk);
  ComPtr<platform::IXMLDOMElement> copy_root;
  ASSERT_EQ(copy->QueryInterface(platform::IID_IXMLDOMElement, copy_root.OutVoid()), kOk);
  ComPtr<platform::IXMLDOMDocument2> clone = NewDocument();
  ASSERT_EQ(clone->putref_documentElement(copy_root.get()), kOk);
  // The element now belongs to the clone: a second document gets a copy.
  ComPtr<platform::IXMLDOMDocument2> second = NewDocument();
  // Both documents are given the same element pointer. They must still end up with separate trees,
  // which the edits to the clone alone make visible at the end of the test.
  ASSERT_EQ(second->putref_documentElement(copy_root.get()), kOk);
  // The test's own references go before the clone is used, so from here on the clone alone keeps
  // its tree alive.
  copy_root.Reset();
  copy.Reset();

  ComPtr<platform::IXMLDOMNodeList> marked = Select(clone.get(), "//*[@uid]");
  ASSERT_EQ(Length(marked.get()), 2);
  ComPtr<platform::IXMLDOMNode> first;
  ASSERT_EQ(marked->get_item(0, first.Out()), kOk);
  ComPtr<platform::IXMLDOMElement> order;
  ASSERT_EQ(first->QueryInterface(platform::IID_IXMLDOMElement, order.OutVoid()), kOk);
  const Bstr uid("uid");
  platform::VARIANT value;
  ASSERT_EQ(order->getAttribute(uid.get(), &value), kOk);
  EXPECT_EQ(platform::Utf8FromBstr(value.bstrVal), "a");
  // getAttribute hands the string to the caller, who has to free it. This differs from the
  // variants made by Text, which only borrow theirs.
  platform::VariantClear(&value);
  const Bstr n("n");
  // Holds three characters that need escaping in an attribute. The serialized form further down
  // must show them as lt, amp and quot entities, which proves that the value was stored as plain
  // text and not parsed as markup.
  const Bstr changed("<1&\"");
  EXPECT_EQ(order->setAttribute(n.get(), Text(changed)), kOk);
  const Bstr text("new & text");
  EXPECT_EQ(order->put_text(text.get()), kOk);
  ComPtr<platform::IXMLDOMNode> past_end;
  // The list has two entries, at indices 0 and 1. Index 2 is answered with S_FALSE, a success
  // code, so a loop must not rely on a failing HRESULT to find the end.
  EXPECT_EQ(marked->get_item(2, past_end.Out()), Hr(platform::S_FALSE));

  // An element has no node value; an attribute has.
  EXPECT_EQ(order->put_nodeValue(Text(text)), Hr(platform::E_FAIL));
  ComPtr<platform::IXMLDOMNode> attribute;
  // The list is a temporary that goes away at the end of this statement; the attribute reference
  // has to stand without it.
  ASSERT_EQ(Select(clone.get(), "//note/@uid")->get_item(0, attribute.Out()), kOk);
  const Bstr c("c");
  EXPECT_EQ(attribute->put_nodeValue(Text(c)), kOk);
  ComPtr<platform::IXMLDOMElement> not_element;
  EXPECT_EQ(attribute->QueryInterface(platform::IID_IXMLDOMElement, not_element.OutVoid()),
            Hr(platform::E_NOINTERFACE));

  EXPECT_EQ(XmlOf(RootOf(clone.get()).get()),
            "<orders><order uid=\"a\" n=\"&lt;1&amp;&quot;\">new &amp; text</order><order n=\"2\"/>"
            "<note uid=\"c\">y</note></orders>");
  EXPECT_EQ(XmlOf(master.get()), before);
  // The second document still shows the original uid and text, so it received a copy that shares
  // nothing with the clone edited above.
  EXPECT_EQ(XmlOf(RootOf(second.get()).get()), kOrders);
}

TEST(MsxmlTest, ShortAndLongTextsOfALoadedDocumentChangeAlike) {
  // A loaded document keeps texts shorter than two pointers inside their
  // nodes: changing such a text (to a short or a long one), a long text to
  // a short one, and copying the changed tree into another document must
  // give what they give for any text.
  constexpr char kTexts[] =
      "<r a=\"s\" b=\"a value of more than sixteen bytes\"><s>short</s><l>a text of more than sixteen bytes</l></r>";
  constexpr char kLong[] = "a replacement of more than sixteen";
  struct Case {
    const char* query;
    // True sets the value through put_text on the element, which replaces its content; false sets
    // it through put_nodeValue on the selected text or attribute node itself.
    bool element_text;
    const char* value;
    const char* expected;
  };
  // With 8-byte pointers the limit is sixteen bytes: "s", "short" and "t" fall below it, the other
  // values above. The rows go from short to long, short to short and long to short, for text nodes
  // and attributes alike.
  const Case cases[] = {
      {"//s/text()", false, kLong,
       "<r a=\"s\" b=\"a value of more than sixteen bytes\"><s>a replacement of more than sixteen</s>"
       "<l>a text of more than sixteen bytes</l></r>"},
      {"//s/text()", false, "t",
       "<r a=\"s\" b=\"a value of more than sixteen bytes\"><s>t</s><l>a text of more than sixteen bytes</l></r>"},
      {"//s", true, kLong,
       "<r a=\"s\" b=\"a value of more than sixteen bytes\"><s>a replacement of more than sixteen</s>"
       "<l>a text of more than sixteen bytes</l></r>"},
      {"//l/text()", false, "t", "<r a=\"s\" b=\"a value of more than sixteen bytes\"><s>short</s><l>t</l></r>"},
      {"//@a", false, kLong,
       "<r a=\"a replacement of more than sixteen\" b=\"a value of more than sixteen bytes\"><s>short</s>"
       "<l>a text of more than sixteen bytes</l></r>"},
      {"//@b", false, "t", "<r a=\"s\" b=\"t\"><s>short</s><l>a text of more than sixteen bytes</l></r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " = " + c.value);
    ComPtr<platform::IXMLDOMDocument2> document = LoadedDocument(kTexts);
    ComPtr<platform::IXMLDOMNode> node;
    ASSERT_EQ(Select(document.get(), c.query)->get_item(0, node.Out()), kOk);
    const Bstr value(c.value);
    EXPECT_EQ(c.element_text ? node->put_text(value.get()) : node->put_nodeValue(Text(value)), kOk);
    // Given up before the tree is read, so the change must live in the document and not in the
    // node wrapper.
    node.Reset();
    ComPtr<platform::IXMLDOMElement> root = RootOf(document.get());
    EXPECT_EQ(XmlOf(root.get()), c.expected);
    // Looks for the new value among the text nodes and the attributes, and one match is expected,
    // so XPath has to see the change as the serializer does. The value is put between apostrophes,
    // so no case may contain one.
    const std::string query = std::string("//text()[. = '") + c.value + "'] | //@*[. = '" + c.value + "']";
    EXPECT_EQ(Length(Select(document.get(), query.c_str()).get()), 1);
    ComPtr<platform::IXMLDOMDocument2> other = NewDocument();
    ASSERT_EQ(other->putref_documentElement(root.get()), kOk);
    root.Reset();
    // Root and source document are both released before the other document is read, so that
    // document must own all of the texts, including those once kept inside nodes.
    document.Reset();
    EXPECT_EQ(XmlOf(RootOf(other.get()).get()), c.expected);
  }
}

TEST(MsxmlTest, PropertiesAreCheckedByNameAndType) {
  ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
  struct Case {
    const char* name;
    platform::VARIANT value;
    platform::HRESULT result;
  };
  // These strings are lent to the variants in the table and must live as long as it does.
  const Bstr xpath("XPath");
  const Bstr pattern("XSLPattern");
  const Case cases[] = {
      {"ProhibitDTD", testing_support::BoolVariant(false), kOk},
      {"AllowXsltScript", testing_support::BoolVariant(true), kOk},
      {"AllowDocumentFunction", testing_support::BoolVariant(true), kOk},
      {"SelectionLanguage", Text(xpath), kOk},
      {"SelectionLanguage", Text(pattern), Hr(platform::E_INVALIDARG)},
      {"ProhibitDTD", Text(xpath), Hr(platform::E_INVALIDARG)},
      {"NoSuchProperty", testing_support::BoolVariant(true), Hr(platform::E_INVALIDARG)},
  };
  for (const Case& c : cases) {
    const Bstr name(c.name);
    EXPECT_EQ(document->setProperty(name.get(), c.value), c.result) << c.name;
  }
  platform::IErrorInfo* info = nullptr;
  // The error info describes the most recent failure, so the row with the unknown property has to
  // stay last in the table for the text below to match.
  ASSERT_EQ(platform::GetErrorInfo(&info), kOk);
  ComPtr<platform::IErrorInfo> held(info);
  std::u16string description;
  held->GetDescription(&description);
  EXPECT_EQ(description, u"Unknown property 'NoSuchProperty'.");
}

TEST(MsxmlTest, ExternalContentIsNeverFetched) {
  testing_support::TempDir dir("fennor_msxml_");
  testing_support::WriteFile(dir / "secret.txt", "TOP-SECRET");
  // Defines the entity s with the secret as its value. A parser that read this file would expand
  // the reference in the documents below and show the secret in their output.
  testing_support::WriteFile(dir / "secret.dtd", "<!ENTITY s 'TOP-SECRET'>");
  LoopbackListener listener;
  // The / operator binds tighter than +, so the path is joined first and the scheme is put in
  // front of the result.
  const std::string file = "file://" + dir / "secret.txt";
  const std::string http = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  // One document for each way of pulling in outside content: an entity by file URI, by plain path
  // and over HTTP, an external DTD by path and over HTTP, a parameter entity, and an XInclude
  // element.
  const std::string documents[] = {
      "<!DOCTYPE r [<!ENTITY s SYSTEM \"" + file + "\">]><r>&s;</r>",
      "<!DOCTYPE r [<!ENTITY s SYSTEM \"" + dir / "secret.txt" + "\">]><r>&s;</r>",
      "<!DOCTYPE r SYSTEM \"" + dir / "secret.dtd" + "\"><r>&s;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dir / "secret.dtd" + "\"> %p;]><r>&s;</r>",
      "<!DOCTYPE r [<!ENTITY s SYSTEM \"" + http + "\">]><r>&s;</r>",
      "<!DOCTYPE r SYSTEM \"" + http + "\"><r/>",
      "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + file + "\" parse=\"text\"/></r>",
  };
  for (const std::string& bytes : documents) {
    SCOPED_TRACE(bytes);
    ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
    const Bstr name("ProhibitDTD");
    // DTDs are allowed here on purpose. With them prohibited the parse would end at the DOCTYPE
    // and the external references would not be put to the test.
    document->setProperty(name.get(), testing_support::BoolVariant(false));
    bool loaded = false;
    // The outcome of the load is left open: a document may be refused or may load without the
    // content. What counts is that the secret is absent and, after the loop, that nobody connected
    // to the listener.
    LoadBytes(document.get(), bytes, &loaded);
    EXPECT_EQ(XmlOf(document.get()).find("TOP-SECRET"), std::string::npos);
  }
  EXPECT_FALSE(listener.Connected());
}

TEST(MsxmlTest, BombsAndMonstersEndInAParseError) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lollollollollollollollollollol\">";
  // Each entity consists of ten references to the one before it, so lol12 stands for ten to the
  // twelfth copies of lol0, from an input of only a few kilobytes.
  for (int i = 1; i <= 12; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><lolz>&lol12;</lolz>";
  std::string deep;
  // One hundred thousand start tags, none of them closed, to take the parser far beyond ordinary
  // nesting.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // This is 11534336 bytes, above the ten million that libxml2 accepts for one attribute value by
  // default.
  const std::string huge_attribute = "<r a=\"" + std::string(11 * 1024 * 1024, 'x') + "\"/>";
  struct Case {
    const char* what;
    const std::string* bytes;
  };
  for (const Case& c : {Case{"billion laughs", &laughs}, Case{"deep nesting", &deep},
                        Case{"huge attribute", &huge_attribute}}) {
    // std::clock measures the processor time of this process, so a busy machine does not use up
    // the allowance while the test waits for its turn.
    const std::clock_t started = std::clock();
    const long peak_before = PeakResidentKilobytes();
    const ParseFailure failure = FailedLoad(*c.bytes, false);
    EXPECT_EQ(static_cast<uint32_t>(failure.code), platform::XML_E_PARSE) << c.what;
    EXPECT_FALSE(failure.reason.empty()) << c.what;
    // The nested tags and the huge attribute are each a single line of hundreds of kilobytes or
    // more, so the reported source line has to be cut to stay within 4096 bytes.
    EXPECT_LE(failure.src_text.size(), 4096u) << c.what;
    // Generous bounds, sanitizers included: a parser that expanded the
    // entities would take minutes and gigabytes.
    EXPECT_LT(static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC, 20.0) << c.what;
    // Both figures are in kilobytes, so the bound is 512 MB of growth over the peak reached before
    // this case.
    EXPECT_LT(PeakResidentKilobytes() - peak_before, 512L * 1024) << c.what;
  }
}

// Runs a stylesheet over a document; the result and the bytes written.
platform::HRESULT Transform(const std::string& stylesheet, const std::string& input, std::string* output) {
  platform::HRESULT compile = kOk;
  ComPtr<platform::IXSLProcessor> processor = ProcessorFor(stylesheet, input, &compile);
  // An empty processor means that the stylesheet failed to compile. Its result is returned and the
  // output stays untouched, so callers get one HRESULT for both stages.
  if (!processor) return compile;
  return RunInto(processor.get(), output);
}

std::string Fixture(const char* name) { return testing_support::ReadFile(std::string(FENNOR_FIXTURES_DIR) + "/msxml/" + name); }

TEST(MsxmlTest, AStylesheetGivesTheExpectedBytes) {
  std::string output;
  EXPECT_EQ(Transform(Fixture("orders.xsl"), Fixture("orders.xml"), &output), kOk);
  // Compared byte for byte, line ends and final newline included.
  EXPECT_EQ(output, Fixture("orders.expected"));
}

TEST(MsxmlTest, AScriptFunctionCallFailsTheTransformNamingTheFunction) {
  std::string output;
  EXPECT_EQ(Transform(Fixture("script.xsl"), Fixture("orders.xml"), &output), Hr(platform::XSLT_E_FAILED));
  platform::IErrorInfo* info = nullptr;
  ASSERT_EQ(platform::GetErrorInfo(&info), kOk);
  ComPtr<platform::IErrorInfo> held(info);
  std::u16string description;
  held->GetDescription(&description);
  // The description is UTF-16 and is converted so that it can be searched and printed as a narrow
  // string.
  const std::string text = platform::Utf8FromBstr(description.data(), description.size());
  EXPECT_NE(text.find("'twice'"), std::string::npos) << text;
  EXPECT_NE(text.find("msxsl:script"), std::string::npos) << text;
}

// A stylesheet of one script block (its language attribute, or none when
// empty) in the namespace of the prefix "user", and one template whose
// output is the expression.
std::string ScriptStylesheet(const std::string& language, const std::string& script, const std::string& select) {
  // The pieces are pasted in without escaping: the script must contain no less-than sign or
  // ampersand, and the expression no double quote, which is why the scripts and expressions below
  // use single quotes. All the text before the script is on one line, so a line number counted
  // from the start of the block equals one counted from the start of the document.
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
         "xmlns:msxsl=\"urn:schemas-microsoft-com:xslt\" xmlns:user=\"urn:fennor-test-user\">"
         "<msxsl:script implements-prefix=\"user\"" +
         (language.empty() ? std::string() : " language=\"" + language + "\"") + ">" + script +
         "</msxsl:script><xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:value-of select=\"" +
         select + "\"/></xsl:template></xsl:stylesheet>";
}

// A processor over kOrders of a stylesheet compiled from a document whose
// "AllowXsltScript" is allow, with the limits; null when the stylesheet
// does not compile (the result in *compile).
ComPtr<platform::IXSLProcessor> ScriptProcessor(const std::string& stylesheet, bool allow,
                                                const platform::XslLimits& limits, platform::HRESULT* compile) {
  ComPtr<platform::IXMLDOMDocument2> style = NewDocument();
  const Bstr name("AllowXsltScript");
  // Whether scripts may run is a property of the stylesheet document, not of the processor, so it
  // is set before the template is compiled from that document.
  EXPECT_EQ(style->setProperty(name.get(), testing_support::BoolVariant(allow)), kOk);
  bool loaded = false;
  EXPECT_EQ(LoadBytes(style.get(), stylesheet, &loaded), kOk);
  ComPtr<platform::IXMLDOMDocument2> input = LoadedDocument(kOrders);
  ComPtr<platform::IXSLTemplate> compiled =
      testing_support::NewXmlObject<platform::IXSLTemplate>(u"Msxml2.XSLTemplate.6.0", platform::IID_IXSLTemplate);
  *compile = compiled->putref_stylesheet(style.get());
  // Errors in the stylesheet surface when it is put into the template. The caller tells them from
  // errors of the transform by the empty pointer.
  if (platform::Failed(*compile)) return {};
  ComPtr<platform::IXSLProcessor> processor;
  EXPECT_EQ(compiled->createProcessor(processor.Out()), kOk);
  EXPECT_EQ(platform::SetXslLimits(processor.get(), limits), kOk);
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_DISPATCH;
  // The variant lends the input pointer, and the local reference ends when this function returns.
  // The processor must hold a reference of its own for the later transform.
  v.pdispVal = input.get();
  EXPECT_EQ(processor->put_input(v), kOk);
  return processor;
}

TEST(MsxmlTest, JScriptBlocksRunAsExtensionFunctionsWithPlainValues) {
  // Returns the JavaScript type of each argument, which shows how XPath values are converted on
  // their way into the script.
  const std::string kinds = "function kinds(a, b, c) { return typeof a + '/' + typeof b + '/' + typeof c; }";
  const std::string total = "\nfunction total(s, n) {\n  return s + ':' + (n + 1);\n}\n";
  struct Case {
    const char* language;
    const std::string* script;
    const char* select;
    const char* output;
  };
  // A node-set reaches the script as the string value of its first node, so total(//note, 0.5)
  // sees "y" and gives y:1.5, and an empty node-set still arrives as a string. Numbers stay
  // numbers: 3 + 1 gives x:4, where a string argument would have given x:31. The empty language
  // leaves the attribute out and the block still runs as JScript. The last row feeds a returned
  // string back into an XPath comparison.
  for (const Case& c : {Case{"JScript", &total, "user:total(string(//order), 3)", "x:4"},
                        Case{"", &total, "user:total(//note, 0.5)", "y:1.5"},
                        Case{"javascript", &kinds, "user:kinds(string(//order), count(//order), true())",
                             "string/number/boolean"},
                        Case{"JavaScript", &kinds, "user:kinds(//order, //none, 1 = 1)", "string/string/boolean"},
                        Case{"JScript", &total, "user:total('a', 1) = 'a:2'", "true"}}) {
    platform::HRESULT compile = kOk;
    ComPtr<platform::IXSLProcessor> processor =
        ScriptProcessor(ScriptStylesheet(c.language, *c.script, c.select), true, {}, &compile);
    ASSERT_TRUE(processor) << c.select << ": " << LastErrorText();
    std::string output;
    EXPECT_EQ(RunInto(processor.get(), &output), kOk) << c.select << ": " << LastErrorText();
    EXPECT_EQ(output, c.output) << c.select;
  }
}

TEST(MsxmlTest, ScriptBlocksThatCannotRunStopTheTransformWithAClearError) {
  const std::string twice = "function twice(n) { return n * 2; }";
  const std::string throws = "\nfunction twice(n) {\n  throw new Error('no twice today');\n}\n";
  struct Case {
    const char* language;
    const std::string* script;
    bool allow;
    // Each of these parts must occur in the error text.
    std::vector<const char*> said;
  };
  for (const Case& c : {Case{"VBScript", &twice, true, {"'twice'", "msxsl:script", "VBScript"}},
                        Case{"C#", &twice, true, {"'twice'", "msxsl:script", "C#"}},
                        Case{"JScript", &twice, false, {"'twice'", "msxsl:script", "not allowed"}},
                        Case{"JScript", &throws, true, {"'twice'", "no twice today", "line 3"}}}) {
    platform::HRESULT compile = kOk;
    ComPtr<platform::IXSLProcessor> processor =
        ScriptProcessor(ScriptStylesheet(c.language, *c.script, "user:twice(2)"), c.allow, {}, &compile);
    // Such a stylesheet still compiles: the error is raised by the call to the function, when the
    // transform runs.
    ASSERT_TRUE(processor) << c.language;
    std::string output;
    EXPECT_EQ(RunInto(processor.get(), &output), Hr(platform::XSLT_E_FAILED)) << c.language;
    const std::string text = LastErrorText();
    for (const char* part : c.said) EXPECT_NE(text.find(part), std::string::npos) << c.language << ": " << text;
  }
}

TEST(MsxmlTest, AScriptBlockThatDoesNotCompileFailsTheTemplateWithItsLine) {
  platform::HRESULT compile = kOk;
  EXPECT_FALSE(ScriptProcessor(ScriptStylesheet("JScript", "\n\nfunction twice(n) { return n * ; }", "1"), true,
                               {}, &compile));
  EXPECT_EQ(compile, Hr(platform::XSLT_E_FAILED));
  const std::string text = LastErrorText();
  EXPECT_NE(text.find("SyntaxError"), std::string::npos) << text;
  EXPECT_NE(text.find("line 3"), std::string::npos) << text;
}

TEST(MsxmlTest, ScriptLoopsAndHeapRunawaysEndAtTheLimitsAndTheNextTransformRuns) {
  // The first function loops without allocating and the second doubles a string on each pass, so
  // each is meant to hit a different limit. The third is harmless and shows that a later transform
  // works.
  const std::string script =
      "function spin() { while (true) {} }\n"
      "function grow() { var s = 'x'; for (;;) s += s; }\n"
      "function twice(n) { return n * 2; }";
  // The heap runaway gets time enough to reach the heap limit first.
  struct Case {
    const char* select;
    uint32_t time_limit_ms;
    const char* said;
  };
  for (const Case& c : {Case{"user:spin()", 300, "timeout"}, Case{"user:grow()", 60000, "alloc failed"}}) {
    platform::XslLimits limits;
    limits.time_limit_ms = c.time_limit_ms;
    // 4 shifted left by 20 is 4194304 bytes. The string in grow starts with one character and
    // would reach that many after 22 doublings, long before a minute has passed.
    limits.script_heap_bytes = 4u << 20;
    platform::HRESULT compile = kOk;
    ComPtr<platform::IXSLProcessor> stuck =
        ScriptProcessor(ScriptStylesheet("JScript", script, c.select), true, limits, &compile);
    ASSERT_TRUE(stuck) << c.select;
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunInto(stuck.get(), &output), Hr(platform::XSLT_E_FAILED)) << c.select;
    // Wall time this time. For grow the bound lies well below its time limit of 60 seconds, so it
    // must have been the heap limit that ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.select;
    const std::string text = LastErrorText();
    EXPECT_NE(text.find(c.said), std::string::npos) << c.select << ": " << text;
    // A new processor with the same limits: neither the time nor the heap that the stuck script
    // used up may count against this one.
    ComPtr<platform::IXSLProcessor> next =
        ScriptProcessor(ScriptStylesheet("JScript", script, "user:twice(21)"), true, limits, &compile);
    ASSERT_TRUE(next);
    EXPECT_EQ(RunInto(next.get(), &output), kOk) << LastErrorText();
    EXPECT_EQ(output, "42");
  }
}

TEST(MsxmlTest, ABrokenStylesheetFailsToCompileWithItsReason) {
  std::string output;
  // The XPath expression consists of three opening parentheses and cannot be compiled, so
  // Transform returns the result of the compile stage and the input is of no importance.
  EXPECT_EQ(Transform("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                      "<xsl:template match=\"/\"><xsl:value-of select=\"(((\"/></xsl:template></xsl:stylesheet>",
                      "<r/>", &output),
            Hr(platform::XSLT_E_FAILED));
  platform::IErrorInfo* info = nullptr;
  ASSERT_EQ(platform::GetErrorInfo(&info), kOk);
  ComPtr<platform::IErrorInfo> held(info);
  std::u16string description;
  held->GetDescription(&description);
  EXPECT_FALSE(description.empty());
}

TEST(MsxmlTest, BuiltInClassesAnswerWithoutRegistryAndKeepTheirIdentity) {
  // The second name is in lower case throughout, so the lookup has to ignore case.
  for (const char16_t* prog_id : {u"Msxml2.DOMDocument.6.0", u"msxml2.freethreadeddomdocument.6.0"}) {
    ComPtr<platform::IDispatch> automation =
        testing_support::NewXmlObject<platform::IDispatch>(prog_id, platform::IID_IDispatch);
    ASSERT_TRUE(automation);
    ComPtr<platform::IXMLDOMDocument2> document;
    ASSERT_EQ(automation->QueryInterface(platform::IID_IXMLDOMDocument2, document.OutVoid()), kOk);
    ComPtr<platform::IUnknown> one;
    ComPtr<platform::IUnknown> two;
    automation->QueryInterface(platform::IID_IUnknown, one.OutVoid());
    document->QueryInterface(platform::IID_IUnknown, two.OutVoid());
    // COM identity: asking any interface of one object for IUnknown must give the same pointer.
    // Callers compare these pointers to find out whether two interfaces belong to the same object.
    EXPECT_EQ(one.get(), two.get());
  }
  platform::Guid clsid;
  EXPECT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.5.0", &clsid), Hr(platform::CO_E_CLASSSTRING));
}

TEST(MsxmlTest, RegistryProgIDsResolveButOnlyBuiltInClassesAreCreated) {
  testing_support::TempDir dir("fennor_msxml_reg_");
  const std::string registry = dir / "registry.reg";
  // A registry file in the text format of Windows, where the default value of the CLSID key names
  // the class. The name with version 3.0 is known from this file.
  testing_support::WriteFile(registry,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Msxml2.DOMDocument.3.0\\CLSID]\n"
                             "@=\"{F5078F32-C551-11D3-89B9-0000F81FE221}\"\n");
  ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
  // Hiding the built-in classes leaves the file as the source of the answers; the lookup of the
  // 6.0 name, which is not in the file, fails below for that reason.
  platform::SetBuiltinClassesHiddenForTest(true);
  platform::Guid clsid;
  EXPECT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.3.0", &clsid), kOk);
  // The first field of the class identifier is enough to show that the value was read from the
  // file and parsed as hexadecimal.
  EXPECT_EQ(clsid.data1, 0xF5078F32u);
  EXPECT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.6.0", &clsid), Hr(platform::CO_E_CLASSSTRING));
  void* object = nullptr;
  // Finding an identifier for a name does not make the class available: creation fails and leaves
  // the object pointer null.
  EXPECT_EQ(platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, platform::IID_IUnknown, &object),
            Hr(platform::REGDB_E_CLASSNOTREG));
  EXPECT_EQ(object, nullptr);
  // The switch and the environment variable act on the whole process and would disturb later
  // tests. The checks in between are EXPECT and not ASSERT, so a failed one does not skip this
  // clean-up.
  platform::SetBuiltinClassesHiddenForTest(false);
  ::unsetenv("FENNOR_REGISTRY");
}

TEST(MsxmlTest, ValidationChecksAgainstTheDtdOnlyWhenThereIsOne) {
  const std::string invalid = "<!DOCTYPE r [<!ELEMENT r (a)><!ELEMENT a EMPTY>]><r><b/></r>";
  const std::string valid = "<!DOCTYPE r [<!ELEMENT r (a)><!ELEMENT a EMPTY>]><r><a/></r>";
  const std::string without_dtd = "<r><b/></r>";
  // Has a DTD that declares an entity but no elements. With validation on it must still load,
  // although r and b are undeclared.
  const std::string entities_only = "<!DOCTYPE r [<!ENTITY e 'x'>]><r><b>&e;</b></r>";
  struct Case {
    const std::string* bytes;
    bool validate;
    bool loads;
  };
  // The invalid document contains b where its DTD demands a. It fails with validation on and loads
  // with it off, while the document without a DTD loads either way.
  for (const Case& c : {Case{&invalid, true, false}, Case{&invalid, false, true}, Case{&valid, true, true},
                        Case{&without_dtd, true, true}, Case{&without_dtd, false, true},
                        Case{&entities_only, true, true}}) {
    SCOPED_TRACE(*c.bytes + (c.validate ? " validated" : " not validated"));
    ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
    const Bstr name("ProhibitDTD");
    ASSERT_EQ(document->setProperty(name.get(), testing_support::BoolVariant(false)), kOk);
    ASSERT_EQ(document->put_validateOnParse(c.validate ? platform::VARIANT_TRUE : platform::VARIANT_FALSE), kOk);
    // Starts as the opposite of the expected value, so the load has to set it.
    bool loaded = !c.loads;
    LoadBytes(document.get(), *c.bytes, &loaded);
    EXPECT_EQ(loaded, c.loads);
    ComPtr<platform::IXMLDOMParseError> error;
    ASSERT_EQ(document->get_parseError(error.Out()), kOk);
    int32_t code = 0;
    Bstr reason;
    error->get_errorCode(&code);
    error->get_reason(reason.Out());
    if (c.loads) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_EQ(static_cast<uint32_t>(code), platform::XML_E_PARSE);
      EXPECT_NE(reason.Utf8().find("b"), std::string::npos) << reason.Utf8();
    }
  }
  // A clone keeps the setting.
  ComPtr<platform::IXMLDOMDocument2> lenient = LoadedDocument("<r/>");
  ASSERT_EQ(lenient->put_validateOnParse(platform::VARIANT_FALSE), kOk);
  ComPtr<platform::IXMLDOMNode> copy;
  // Here the document itself is cloned and not its root, so the copy answers to the document
  // interface.
  ASSERT_EQ(lenient->cloneNode(platform::VARIANT_TRUE, copy.Out()), kOk);
  ComPtr<platform::IXMLDOMDocument2> clone;
  ASSERT_EQ(copy->QueryInterface(platform::IID_IXMLDOMDocument2, clone.OutVoid()), kOk);
  bool loaded = false;
  // The same bytes failed in the table above with validation on. That they load here shows that
  // the clone took over the switched-off setting.
  LoadBytes(clone.get(), invalid, &loaded);
  EXPECT_TRUE(loaded);
}

// Prints the parameter in three ways, separated by bars: as a string, as a number plus one, and
// negated as a boolean. Together they reveal the XPath type that arrived. The default 'unset'
// would appear if the parameter did not reach the stylesheet.
constexpr char kParamStylesheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:param name=\"p\" select=\"'unset'\"/>"
    "<xsl:template match=\"/\"><xsl:value-of select=\"$p\"/>|<xsl:value-of select=\"$p + 1\"/>|"
    "<xsl:value-of select=\"not($p)\"/></xsl:template></xsl:stylesheet>";

TEST(MsxmlTest, ParametersReachTheStylesheetByNameAndType) {
  struct Case {
    platform::VARIANT value;
    const char* expected;
  };
  platform::VARIANT text;
  platform::VariantInit(&text);
  text.vt = platform::VT_BSTR;
  // Contains both kinds of quote, which no XPath 1.0 string literal can hold, so the value cannot
  // simply be pasted into an expression.
  const Bstr quoted("it's \"2\"");
  text.bstrVal = quoted.get();
  platform::VARIANT number;
  platform::VariantInit(&number);
  number.vt = platform::VT_R8;
  number.dblVal = 2.5;
  platform::VARIANT whole;
  platform::VariantInit(&whole);
  whole.vt = platform::VT_I4;
  whole.lVal = -7;
  platform::VARIANT huge;
  platform::VariantInit(&huge);
  huge.vt = platform::VT_R8;
  huge.dblVal = 1e300;
  platform::VARIANT empty;
  platform::VariantInit(&empty);
  // A text that is no number gives NaN, and -7 + 1 gives -6. The boolean false counts as 0, so the
  // sum is 1 and the negation true; passed as the string "false" it would have given NaN and
  // false. Adding 1 to 1e300 is lost in the precision of a double. The empty variant behaves as an
  // empty string.
  for (const Case& c : {Case{text, "it's \"2\"|NaN|false"}, Case{number, "2.5|3.5|false"},
                        Case{whole, "-7|-6|false"}, Case{testing_support::BoolVariant(true), "true|2|false"},
                        Case{testing_support::BoolVariant(false), "false|1|true"},
                        Case{huge, "1e+300|1e+300|false"}, Case{empty, "|NaN|true"}}) {
    SCOPED_TRACE(c.expected);
    platform::HRESULT compile = kOk;
    ComPtr<platform::IXSLProcessor> processor = ProcessorFor(kParamStylesheet, "<r/>", &compile);
    ASSERT_TRUE(processor);
    const Bstr name("p");
    ASSERT_EQ(processor->addParameter(name.get(), c.value, nullptr), kOk);
    std::string output;
    ASSERT_EQ(RunInto(processor.get(), &output), kOk) << LastErrorText();
    EXPECT_EQ(output, c.expected);
  }
  // A later value of the name replaces the earlier one; an unknown name
  // changes nothing.
  platform::HRESULT compile = kOk;
  ComPtr<platform::IXSLProcessor> processor = ProcessorFor(kParamStylesheet, "<r/>", &compile);
  ASSERT_TRUE(processor);
  const Bstr name("p");
  const Bstr other("q");
  ASSERT_EQ(processor->addParameter(name.get(), number, nullptr), kOk);
  ASSERT_EQ(processor->addParameter(name.get(), whole, nullptr), kOk);
  ASSERT_EQ(processor->addParameter(other.get(), number, nullptr), kOk);
  std::string output;
  ASSERT_EQ(RunInto(processor.get(), &output), kOk) << LastErrorText();
  // The value set last was -7, hence -7 and -6 as in the table; the 2.5 given first for p and the
  // one given for q leave no trace.
  EXPECT_EQ(output, "-7|-6|false");
  // Refused: no name, a namespace, a value type without an XPath form.
  const Bstr space("urn:x");
  platform::VARIANT object;
  platform::VariantInit(&object);
  object.vt = platform::VT_DISPATCH;
  // The pointer is null, but the type alone is reason enough for the refusal.
  object.pdispVal = nullptr;
  EXPECT_EQ(processor->addParameter(nullptr, number, nullptr), Hr(platform::E_INVALIDARG));
  EXPECT_EQ(processor->addParameter(name.get(), number, space.get()), Hr(platform::E_INVALIDARG));
  EXPECT_EQ(processor->addParameter(name.get(), object, nullptr), Hr(platform::E_INVALIDARG));
}

// A stream that answers IStream but not ISequentialStream.
class PositionedStream final : public platform::IStream {
 public:
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    // Lists IStream alone, so a query for ISequentialStream is turned down although IStream
    // derives from it. A processor that asks only for the base interface could not write here.
    return platform::AnswerInterface(this, iid, {&platform::IID_IStream}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  platform::HRESULT Write(const void* data, uint32_t size, uint32_t* written) override {
    // Takes all of the bytes and reports the full size, so the writer sees no short writes. The
    // count is optional and the pointer may be null.
    bytes_.append(static_cast<const char*>(data), size);
    if (written) *written = size;
    return kOk;
  }
  // This and the following methods refuse with E_NOTIMPL: a processor that seeks, commits or asks
  // for the size, and relies on the answer, would fail the test.
  platform::HRESULT Read(void*, uint32_t, uint32_t*) override { return NotImplemented(); }
  platform::HRESULT Seek(int64_t, uint32_t, uint64_t*) override { return NotImplemented(); }
  platform::HRESULT SetSize(uint64_t) override { return NotImplemented(); }
  platform::HRESULT CopyTo(platform::IStream*, uint64_t, uint64_t*, uint64_t*) override { return NotImplemented(); }
  platform::HRESULT Commit(uint32_t) override { return NotImplemented(); }
  platform::HRESULT Revert() override { return NotImplemented(); }
  platform::HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return NotImplemented(); }
  platform::HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return NotImplemented(); }
  platform::HRESULT Stat(platform::STATSTG*, uint32_t) override { return NotImplemented(); }
  platform::HRESULT Clone(platform::IStream**) override { return NotImplemented(); }
  const std::string& bytes() const { return bytes_; }

 private:
  static platform::HRESULT NotImplemented() { return Hr(platform::E_NOTIMPL); }

  platform::ComRefCount count_;
  std::string bytes_;
};

TEST(MsxmlTest, OutputGoesToAStreamOfferingOnlyIStream) {
  platform::HRESULT compile = kOk;
  ComPtr<platform::IXSLProcessor> processor = ProcessorFor(Fixture("orders.xsl"), Fixture("orders.xml"), &compile);
  ASSERT_TRUE(processor);
  ComPtr<PositionedStream> stream(new PositionedStream);
  platform::VARIANT v;
  platform::VariantInit(&v);
  // Passed as a plain IUnknown, so the processor has to find out by itself which stream interface
  // the object offers.
  v.vt = platform::VT_UNKNOWN;
  v.punkVal = stream.get();
  ASSERT_EQ(processor->put_output(v), kOk);
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  ASSERT_EQ(processor->transform(&done), kOk) << LastErrorText();
  EXPECT_EQ(done, platform::VARIANT_TRUE);
  // The same bytes that AStylesheetGivesTheExpectedBytes expects, so the kind of stream makes no
  // difference to the output.
  EXPECT_EQ(stream->bytes(), Fixture("orders.expected"));
}

// The brackets make an empty result visible: a document that was not read gives [] while a
// transform that failed may give no output.
constexpr char kDocumentStylesheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:param name=\"u\"/>"
    "<xsl:template match=\"/\">[<xsl:value-of select=\"document($u)\"/>]</xsl:template></xsl:stylesheet>";

TEST(MsxmlTest, DocumentReadsOnlyFilesBelowTheReadRoot) {
  testing_support::TempDir dir("fennor_msxml_docfn_");
  // The read root is a directory below the temporary one, so secret.xml lies just outside it and
  // can be reached with a single parent step.
  const std::string root = dir / "app";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  testing_support::WriteFile(root + "/sub/data.xml", "<d>inside</d>");
  testing_support::WriteFile(dir / "secret.xml", "<s>TOP-SECRET</s>");
  // The link's own path is below the root but its target is not, so comparing path texts is not
  // enough and the link has to be resolved.
  ASSERT_EQ(::symlink((dir / "secret.xml").c_str(), (root + "/link.xml").c_str()), 0);
  LoopbackListener listener;
  const std::string http = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.xml";
  struct Case {
    std::string uri;
    bool limited;
    const char* expected;
  };
  // document() takes a URI reference: the absolute paths are given in that
  // form, percent-encoded.
  using testing_support::UriPath;
  // The first four forms name the same file below the root: relative, absolute, as a file URI, and
  // with a parent step that stays inside. The fifth repeats the relative form without a read root
  // and gets nothing, so reading is off until a root is set. The remaining ones lead outside by a
  // parent step, an absolute path, a link or the network.
  const Case cases[] = {
      {"sub/data.xml", true, "[inside]"},
      {UriPath(root + "/sub/data.xml"), true, "[inside]"},
      {"file://" + UriPath(root + "/sub/data.xml"), true, "[inside]"},
      {"sub/../sub/data.xml", true, "[inside]"},
      {"sub/data.xml", false, "[]"},
      {"../secret.xml", true, "[]"},
      {UriPath(dir / "secret.xml"), true, "[]"},
      {"file://" + UriPath(dir / "secret.xml"), true, "[]"},
      {"link.xml", true, "[]"},
      {"file:///etc/passwd", true, "[]"},
      {http, true, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + (c.limited ? " limited" : " without limits"));
    platform::HRESULT compile = kOk;
    ComPtr<platform::IXSLProcessor> processor = ProcessorFor(kDocumentStylesheet, "<r/>", &compile);
    ASSERT_TRUE(processor);
    if (c.limited) {
      // The first member is the read root and the second the time limit in milliseconds, which the
      // next test sets to 200.
      ASSERT_EQ(platform::SetXslLimits(processor.get(), platform::XslLimits{root, 0}), kOk);
    }
    const Bstr name("u");
    const Bstr uri(c.uri);
    platform::VARIANT value;
    platform::VariantInit(&value);
    value.vt = platform::VT_BSTR;
    value.bstrVal = uri.get();
    ASSERT_EQ(processor->addParameter(name.get(), value, nullptr), kOk);
    std::string output;
    const platform::HRESULT result = RunInto(processor.get(), &output);
    // A refused document may fail the transform or just count as empty, so those rows do not check
    // the result, only that nothing leaked into the output.
    if (std::string(c.expected) == "[inside]") {
      EXPECT_EQ(result, kOk) << LastErrorText();
      EXPECT_EQ(output, c.expected);
    } else {
      EXPECT_EQ(output.find("TOP-SECRET"), std::string::npos);
      // The password file usually has a line that starts with this text, so its presence would
      // mean that the file was read.
      EXPECT_EQ(output.find("root:"), std::string::npos);
      EXPECT_TRUE(output.empty() || output == "[]") << output;
    }
  }
  EXPECT_FALSE(listener.Connected());
}

TEST(MsxmlTest, ATransformPastItsTimeLimitStopsAndTheNextOneRuns) {
  std::string input = "<r>";
  // Four nested loops over 300 elements make 300 to the fourth power, 8.1 thousand million passes,
  // each counting 300 nodes again. That cannot finish within the limit of 200 ms.
  for (int i = 0; i < 300; ++i) input += "<i/>";
  input += "</r>";
  const std::string endless =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:output method=\"text\"/><xsl:template match=\"/\">"
      "<xsl:for-each select=\"//i\"><xsl:for-each select=\"//i\"><xsl:for-each select=\"//i\">"
      "<xsl:for-each select=\"//i\"><xsl:value-of select=\"count(//i)\"/></xsl:for-each>"
      "</xsl:for-each></xsl:for-each></xsl:for-each></xsl:template></xsl:stylesheet>";
  platform::HRESULT compile = kOk;
  ComPtr<platform::IXSLProcessor> processor = ProcessorFor(endless, input, &compile);
  ASSERT_TRUE(processor);
  ASSERT_EQ(platform::SetXslLimits(processor.get(), platform::XslLimits{"", 200}), kOk);
  const std::clock_t started = std::clock();
  std::string output;
  EXPECT_EQ(RunInto(processor.get(), &output), Hr(platform::XSLT_E_FAILED));
  // The message has to name the configured limit, which tells this failure from others with the
  // same HRESULT.
  EXPECT_NE(LastErrorText().find("time limit of 200 ms"), std::string::npos);
  EXPECT_LT(static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC, 10.0);
  // The loops produce text from the first pass on; none of it may reach the caller when the
  // transform is stopped.
  EXPECT_EQ(output, "");
  // A transform with a limit it keeps runs to its end.
  ComPtr<platform::IXSLProcessor> quick = ProcessorFor(Fixture("orders.xsl"), Fixture("orders.xml"), &compile);
  ASSERT_TRUE(quick);
  // Five seconds are ample for this small stylesheet. The full output below shows that a limit
  // which is set but not reached does not cut anything off.
  ASSERT_EQ(platform::SetXslLimits(quick.get(), platform::XslLimits{"", 5000}), kOk);
  EXPECT_EQ(RunInto(quick.get(), &output), kOk) << LastErrorText();
  EXPECT_EQ(output, Fixture("orders.expected"));
}

}  // namespace
