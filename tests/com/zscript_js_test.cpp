// zscript blocks in JavaScript: values crossing through the Request object
// both ways, the errors a script raises, and the limits that end runaway
// scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/com/scripthost.h"
#include "common/host/global.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageRun;
using testing_support::PageRunner;

std::string JsBlock(const std::string& body) { return "<zscript language=\"JScript\">" + body + "</zscript>"; }

// The text of the error that ended the run.
std::string Text(const PageRun& run) {
  GErrMsg* message = run.exception ? run.exception->GetMessage() : nullptr;
  return message ? message->GetText().c_str() : "";
}

// Limits the test sets, registered over the engine's own.
class TestScriptLimits final : public GScriptHost {
 public:
  uint32_t GetScriptTimeLimit() const override { return time_ms; }
  uint32_t GetScriptMemoryLimit() const override { return heap_bytes; }
  bool ShouldScriptsStop() const override { return stop.load(); }

  uint32_t time_ms = 0;
  uint32_t heap_bytes = 64u << 20;
  std::atomic<bool> stop{false};
};

class ZScriptJsTest : public ::testing::Test {
 protected:
  void SetUp() override { GScriptHost::Register(&limits_); }
  void TearDown() override { GScriptHost::Withdraw(&limits_); }

  PageRunner runner_;
  TestScriptLimits limits_;
};

TEST_F(ZScriptJsTest, ValuesRoundTripThroughTheRequestObject) {
  struct Case {
    std::string page;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"${n = 7 / 2}" + JsBlock("Request.SetVariable('m', Request.GetVariable('n') * 2);") + "${m == 7}", "true"},
      {"${s = 'abc'}" + JsBlock("Request.WriteText(Request.GetVariable('s').toUpperCase());"), "ABC"},
      {"${d = datetime_from_parts(2030, 1, 2, 3, 4, 5)}" +
           JsBlock("var d = Request.GetVariable('d'); Request.WriteText(d.getFullYear() + '/' + d.getMinutes());"),
       "2030/4"},
      {JsBlock("Request.SetVariable('d', new Date(2031, 4, 6, 7, 8, 9));") + "${(string)d}", "2031-05-06 07:08:09"},
      {JsBlock("Request.SetVariable('s', 'x' + 'y');") + "$s", "xy"},
      {JsBlock("Request.WriteText(typeof Request.GetVariable('missing'));"), "undefined"},
      {"${x = 1}" + JsBlock("Request.WriteText('$x ${x}');"), "$x ${x}"},
      {JsBlock("Request.WriteText(String(Request.Evaluate('2 * 21')));"), "42"},
      {JsBlock("try { Request.Evaluate('1 +'); } catch (e) { Request.WriteText(e.message); }"), ""},
      // Numbers cross as automation coerces them to text, and a whole
      // number stays one.
      {JsBlock("Request.WriteText(3.5); Request.WriteText('|'); Request.WriteText(-1 / 4);"), "3.5|-0.25"},
      {JsBlock("Request.SetVariable('z', 3); Request.SetVariable('y', -2147483648);") + "$z|${z + 1}|$y", "3|4|-2147483648"},
      // A script object's members known only by name: functions are called
      // (with no, one and three arguments), not overwritten; a property is
      // read and written.
      {JsBlock("var h = {t: function (x) { return 'T' + x; }}; Request.SetVariable('h', h);"
               "Request.WriteText(Request.Evaluate('h.t(41)') + '|' + typeof h.t);"),
       "T41|function"},
      {JsBlock("var h = {n: function () { return 'N'; }, t: function (x) { return 'T' + x; },"
               " s: function (a, b, c) { return a + b + c; }, p: 5}; Request.SetVariable('h', h);"
               "Request.WriteText([Request.Evaluate('h.n()'), Request.Evaluate('h.t(41)'), Request.Evaluate('h.s(1, 2, 3)'),"
               " Request.Evaluate('h.p'), typeof h.n, typeof h.t, typeof h.s].join('|'));"
               "Request.Evaluate('h.p = 8'); Request.WriteText('|' + h.p);"),
       "N|T41|6|5|function|function|function|8"},
      // A processor from get_processor: input and output set by the
      // script, the output the response (the Request object) or a document.
      {"${s = msxml::parse_xml('<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
       "<xsl:output method=\"xml\" omit-xml-declaration=\"yes\"/><xsl:template match=\"/\">"
       "<out><xsl:value-of select=\"//v\"/></out></xsl:template></xsl:stylesheet>')}" +
           JsBlock("var p = Request.Evaluate('msxml::get_processor(s)');"
                   "p.input = Request.Evaluate(\"msxml::parse_xml('<r><v>x</v></r>')\");"
                   "p.output = Request; p.transform();"
                   "var o = Request.Evaluate('msxml::create_document()'); p.output = o;"
                   "Request.WriteText('|' + p.transform() + '|' + o.documentElement.nodeName);"),
       "<out>x</out>\n|true|out"},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_.RunText(c.page);
    if (c.output.empty()) {
      EXPECT_NE(run.output.find("Expression"), std::string::npos) << c.page << " " << run.Outcome();
    } else {
      EXPECT_EQ(run.Outcome(), c.output) << c.page;
    }
  }
}

