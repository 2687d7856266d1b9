// The XML layer over libxml2 and libxslt: loading in several encodings,
// parse errors, selection, private clones, refusal of external content and
// entity bombs, XSLT, and the class registry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/com_registry.h"
#include "platform/msxml.h"
#include "tests/msxml_doc.h"
#include "tests/temp_dir.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Hr;
using platform::kOk;
using testing_support::LoadBytes;
using testing_support::LoadedDocument;
using testing_support::NewDocument;
using testing_support::XmlOf;

constexpr char kOrders[] = "<orders><order uid=\"a\" n=\"1\">x</order><order n=\"2\"/><note uid=\"b\">y</note></orders>";

ComPtr<platform::IXMLDOMElement> RootOf(platform::IXMLDOMDocument* document) {
  ComPtr<platform::IXMLDOMElement> root;
  EXPECT_EQ(document->get_documentElement(root.Out()), kOk);
  return root;
}

ComPtr<platform::IXMLDOMNodeList> Select(platform::IXMLDOMNode* node, const char* query) {
  ComPtr<platform::IXMLDOMNodeList> list;
  const Bstr xpath(query);
  EXPECT_EQ(node->selectNodes(xpath.get(), list.Out()), kOk) << query;
  return list;
}

int32_t Length(platform::IXMLDOMNodeList* list) {
  int32_t length = -1;
  EXPECT_EQ(list->get_length(&length), kOk);
  return length;
}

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
  return usage.ru_maxrss;
}

ParseFailure FailedLoad(const std::string& bytes, bool prohibit_dtd) {
  ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
  const Bstr name("ProhibitDTD");
  EXPECT_EQ(document->setProperty(name.get(), testing_support::BoolVariant(prohibit_dtd)), kOk);
  bool loaded = true;
  EXPECT_EQ(LoadBytes(document.get(), bytes, &loaded), Hr(platform::S_FALSE));
  EXPECT_FALSE(loaded);
  ComPtr<platform::IXMLDOMElement> root;
  EXPECT_EQ(document->get_documentElement(root.Out()), Hr(platform::S_FALSE)) << "a failed load leaves no tree";
  ComPtr<platform::IXMLDOMParseError> error;
  EXPECT_EQ(document->get_parseError(error.Out()), kOk);
  ParseFailure failure;
  Bstr src_text;
  Bstr reason;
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
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                             "<r a=\"\xE9t\xE9\"><b uid=\"1\">\xFC\xDF &#8364;?</b></r>";
  std::string utf16 = "\xFF\xFE";
  const std::u16string wide = u"<r a=\"\u00E9t\u00E9\"><b uid=\"1\">\u00FC\u00DF \u20AC?</b></r>";
  for (char16_t unit : wide) {
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>(unit >> 8);
  }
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
    EXPECT_EQ(static_cast<uint32_t>(failure.code), platform::XML_E_PARSE);
    EXPECT_EQ(failure.line, c.line);
    EXPECT_EQ(failure.column, c.column) << failure.reason;
    EXPECT_EQ(failure.src_text, c.src_text);
    EXPECT_NE(failure.reason.find(c.reason_part), std::string::npos) << failure.reason;
  }
}

TEST(MsxmlTest, AGoodLoadHasAParseErrorOfCodeZero) {
  ComPtr<platform::IXMLDOMDocument2> document = LoadedDocument("<r/>");
  ComPtr<platform::IXMLDOMParseError> error;
  ASSERT_EQ(document->get_parseError(error.Out()), kOk);
  int32_t code = -1;
  EXPECT_EQ(error->get_errorCode(&code), kOk);
  EXPECT_EQ(code, 0);
}

