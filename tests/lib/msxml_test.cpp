// The msxml:: built-ins as pages call them: documents parsed from text and
// bytes in their declared encodings, validation both ways, the cached XML
// files as private clones, transformations into the response (compared with
// xsltproc on the same files), the internal checks and the errors of bad
// arguments, and what stylesheets may read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/com/scripthost.h"
#include "common/host/global.h"
#include "tests/code_page_1252.h"
#include "tests/command_output.h"
#include "tests/loopback_listener.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"
#include "tests/uri_path.h"

namespace testing_support {
namespace {

constexpr char kMsxmlOrders[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<orders>\n"
    "  <order id=\"1\" customer=\"Zo\xC3\xAB\"><item qty=\"2\">Bolts</item><item qty=\"5\">Nuts</item></order>\n"
    "  <order id=\"2\" customer=\"Ana\xC3\xAFs\"><item qty=\"1\">Gear</item></order>\n"
    "</orders>\n";

// Every item with its parameters: a text, a number and one left unset.
constexpr char kMsxmlParamsXsl[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    "  <xsl:output method=\"xml\" encoding=\"ISO-8859-1\" indent=\"yes\"/>\n"
    "  <xsl:param name=\"title\" select=\"'none'\"/>\n"
    "  <xsl:param name=\"limit\" select=\"0\"/>\n"
    "  <xsl:param name=\"unset\" select=\"'default'\"/>\n"
    "  <xsl:template match=\"/orders\">\n"
    "    <report title=\"{$title}\" unset=\"{$unset}\">\n"
    "      <xsl:for-each select=\"order/item[@qty &gt;= $limit]\">\n"
    "        <xsl:sort select=\".\"/>\n"
    "        <line who=\"{../@customer}\"><xsl:value-of select=\".\"/> x <xsl:value-of select=\"@qty\"/></line>\n"
    "      </xsl:for-each>\n"
    "    </report>\n"
    "  </xsl:template>\n"
    "</xsl:stylesheet>\n";

// The text of every "v" element, between brackets.
constexpr char kMsxmlListXsl[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\" encoding=\"UTF-8\"/>"
    "<xsl:template match=\"/\"><xsl:for-each select=\"//v\">[<xsl:value-of select=\".\"/>]</xsl:for-each>"
    "</xsl:template></xsl:stylesheet>";

class MsxmlBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.WriteFile("/orders.xml", kMsxmlOrders);
    runner_.WriteFile("/params.xsl", kMsxmlParamsXsl);
    runner_.WriteFile("/list.xsl", kMsxmlListXsl);
    runner_.WriteFile("/bad.xml", "<r>\n<a></b></r>");
  }
  // The page's output, or the code of the error that left it.
  std::string Run(const std::string& page) { return runner_.RunText(page).CodeOrOutput(); }
  // The code of the error that left the page and its parameters named.
  std::string Failure(const std::string& page, const std::vector<const char*>& names) {
    const PageRun run = runner_.RunText(page);
    std::string text = run.Code();
    for (const char* name : names) text += std::string(" ") + name + "=" + run.Param(name);
    return text;
  }

  PageRunner runner_;
};

// The cases whose texts are Windows-1252: CTest runs them with
// FENNOR_ACP=1252.
class MsxmlBuiltinsCp1252Test : public testing_support::CodePage1252<MsxmlBuiltinsTest> {};

// The base64 text of bytes.
std::string Base64Of(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) text += kDigits[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    text += kDigits[(v >> 18) & 63];
    text += kDigits[(v >> 12) & 63];
    text += two ? kDigits[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

// UTF-16LE with a byte order mark of an ASCII text with one "é".
std::string Utf16Document() {
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><v>caf\xE9</v></r>";
  std::string bytes = "\xFF\xFE";
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

TEST_F(MsxmlBuiltinsTest, DocumentsParseAsTheirBytesDeclare) {
  struct Case {
    std::string source;
  };
  const std::vector<Case> cases = {
      {"msxml::parse_xml('<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><v>caf\xC3\xA9</v></r>')"},
      {"msxml::parse_xml('<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><v>caf\xE9</v></r>')"},
      {"msxml::parse_xml(base64_decode('" + Base64Of(Utf16Document()) + "'))"},
      {"msxml::parse_xml(base64_decode('" + Base64Of("<r><v>caf\xC3\xA9</v></r>") + "'), false)"},
      {"msxml::load_xml('/cafe.xml')"},
  };
  runner_.WriteFile("/cafe.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><v>caf\xE9</v></r>");
  for (const Case& c : cases) {
    EXPECT_EQ(Run("${d = " + c.source + "}${msxml::transform(d, '/list.xsl')}"), "[caf\xC3\xA9]") << c.source;
  }
}

TEST_F(MsxmlBuiltinsCp1252Test, MalformedTextIsS028WithoutAFile) {
  EXPECT_EQ(Failure("${msxml::parse_xml('<r>\n <a>caf\xC3\xA9</b></r>')}", {"row", "col", "srctext", "reason", "file"}),
            "S028 row=2 col=13 srctext= <a>caf\xE9</b></r> reason=Opening and ending tag mismatch: a line 2 and b "
            "file=");
  // A cached file that does not parse names itself, for load_xml and
  // transform alike.
  for (const char* page : {"${msxml::load_xml('/bad.xml')}", "${msxml::transform('/bad.xml', '/list.xsl')}"}) {
    EXPECT_EQ(Failure(page, {"row", "file"}), "S028 row=2 file=/bad.xml") << page;
  }
}

// A document of sixteen "v" elements of 1048568 bytes each and blanks
// before its end tag: 16 M bytes (the largest byte array) with 9 blanks.
std::string SixteenMegabyteDocument(size_t blanks) {
  std::string bytes = "<r>";
  for (int i = 0; i < 16; ++i) bytes += "<v>" + std::string(1048568, 'a') + "</v>";
  return bytes + std::string(blanks, ' ') + "</r>";
}

TEST_F(MsxmlBuiltinsTest, ParseXmlReadsTextsUpToTheLargestByteArray) {
  // A text beyond the largest byte array is refused as an array that
  // cannot be made, before anything is parsed.
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"<r><v>caf\xC3\xA9</v></r>", "v=1"},
      {"", "S028 method= code= reason=Document is empty"},
      {SixteenMegabyteDocument(9), "v=16"},
      {SixteenMegabyteDocument(10), "S014 method=SafeArrayCreateVector code=0x8007000E reason="},
  };
  for (const Case& c : cases) {
    PageInput input;
    input.variables = {{"x", c.bytes}};
    const PageRun run = runner_.RunText("${d = msxml::parse_xml(x)}v=${d.selectNodes('//v').length}", input);
    std::string outcome = run.exception ? run.Code() : run.output;
    if (run.exception) {
      for (const char* name : {"method", "code", "reason"}) outcome += std::string(" ") + name + "=" + run.Param(name);
    }
    EXPECT_EQ(outcome, c.outcome) << c.bytes.size();
  }
}

TEST_F(MsxmlBuiltinsTest, ValidationFollowsTheSecondArgument) {
  const std::string invalid = "<!DOCTYPE r [<!ELEMENT r (v)><!ELEMENT v (#PCDATA)>]><r><v>a</v><v>b</v></r>";
  const std::string without_dtd = "<r><v>a</v><v>b</v></r>";
  struct Case {
    std::string arguments;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"'" + invalid + "'", "S028"},
      {"'" + invalid + "', true", "S028"},
      {"'" + invalid + "', false", "[a][b]"},
      {"'" + without_dtd + "'", "[a][b]"},
      {"'" + without_dtd + "', false", "[a][b]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("${d = msxml::parse_xml(" + c.arguments + ")}${msxml::transform(d, '/list.xsl')}"), c.outcome)
        << c.arguments;
  }
}

TEST_F(MsxmlBuiltinsTest, LoadXmlGivesIndependentClonesOrS039) {
  EXPECT_EQ(Run("${a = msxml::load_xml('/orders.xml')}${b = msxml::load_xml('/orders.xml')}${a == b}|${typeof(a)}"),
            "false|object");
  EXPECT_EQ(Failure("${msxml::load_xml('/nosuch.xml')}", {"path"}), "S039 path=/nosuch.xml");
  EXPECT_EQ(Failure("${msxml::load_xml('/nosuch.xml', 'de')}", {"path"}), "S039 path=/nosuch.xml");
}

TEST_F(MsxmlBuiltinsCp1252Test, TransformWritesWhatXsltprocWritesAndGivesUndefined) {
  const std::string expected = ProgramOutput(
      {"xsltproc", "--stringparam", "title", "Zo\xC3\xAB & co", "--stringparam", "limit", "2", "params.xsl", "orders.xml"},
      {.folder = runner_.SourceDir()});
  ASSERT_NE(expected.find("<line who=\"Zo\xEB\">Nuts x 5</line>"), std::string::npos) << expected;
  EXPECT_EQ(Run("${r = msxml::transform('/orders.xml', '/params.xsl', [title => 'Zo\xEB & co', limit => 2])}"
                "${typeof(r)}"),
            expected + "undef");
  EXPECT_EQ(Run("${d = msxml::load_xml('/orders.xml')}${s = msxml::load_xml('/params.xsl')}"
                "${msxml::transform(d, s, [title => 'Zo\xEB & co', limit => '2'])}"),
            expected);
  const std::string plain = ProgramOutput({"xsltproc", "params.xsl", "orders.xml"}, {.folder = runner_.SourceDir()});
  EXPECT_EQ(Run("${p = msxml::get_processor('/params.xsl')}${typeof(p)}|${msxml::transform('/orders.xml', "
                "'/params.xsl')}"),
            "object|" + plain);
}

TEST_F(MsxmlBuiltinsTest, BadArgumentsFailWithTheirCodes) {
  struct Case {
    const char* page;
    std::vector<const char*> names;
    const char* outcome;
  };
  const Case cases[] = {
      // A missing input file is reported as load_xml reports it.
      {"${msxml::transform('/nosuch.xml', '/list.xsl')}", {"path"}, "S039 path=/nosuch.xml"},
      {"${msxml::transform('/orders.xml', '/nosuch.xsl')}", {"expr"}, "W001 expr=proc!=NULL"},
      {"${msxml::get_processor('/nosuch.xsl')}", {"expr"}, "W001 expr=proc!=NULL"},
      {"${msxml::transform('/orders.xml', '/list.xsl', [1])}", {"expr"}, "W001 expr=param_name.Length() > 0"},
      {"${msxml::transform('/orders.xml', '/list.xsl', [x => [1]])}", {"var", "type"}, "W014 var=x type=list"},
      {"${p = msxml::get_processor('/list.xsl')}${msxml::get_processor(p)}", {"obj"}, "S029 obj=p"},
      {"${p = msxml::get_processor('/list.xsl')}${msxml::transform(p, '/list.xsl')}", {"obj"}, "S029 obj=p"},
      {"${p = msxml::get_processor('/list.xsl')}${msxml::transform('/orders.xml', p)}", {"obj"}, "S029 obj=p"},
      // No row takes a number, so a number as document or stylesheet finds
      // no function.
      {"${n = 5}${msxml::transform(n, '/list.xsl')}", {}, "S005"},
      {"${n = 5}${msxml::transform('/orders.xml', n, [a => 1])}", {}, "S005"},
      {"${n = 5}${msxml::get_processor(n)}", {}, "S005"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(c.page, c.names), c.outcome) << c.page;
}

TEST_F(MsxmlBuiltinsTest, StylesheetsReadOnlyFilesBelowTheSourceDirectory) {
  TempDir outside("fennor_msxml_outside_");
  WriteFile(outside / "secret.xml", "<s>TOP-SECRET</s>");
  runner_.WriteFile("/data/inside.xml", "<d>inside</d>");
  runner_.WriteFile("/read.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                    "<xsl:output method=\"text\"/><xsl:param name=\"u\"/>"
                    "<xsl:template match=\"/\">[<xsl:value-of select=\"document($u)\"/>]</xsl:template>"
                    "</xsl:stylesheet>");
  // A refused read stops the transform; the network is never asked. The
  // absolute paths are given as URI references, percent-encoded.
  LoopbackListener listener;
  struct Case {
    std::string uri;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"data/inside.xml", "[inside]"},
      {UriPath(runner_.SourceDir() + "/data/inside.xml"), "[inside]"},
      {"file://" + UriPath(outside / "secret.xml"), "S014"},
      {"file:///etc/passwd", "S014"},
      {"../.." + UriPath(outside / "secret.xml"), "S014"},
      {"http://127.0.0.1:" + std::to_string(listener.port()) + "/inside.xml", "S014"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("${msxml::transform('/orders.xml', '/read.xsl', [u => '" + c.uri + "'])}"), c.outcome) << c.uri;
  }
  EXPECT_FALSE(listener.Connected());
}

// A processor of get_processor runs from a page: its input and output set
// as properties (the output is the response until a document takes its
// place, whose tree becomes the result), then transform.
TEST_F(MsxmlBuiltinsTest, APageRunsAProcessorIntoTheResponseOrADocument) {
  const std::string wrap =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:template match=\"/\"><out><xsl:copy-of select=\"//v\"/></out></xsl:template></xsl:stylesheet>";
  runner_.WriteFile("/wrap.xsl", wrap);
  const std::string input = "${p.input = msxml::parse_xml('<r><v>a</v><v>b</v></r>')}";
  struct Case {
    std::string page;
    const char* outcome;
  } const cases[] = {
      {"${p = msxml::get_processor('/list.xsl')}" + input + "${done = p.transform()}|${done}", "[a][b]|true"},
      {"${p = msxml::get_processor(msxml::parse_xml('" + wrap + "'))}" + input +
           "${o = msxml::create_document()}${p.output = o}${done = p.transform()}|${done}|"
           "${o.documentElement.nodeName}|${o.documentElement.childNodes.length}",
       "|true|out|2"},
      {"${p = msxml::get_processor('/wrap.xsl')}" + input +
           "${o = msxml::create_document()}${p.output = o}${p.transform()}${p.transform()}"
           "${o.documentElement.childNodes.length}",
       "truetrue2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
}

// A relative reference of document() resolves as xsltproc resolves it: a
// text against the stylesheet's own folder, a node against its document's
// folder; never above the source directory.
TEST_F(MsxmlBuiltinsTest, DocumentResolvesAgainstTheStylesheetsFolder) {
  runner_.WriteFile("/other.xml", "<o>root</o>");
  runner_.WriteFile("/sub/other.xml", "<o>sub</o>");
  runner_.WriteFile("/data/other.xml", "<o>data</o>");
  runner_.WriteFile("/data/refs.xml", "<r href=\"other.xml\"/>");
  runner_.WriteFile("/sub/style.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                    "<xsl:output method=\"text\"/><xsl:template match=\"/\">"
                    "[<xsl:value-of select=\"document('other.xml')\"/>]"
                    "[<xsl:value-of select=\"document(/r/@href)\"/>]"
                    "[<xsl:value-of select=\"document('../other.xml')\"/>]"
                    "</xsl:template></xsl:stylesheet>");
  runner_.WriteFile("/sub/climb.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                    "<xsl:output method=\"text\"/><xsl:template match=\"/\">"
                    "[<xsl:value-of select=\"document('../../other.xml')\"/>]"
                    "</xsl:template></xsl:stylesheet>");
  // A file of that name just above the source directory stays unread.
  WriteFile(std::filesystem::path(runner_.SourceDir()).parent_path().string() + "/other.xml", "<o>above</o>");
  const std::string xsltproc =
      ProgramOutput({"xsltproc", "sub/style.xsl", "data/refs.xml"}, {.folder = runner_.SourceDir()});
  EXPECT_EQ(xsltproc, "[sub][data][root]");
  EXPECT_EQ(Run("${msxml::transform('/data/refs.xml', '/sub/style.xsl')}"), xsltproc);
  EXPECT_EQ(Run("${msxml::transform('/data/refs.xml', '/sub/climb.xsl')}"), "S014");
}

// What the XML libraries said of a failure is in the error's details: the
// file, the line and their words.
TEST_F(MsxmlBuiltinsTest, FailuresCarryTheLibrariesWordsInTheirDetails) {
  runner_.WriteFile("/unknown.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
                    "<xsl:template match=\"/\">\n<xsl:value-of select=\"no-such-function()\"/>\n"
                    "</xsl:template></xsl:stylesheet>");
  runner_.WriteFile("/unread.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
                    "<xsl:template match=\"/\">\n<xsl:value-of select=\"document('missing.xml')\"/>\n"
                    "</xsl:template></xsl:stylesheet>");
  const struct {
    const char* page;
    const char* code;
    std::vector<const char*> said;
  } cases[] = {
      {"${msxml::load_xml('/bad.xml')}", "S028", {"/bad.xml:2:8: Opening and ending tag mismatch: a line 2 and b\n<a></b></r>"}},
      {"${msxml::parse_xml('<r>\n <a>x</b></r>')}", "S028",
       {"(text):2:10: Opening and ending tag mismatch: a line 2 and b\n <a>x</b></r>"}},
      {"${msxml::transform('/orders.xml', '/unknown.xsl')}", "S014", {"IXSLProcessor::transform: Unregistered function"}},
      {"${msxml::transform('/orders.xml', '/unread.xsl')}", "S014",
       {"IXSLProcessor::transform: runtime error", "read rights for missing.xml denied"}},
      {"${p = msxml::get_processor('/list.xsl')}${msxml::transform(p, '/list.xsl')}", "S029",
       {"The argument 'p' (of type object) is not an MSXML document."}},
      {"${msxml::load_xml('/gone.xml')}", "S039", {"/gone.xml' cannot be read."}},
  };
  for (const auto& c : cases) {
    const PageRun run = runner_.RunText(c.page);
    ASSERT_EQ(run.Code(), c.code) << c.page;
    const std::string details = run.exception->GetMessage()->GetDetails().c_str();
    for (const char* words : c.said) EXPECT_NE(details.find(words), std::string::npos) << c.page << "\n" << details;
  }
}

// Script limits the stylesheet tests set, registered over the engine's own.
class MsxmlScriptLimits final : public GScriptHost {
 public:
  uint32_t GetScriptTimeLimit() const override { return 300; }
  uint32_t GetScriptMemoryLimit() const override { return 8u << 20; }
};

// A stylesheet of one script block in the language for the prefix "user"
// whose output is the expression.
std::string MsxmlScriptXsl(const char* language, const char* script, const char* select) {
  return std::string("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
                     "xmlns:msxsl=\"urn:schemas-microsoft-com:xslt\" xmlns:user=\"urn:fennor-test-user\">"
                     "<msxsl:script language=\"") +
         language + "\" implements-prefix=\"user\">" + script +
         "</msxsl:script><xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:value-of select=\"" +
         select + "\"/></xsl:template></xsl:stylesheet>";
}

TEST_F(MsxmlBuiltinsTest, StylesheetScriptsRunInJScriptWithinTheScriptLimits) {
  MsxmlScriptLimits limits;
  GScriptHost::Register(&limits);
  runner_.WriteFile("/total.xsl", MsxmlScriptXsl("JScript", "function total(s, n) { return s + ':' + s.length * n; }",
                                                 "user:total(string(//item), 3)"));
  runner_.WriteFile("/spin.xsl", MsxmlScriptXsl("JScript", "function spin() { while (true) {} }", "user:spin()"));
  runner_.WriteFile("/throw.xsl", MsxmlScriptXsl("JScript", "\nfunction total(s, n) {\n  throw new Error('no total');\n}",
                                                 "user:total(string(//item), 3)"));
  runner_.WriteFile("/vb.xsl", MsxmlScriptXsl("VBScript", "Function Total(s, n) : Total = n : End Function",
                                              "user:total(string(//item), 3)"));
  struct Case {
    const char* stylesheet;
    std::vector<std::string> outcome;
  };
  const Case cases[] = {
      {"/total.xsl", {"Bolts:15"}},
      {"/spin.xsl", {"S014", "timeout"}},
      {"/total.xsl", {"Bolts:15"}},
      {"/throw.xsl", {"S014", "no total", "line 3"}},
      {"/vb.xsl", {"S014", "VBScript"}},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_.RunText(std::string("${msxml::transform('/orders.xml', '") + c.stylesheet + "')}");
    EXPECT_EQ(run.CodeOrOutput(), c.outcome[0]) << c.stylesheet;
    for (size_t i = 1; i < c.outcome.size(); ++i) {
      EXPECT_NE(run.Param("description").find(c.outcome[i]), std::string::npos)
          << c.stylesheet << ": " << run.Param("description");
    }
  }
  GScriptHost::Withdraw(&limits);
}

// A stylesheet whose root template runs the body.
std::string MsxmlBodyXsl(const std::string& body) {
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
         "<xsl:output method=\"text\"/><xsl:template match=\"/\">" +
         body + "</xsl:template><xsl:template name=\"again\"><xsl:call-template name=\"again\"/></xsl:template>"
                "</xsl:stylesheet>";
}

TEST_F(MsxmlBuiltinsTest, StylesheetsThatWouldRunWithoutEndAreStopped) {
  MsxmlScriptLimits limits;
  GScriptHost::Register(&limits);
  std::string slow = "<xsl:value-of select=\"count(//item)\"/>";
  for (int depth = 0; depth < 9; ++depth) slow = "<xsl:for-each select=\"//*\">" + slow + "</xsl:for-each>";
  runner_.WriteFile("/recurse.xsl", MsxmlBodyXsl("<xsl:call-template name=\"again\"/>"));
  runner_.WriteFile("/slow.xsl", MsxmlBodyXsl(slow));
  runner_.WriteFile("/quick.xsl", MsxmlBodyXsl("<xsl:value-of select=\"count(//item)\"/>"));
  struct Case {
    const char* stylesheet;
    const char* outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"/recurse.xsl", "S014", "infinite template recursion"},
      {"/quick.xsl", "3", ""},
      {"/slow.xsl", "S014", "time limit of 300 ms"},
      {"/quick.xsl", "3", ""},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_.RunText(std::string("${msxml::transform('/orders.xml', '") + c.stylesheet + "')}");
    // The beginning of the output is enough to tell, and keeps a failure's
    // message short.
    EXPECT_EQ(run.CodeOrOutput().substr(0, 16), c.outcome) << c.stylesheet;
    EXPECT_NE(run.Param("description").find(c.reason), std::string::npos)
        << c.stylesheet << ": " << run.Param("description");
  }
  GScriptHost::Withdraw(&limits);
}

// A Sleep the stylesheet asks of the Request object counts against the
// transform's time limit: it waits no longer than the time left. (The
// engine's sleep returns at once here, so the transform itself ends.)
TEST_F(MsxmlBuiltinsTest, AStylesheetsSleepEndsAtTheTimeLimit) {
  MsxmlScriptLimits limits;
  GScriptHost::Register(&limits);
  int64_t asked_ms = 0;
  runner_.Engine().SetSleepFunction([&asked_ms](int milliseconds) { asked_ms += milliseconds; });
  runner_.WriteFile("/sleep.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""
                    " xmlns:r=\"urn:fennor:request\" exclude-result-prefixes=\"r\">"
                    "<xsl:output method=\"text\"/>"
                    "<xsl:template match=\"/\"><xsl:if test=\"r:Sleep(2147483647)\">slept</xsl:if></xsl:template>"
                    "</xsl:stylesheet>");
  EXPECT_EQ(Run("${msxml::transform('/orders.xml', '/sleep.xsl')}"), "slept");
  runner_.Engine().SetSleepFunction(nullptr);
  GScriptHost::Withdraw(&limits);
  EXPECT_GT(asked_ms, 0);
  EXPECT_LE(asked_ms, 300);
}

// Script limits without a time limit whose host asks running scripts to
// stop once told to (a restart or shutdown).
class MsxmlStoppingScripts final : public GScriptHost {
 public:
  uint32_t GetScriptTimeLimit() const override { return 0; }
  bool ShouldScriptsStop() const override { return stop.load(); }
  std::atomic<bool> stop{false};
};

TEST_F(MsxmlBuiltinsTest, AStylesheetScriptWithoutATimeLimitEndsWhenTheHostStopsScripts) {
  MsxmlStoppingScripts host;
  GScriptHost::Register(&host);
  runner_.WriteFile("/spin.xsl", MsxmlScriptXsl("JScript", "function spin() { while (true) {} }", "user:spin()"));
  std::thread stopper([&host] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.stop.store(true);
  });
  const PageRun run = runner_.RunText("${msxml::transform('/orders.xml', '/spin.xsl')}");
  stopper.join();
  EXPECT_EQ(run.CodeOrOutput(), "S014");
  GScriptHost::Withdraw(&host);
}

TEST_F(MsxmlBuiltinsTest, PageExpressionsReachTheDocumentMembers) {
  struct Case {
    std::string page;
    std::string output;
  };
  const std::string doc = "${d = msxml::load_xml('/orders.xml')}";
  const std::vector<Case> cases = {
      {doc + "${d.selectNodes('//item').length}", "3"},
      {doc + "${d.selectNodes('//item').item(2).text}", "Gear"},
      {doc + "${d.documentElement.tagName}", "orders"},
      {doc + "${d.selectSingleNode('//order[2]').getAttribute('id')}", "2"},
      {doc + "${d.selectSingleNode('//item').nodeName}/${d.nodeName}", "item/#document"},
      {doc + "${e = d.selectSingleNode('//item')}${e.setAttribute('qty', '9')}${e.getAttribute('qty')}", "9"},
      {doc + "${d.parseError.errorCode}", "0"},
      {"${d = msxml::parse_xml('<r/>')}${d.documentElement.getAttribute('id')}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.output) << c.page;
}

TEST_F(MsxmlBuiltinsTest, AFailedLoadTellsItsReasonThroughTheParseError) {
  const std::string page =
      "${d = com::createobject('Msxml2.DOMDocument.6.0')}${ok = d.load(base64_decode('" + Base64Of("<r>\n<a></b></r>") +
      "'))}${ok ? 'loaded' : 'failed'} ${d.parseError.line}: ${d.parseError.reason}";
  EXPECT_EQ(Run(page), "failed 2: Opening and ending tag mismatch: a line 2 and b");
}

TEST_F(MsxmlBuiltinsTest, TheDocumentListsItsMembers) {
  // The document's own members first, then those of the interfaces it is
  // based on.
  EXPECT_EQ(Run("${d = msxml::parse_xml('<r/>')}${join(com::methods(d), ',')}"),
            "setProperty,createElement,load,loadXML,appendChild,cloneNode,selectNodes,selectSingleNode");
  EXPECT_EQ(Run("${d = msxml::parse_xml('<r a=\"1\"/>')}${join(com::methods(d.documentElement.attributes), ',')}|"
                "${join(com::properties(d.documentElement.attributes), ',')}"),
            "getNamedItem,item|length");
}

// A page's output with the HTML escapes of written XML text undone.
std::string XmlUnescaped(std::string text) {
  static const std::pair<const char*, const char*> kEscapes[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#10;", "\n"}, {"&amp;", "&"}};
  for (const auto& [escaped, plain] : kEscapes) {
    for (size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + 1)) {
      text.replace(at, std::strlen(escaped), plain);
    }
  }
  return text;
}

// A document built from text: walked through its children and attributes,
// grown with new elements, its flags read back; a null object (no child,
// no such position or attribute) is undef.
TEST_F(MsxmlBuiltinsCp1252Test, PagesWalkAndBuildDocumentsThroughTheDomMembers) {
  struct Case {
    std::string page;
    std::string output;
  };
  const std::string doc =
      "${d = com::createobject('Msxml2.DOMDocument.6.0')}"
      "${ok = d.loadXML('<r a=\"1\" b=\"two\"><x/>text<y k=\"v\">in</y></r>')}${r = d.documentElement}";
  const std::string tree = "<r a=\"1\" b=\"two\"><x/>text<y k=\"v\">in</y>";
  const std::vector<Case> cases = {
      {doc + "${ok ? 'loaded' : 'failed'}", "loaded"},
      {doc + "${r.childNodes.length}:${r.childNodes.item(0).nodeName},${r.childNodes.item(1).nodeName},"
             "${r.childNodes.item(1).text},${r.childNodes.item(2).xml}",
       "3:x,#text,text,<y k=\"v\">in</y>"},
      {doc + "${d.firstChild.nodeName}/${r.firstChild.nodeName}/${r.childNodes.item(2).firstChild.nodeValue}",
       "r/x/in"},
      {doc + "${r.attributes.length}:${r.attributes.getNamedItem('b').nodeName}=${r.attributes.getNamedItem('b').text},"
             "${r.attributes.item(0).nodeName}=${r.attributes.item(0).nodeValue}",
       "2:b=two,a=1"},
      {doc + "${e = d.createElement('new')}${e.setAttribute('n', '5')}${a = r.appendChild(e)}${a.nodeName}|${r.xml}",
       "new|" + tree + "<new n=\"5\"/></r>"},
      // An element made but never appended stays out of the tree.
      {doc + "${e = d.createElement('lost')}${r.xml}", tree + "</r>"},
      // A node of the same document moves.
      {doc + "${m = r.firstChild.appendChild(d.selectSingleNode('//y'))}${r.xml}",
       "<r a=\"1\" b=\"two\"><x><y k=\"v\">in</y></x>text</r>"},
      // A node of another document is copied in; the other keeps its own.
      {doc + "${o = msxml::parse_xml('<o><p>q</p></o>')}${m = r.appendChild(o.documentElement.firstChild)}"
             "${m.xml}|${r.xml}|${o.xml}",
       "<p>q</p>|" + tree + "<p>q</p></r>|<o><p>q</p></o>\n"},
      // A text appended after a text stays a node of its own.
      {doc + "${t = d.selectSingleNode('//y').firstChild}${s = d.selectSingleNode('//x').appendChild("
             "d.createElement('s'))}${m = r.appendChild(t)}${m = r.appendChild(r.childNodes.item(1))}"
             "${t.text}|${r.childNodes.length}|${r.xml}",
       "in|4|<r a=\"1\" b=\"two\"><x><s/></x><y k=\"v\"/>intext</r>"},
      // The list of children follows the tree.
      {doc + "${c = r.childNodes}${m = r.appendChild(d.createElement('z'))}${c.length}", "4"},
      {doc + "${typeof(r.firstChild.firstChild)}|${typeof(r.childNodes.item(3))}|${typeof(r.childNodes.item(-1))}|"
             "${typeof(r.attributes.item(2))}|${typeof(r.attributes.getNamedItem('none'))}|"
             "${typeof(r.childNodes.item(1).attributes)}|${typeof(d.attributes)}",
       "undef|undef|undef|undef|undef|undef|undef"},
      {doc + "${d.async ? 'async' : 'sync'}|${d.async = false}${d.async ? 'async' : 'sync'}|"
             "${d.async = true}${d.async ? 'async' : 'sync'}",
       "async|sync|async"},
      // The text is characters already: a declared encoding is not applied.
      {doc + "${ok = d.loadXML('<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xE9</r>')}"
             "${d.documentElement.text}",
       "caf\xE9"},
      {doc + "${ok = d.loadXML('<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>caf\xE9</r>')}${d.documentElement.text}",
       "caf\xE9"},
      {doc + "${ok = d.loadXML('<r>\n<a></b></r>')}${ok ? 'loaded' : 'failed'} ${d.parseError.errorCode != 0} "
             "${d.parseError.line}: ${d.parseError.reason}|${typeof(d.documentElement)}",
       "failed true 2: Opening and ending tag mismatch: a line 2 and b|undef"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlUnescaped(Run(c.page)), c.output) << c.page;
}

// What cannot be a child where it is appended, and a name that is no XML
// name, fail the call with the reason.
TEST_F(MsxmlBuiltinsTest, AppendingWhatCannotBeAChildFails) {
  const std::string doc = "${d = msxml::parse_xml('<r><x>t</x></r>')}${r = d.documentElement}";
  struct Case {
    const char* call;
    const char* reason;
  };
  const Case cases[] = {
      {"${r.firstChild.firstChild.appendChild(d.createElement('e'))}", "cannot have children"},
      {"${d.appendChild(d.createElement('second'))}", "Only one top level element"},
      {"${r.firstChild.appendChild(r)}", "below itself"},
      {"${r.firstChild.appendChild(r.firstChild)}", "below itself"},
      {"${d.appendChild(r.firstChild.firstChild)}", "Text cannot be a child of the document"},
      {"${r.appendChild(d)}", "cannot be inserted as a child"},
      {"${r.appendChild(r.attributes)}", ""},
      {"${r.appendChild(d.createElement('a b'))}", "not valid"},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_.RunText(doc + c.call);
    EXPECT_EQ(run.CodeOrOutput(), "S014") << c.call;
    EXPECT_NE(run.Param("description").find(c.reason), std::string::npos) << c.call << ": " << run.Param("description");
  }
}

TEST_F(MsxmlBuiltinsTest, StylesheetsCallTheRequestObject) {
  runner_.WriteFile("/request.xsl",
                    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""
                    " xmlns:r=\"urn:fennor:request\" exclude-result-prefixes=\"r\">"
                    "<xsl:output method=\"text\"/>"
                    "<xsl:template match=\"/\">[<xsl:value-of select=\"r:GetVariable('who')\"/>]"
                    "<xsl:if test=\"r:WriteText(concat('written-', count(//item)))\">(ok)</xsl:if>"
                    "</xsl:template></xsl:stylesheet>");
  // WriteText writes at once; the transform's own output follows when it
  // ends.
  EXPECT_EQ(Run("${who = 'Ana'}${msxml::transform('/orders.xml', '/request.xsl')}"), "written-3[Ana](ok)");
}

}  // namespace
}  // namespace testing_support