// A decimal number is rounded once, to the nearest double (ties to the even
// one), whether the script writes it as a literal or reads it with Number
// or parseFloat (with a sign, blanks or trailing text): the hard cases,
// each shown as the script shows the double it got.
TEST_F(ZScriptJsTest, DecimalNumbersRoundOnceToTheNearestDouble) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"9007199254740993", "9007199254740992"},  // 2^53 + 1: a tie, down to the even one
      {"9007199254740995", "9007199254740996"},  // 2^53 + 3: a tie, up to the even one
      {"9007199254740993.0000000001", "9007199254740994"},  // just past the tie
      // Halfway between 0.1 and the double after it, then just past that.
      {"0.100000000000000012490009027033011079765856266021728515625", "0.1"},
      {"0.1000000000000000124900090270330110797658562660217285156251", "0.10000000000000002"},
      {"1e23", "1e+23"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      // Half the smallest double, and just past it; past the largest.
      {"2.4703282292062327e-324", "0"},
      {"2.4703282292062328e-324", "5e-324"},
      {"1.8e308", "Infinity"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    const std::string shown = c.shown;
    const PageRun run =
        runner_.RunText(JsBlock("Request.WriteText([" + text + ", Number(' " + text + " '), -Number('-" + text +
                                "'), parseFloat('" + text + "x')].join('|'));"));
    EXPECT_EQ(run.Outcome(), shown + "|" + shown + "|" + shown + "|" + shown) << text;
  }
}

// The text of S024 gives the engine's description, the page's line and the
// line within the block.
TEST_F(ZScriptJsTest, ScriptErrorsAreS024WithTheScriptsLineCountedFromZero) {
  const PageRun syntax = runner_.RunText("a\nb\n" + JsBlock("var a = 1;\nvar b = 2;\nvar c = ;\n"));
  ASSERT_EQ(syntax.Code(), "S024") << syntax.Outcome();
  EXPECT_EQ(syntax.Param("scriptline"), "2");
  EXPECT_EQ(syntax.Param("line"), "3");
  EXPECT_EQ(syntax.Param("tag"), "zscript");
  EXPECT_EQ(Text(syntax),
            "SyntaxError: empty expression not allowed (line 3)<br>\n"
            "In the JScript block of tag &lt;zscript&gt; in file '/page.zml', line 5 (line 3 of the block).");

  const PageRun runtime = runner_.RunText("\n" + JsBlock("Request.WriteText('before');\nnull.x = 1;"));
  EXPECT_EQ(runtime.Code(), "S024") << runtime.Outcome();
  EXPECT_EQ(runtime.Param("scriptline"), "1");
  EXPECT_EQ(Text(runtime),
            "TypeError: cannot write property 'x' of null<br>\n"
            "In the JScript block of tag &lt;zscript&gt; in file '/page.zml', line 3 (line 2 of the block).");

  const PageRun thrown = runner_.RunText(JsBlock("throw new Error('own text');"));
  EXPECT_EQ(thrown.Code(), "S024");
  EXPECT_NE(thrown.Param("description").find("own text"), std::string::npos) << thrown.Param("description");

  const PageRun other = runner_.RunText("<zscript language=\"VBScript\">x = 1</zscript>");
  EXPECT_EQ(other.Code(), "C012");
  EXPECT_EQ(other.Param("error"), "Cannot get the engine CLSID");
  EXPECT_FALSE(other.Param("winerror").empty());
}