TEST(MsxmlTest, SelectionAndPrivateClonesLeaveTheMasterUntouched) {
  ComPtr<platform::IXMLDOMDocument2> master = LoadedDocument(kOrders);
  const std::string before = XmlOf(master.get());
  EXPECT_EQ(Length(Select(master.get(), "//*[@uid]").get()), 2);

  ComPtr<platform::IXMLDOMNode> copy;
  ASSERT_EQ(RootOf(master.get())->cloneNode(platform::VARIANT_TRUE, copy.Out()), kOk);
  ComPtr<platform::IXMLDOMElement> copy_root;
  ASSERT_EQ(copy->QueryInterface(platform::IID_IXMLDOMElement, copy_root.OutVoid()), kOk);
  ComPtr<platform::IXMLDOMDocument2> clone = NewDocument();
  ASSERT_EQ(clone->putref_documentElement(copy_root.get()), kOk);
  // The element now belongs to the clone: a second document gets a copy.
  ComPtr<platform::IXMLDOMDocument2> second = NewDocument();
  ASSERT_EQ(second->putref_documentElement(copy_root.get()), kOk);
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
  platform::VariantClear(&value);
  const Bstr n("n");
  const Bstr changed("<1&\"");
  EXPECT_EQ(order->setAttribute(n.get(), Text(changed)), kOk);
  const Bstr text("new & text");
  EXPECT_EQ(order->put_text(text.get()), kOk);
  ComPtr<platform::IXMLDOMNode> past_end;
  EXPECT_EQ(marked->get_item(2, past_end.Out()), Hr(platform::S_FALSE));

  // An element has no node value; an attribute has.
  EXPECT_EQ(order->put_nodeValue(Text(text)), Hr(platform::E_FAIL));
  ComPtr<platform::IXMLDOMNode> attribute;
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
  EXPECT_EQ(XmlOf(RootOf(second.get()).get()), kOrders);
}

TEST(MsxmlTest, PropertiesAreCheckedByNameAndType) {
  ComPtr<platform::IXMLDOMDocument2> document = NewDocument();
  struct Case {
    const char* name;
    platform::VARIANT value;
    platform::HRESULT result;
  };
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
  ASSERT_EQ(platform::GetErrorInfo(&info), kOk);
  ComPtr<platform::IErrorInfo> held(info);
  std::u16string description;
  held->GetDescription(&description);
  EXPECT_EQ(description, u"Unknown property 'NoSuchProperty'.");
}

// A TCP listener on 127.0.0.1 that tells whether anyone connected.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }
  bool Connected() const {
    pollfd poll_fd{fd_, POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(MsxmlTest, ExternalContentIsNeverFetched) {
  testing_support::TempDir dir("fennor_msxml_");
  testing_support::WriteFile(dir / "secret.txt", "TOP-SECRET");
  testing_support::WriteFile(dir / "secret.dtd", "<!ENTITY s 'TOP-SECRET'>");
  LoopbackListener listener;
  const std::string file = "file://" + dir / "secret.txt";
  const std::string http = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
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
    document->setProperty(name.get(), testing_support::BoolVariant(false));
    bool loaded = false;
    LoadBytes(document.get(), bytes, &loaded);
    EXPECT_EQ(XmlOf(document.get()).find("TOP-SECRET"), std::string::npos);
  }
  EXPECT_FALSE(listener.Connected());
}

TEST(MsxmlTest, BombsAndMonstersEndInAParseError) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 12; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><lolz>&lol12;</lolz>";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const std::string huge_attribute = "<r a=\"" + std::string(11 * 1024 * 1024, 'x') + "\"/>";
  struct Case {
    const char* what;
    const std::string* bytes;
  };
  for (const Case& c : {Case{"billion laughs", &laughs}, Case{"deep nesting", &deep},
                        Case{"huge attribute", &huge_attribute}}) {
    const std::clock_t started = std::clock();
    const long peak_before = PeakResidentKilobytes();
    const ParseFailure failure = FailedLoad(*c.bytes, false);
    EXPECT_EQ(static_cast<uint32_t>(failure.code), platform::XML_E_PARSE) << c.what;
    EXPECT_FALSE(failure.reason.empty()) << c.what;
    EXPECT_LE(failure.src_text.size(), 4096u) << c.what;
    // Generous bounds, sanitizers included: a parser that expanded the
    // entities would take minutes and gigabytes.
    EXPECT_LT(static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC, 20.0) << c.what;
    EXPECT_LT(PeakResidentKilobytes() - peak_before, 512L * 1024) << c.what;
  }
}

// Runs a stylesheet over a document; the result and the bytes written.
platform::HRESULT Transform(const std::string& stylesheet, const std::string& input, std::string* output) {
  ComPtr<platform::IXMLDOMDocument2> style = LoadedDocument(stylesheet);
  ComPtr<platform::IXMLDOMDocument2> document = LoadedDocument(input);
  ComPtr<platform::IXSLTemplate> compiled =
      testing_support::NewXmlObject<platform::IXSLTemplate>(u"Msxml2.XSLTemplate.6.0", platform::IID_IXSLTemplate);
  platform::HRESULT result = compiled->putref_stylesheet(style.get());
  if (platform::Failed(result)) return result;
  ComPtr<platform::IXSLProcessor> processor;
  EXPECT_EQ(compiled->createProcessor(processor.Out()), kOk);
  ComPtr<platform::ByteStream> stream(platform::ByteStream::Create());
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_DISPATCH;
  v.pdispVal = document.get();
  EXPECT_EQ(processor->put_input(v), kOk);
  v.vt = platform::VT_UNKNOWN;
  v.punkVal = stream.get();
  EXPECT_EQ(processor->put_output(v), kOk);
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  result = processor->transform(&done);
  EXPECT_EQ(done == platform::VARIANT_TRUE, !platform::Failed(result));
  *output = stream->bytes();
  return result;
}

std::string Fixture(const char* name) { return testing_support::ReadFile(std::string(FENNOR_FIXTURES_DIR) + "/msxml/" + name); }

TEST(MsxmlTest, AStylesheetGivesTheExpectedBytes) {
  std::string output;
  EXPECT_EQ(Transform(Fixture("orders.xsl"), Fixture("orders.xml"), &output), kOk);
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
  const std::string text = platform::Utf8FromBstr(description.data(), description.size());
  EXPECT_NE(text.find("'twice'"), std::string::npos) << text;
  EXPECT_NE(text.find("msxsl:script"), std::string::npos) << text;
}

TEST(MsxmlTest, ABrokenStylesheetFailsToCompileWithItsReason) {
  std::string output;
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
    EXPECT_EQ(one.get(), two.get());
  }
  platform::Guid clsid;
  EXPECT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.5.0", &clsid), Hr(platform::CO_E_CLASSSTRING));
}

TEST(MsxmlTest, RegistryProgIDsResolveButOnlyBuiltInClassesAreCreated) {
  testing_support::TempDir dir("fennor_msxml_reg_");
  const std::string registry = dir / "registry.reg";
  testing_support::WriteFile(registry,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Msxml2.DOMDocument.3.0\\CLSID]\n"
                             "@=\"{F5078F32-C551-11D3-89B9-0000F81FE221}\"\n");
  ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
  platform::SetBuiltinClassesHiddenForTest(true);
  platform::Guid clsid;
  EXPECT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.3.0", &clsid), kOk);
  EXPECT_EQ(clsid.data1, 0xF5078F32u);
  EXPECT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.6.0", &clsid), Hr(platform::CO_E_CLASSSTRING));
  void* object = nullptr;
  EXPECT_EQ(platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, platform::IID_IUnknown, &object),
            Hr(platform::REGDB_E_CLASSNOTREG));
  EXPECT_EQ(object, nullptr);
  platform::SetBuiltinClassesHiddenForTest(false);
  ::unsetenv("FENNOR_REGISTRY");
}

}  // namespace