TEST_F(ZScriptJsTest, RunawayScriptsEndAtTheirLimits) {
  struct Case {
    const char* label;
    uint32_t time_ms;
    uint32_t heap_bytes;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"endless loop", 200, 64u << 20, "while (true) {}"},
      {"allocation loop", 0, 16u << 20,
       "var a = [], s = 'x'; for (var i = 0; i < 1e9; ++i) { s = s + s; a.push(s + i); }"},
      {"deep recursion", 0, 64u << 20, "function f(n) { return f(n + 1) + 1; } f(0);"},
  };
  for (const Case& c : cases) {
    limits_.time_ms = c.time_ms;
    limits_.heap_bytes = c.heap_bytes;
    const auto started = std::chrono::steady_clock::now();
    const PageRun run = runner_.RunText(JsBlock(c.body));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.Code(), "S024") << c.label << " " << run.Outcome();
    EXPECT_LT(took, std::chrono::seconds(30)) << c.label << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// Request.Sleep counts against the time limit: a wait far past it ends
// when the script's time is up, and the script ends with S024. The engine's
// sleep really waits only the first seconds it is asked for, so that a
// wait that ignored the limit would still end.
TEST_F(ZScriptJsTest, SleepCountsAgainstTheTimeLimit) {
  limits_.time_ms = 300;
  int64_t asked_ms = 0;
  runner_.Engine().SetSleepFunction([&asked_ms](int milliseconds) {
    asked_ms += milliseconds;
    if (asked_ms <= 5000) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  });
  const PageRun run = runner_.RunText(JsBlock("Request.Sleep(2147483647);\nwhile (true) {}"));
  runner_.Engine().SetSleepFunction(nullptr);
  EXPECT_EQ(run.Code(), "S024") << run.Outcome();
  EXPECT_GT(asked_ms, 0);
  EXPECT_LE(asked_ms, 300);
}

// A body of 10 MB parses or fails within the heap limit: a 10 MB text
// literal compiles and runs in the default 64 MB; 10 MB of statements need
// more than that for their compiled form and end with S024, as the text
// does under a 4 MB heap. The engine runs the next block as before.
TEST_F(ZScriptJsTest, ATenMegabyteBodyRunsOrFailsWithinTheLimits) {
  constexpr size_t kBodyBytes = 10u << 20;
  const std::string literal =
      "var s = '" + std::string(kBodyBytes, 'a') + "'; Request.WriteText(String(s.length));";
  std::string statements = "var n = 0;\n";
  while (statements.size() < kBodyBytes) statements += "n += 1;\n";
  statements += "Request.WriteText(String(n));";
  struct Case {
    const char* label;
    uint32_t heap_bytes;
    const std::string* body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a 10 MB text", 64u << 20, &literal, "before" + std::to_string(kBodyBytes) + "after"},
      {"10 MB of statements", 64u << 20, &statements, "S024"},
      {"a 10 MB text over a 4 MB heap", 4u << 20, &literal, "S024"},
  };
  for (const Case& c : cases) {
    limits_.heap_bytes = c.heap_bytes;
    const PageRun run = runner_.RunText("before" + JsBlock(*c.body) + "after");
    if (c.outcome == "S024") {
      EXPECT_EQ(run.Code(), "S024") << c.label << " " << run.output.substr(0, 200);
      EXPECT_NE(run.Param("description").find("alloc failed"), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(run.Outcome(), c.outcome) << c.label;
    }
    EXPECT_EQ(runner_.RunText(JsBlock("Request.WriteText('next');")).Outcome(), "next") << c.label;
  }
}

TEST_F(ZScriptJsTest, AnEndlessScriptWithoutATimeLimitEndsAtShutdown) {
  limits_.time_ms = 0;
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped = std::chrono::steady_clock::now();
    limits_.stop.store(true);
  });
  const PageRun run = runner_.RunText(JsBlock("while (true) {}"));
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(run.Code(), "S024") << run.Outcome();
  // Ended by the stop, not left running: within seconds however busy the
  // machine.
  EXPECT_LT(ended - stopped, std::chrono::seconds(10));
}

}  // namespace
