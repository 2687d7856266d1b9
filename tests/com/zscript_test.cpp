// zscript blocks in pages, run by the fake script engines: the Request
// object's methods through IDispatch, the errors the engine reports, each
// failing step of the engine's creation and use, the tag's parse checks,
// its record, and the Request object kept past its request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/com/comclass.h"
#include "common/com/scr_request.h"
#include "common/com/scriptnames.h"
#include "common/com/scriptsite.h"
#include "common/com/zscript.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/pmodel.h"
#include "common/request/httpreq.h"
#include "platform/com_stream.h"
#include "platform/typeinfo.h"
#include "tests/cache/wad_writer.h"
#include "tests/com/fake_script_engine.h"
#include "tests/page/page_runner.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::FakeEngineLog;
using testing_support::PageRun;
using testing_support::PageRunner;

// A page whose one block runs body in the fake engine of prog_id.
std::string Block(const std::string& body, const std::string& prog_id = "Fennor.Test.Script") {
  return "<zscript language=\"" + prog_id + "\">" + body + "</zscript>";
}

// The whole line must match, not just its start; how often it was logged, and in what order, does
// not count.
bool Logged(const std::string& line) {
  const std::vector<std::string>& log = FakeEngineLog();
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Each entry ends with a newline. Most tests print the text when a check fails, but some compare
// it whole, which also pins the order and rules out extra entries.
std::string LogText() {
  std::string text;
  for (const std::string& line : FakeEngineLog()) text += line + "\n";
  return text;
}

// The fixture sets process-wide state (an environment variable, the engine maker, the fake
// engine's log and its kept object), so whatever SetUp installs must be undone in TearDown, or the
// next test would inherit it.
class ZScriptTest : public ::testing::Test {
 protected:
  // The registry file is written before the variable names it, and the variable, the engine maker
  // and an empty log are in place before the runner is built.
  void SetUp() override {
    testing_support::WriteFile(dir_ / "registry.reg", testing_support::FakeEngineRegistry());
    registry_.emplace("FENNOR_REGISTRY", dir_ / "registry.reg");
    GScriptSite::SetEngineMakerForTest(&testing_support::MakeFakeEngine);
    FakeEngineLog().clear();
    runner_ = std::make_unique<PageRunner>();
    error_log_ = dir_ / "errors.log";
    runner_->Engine().SetErrorLogSetting(error_log_.c_str());
  }
  // Things go in reverse order: the kept Request object is released while the runner still exists,
  // and the engine maker and the registry variable outlast the runner.
  void TearDown() override {
    testing_support::KeptRequestObject().Reset();
    runner_.reset();
    GScriptSite::SetEngineMakerForTest(nullptr);
    registry_.reset();
  }

  // A file that does not exist reads as empty text, so a test can search the result without first
  // knowing whether an error was logged. The error code overload keeps the existence check from
  // throwing.
  std::string ErrorLog() const {
    std::error_code missing;
    return std::filesystem::exists(error_log_, missing) ? testing_support::ReadFile(error_log_) : "";
  }

  // Declared first and so destroyed last, after the members that refer to files inside it.
  testing_support::TempDir dir_{"fennor_zscript_"};
  // Optional, so that the variable can be set once the file exists and taken back at a chosen
  // point of TearDown rather than at destruction.
  std::optional<testing_support::ScopedEnv> registry_;
  std::unique_ptr<PageRunner> runner_;
  std::string error_log_;
};

// Each case runs one call between some page text and a tail that prints y. The fake's log shows
// what the script got back; the tail shows what the call left in the page's variables.
TEST_F(ZScriptTest, TheRequestObjectsMethodsAnswerThroughDispatch) {
  struct Case {
    std::string before;  // page text ahead of the block
    std::string body;
    std::string logged;  // the log line of the call
    std::string output;  // the page's output after the block ("" any)
  };
  // The number after the arrow is the VARIANT type of the answer: 0 empty, 5 double, 7 date, 8
  // string, 11 boolean. So 7 / 2 comes back as "5:3.5", and 03:04:05 on 2 January 2030 as day
  // 47485 plus 11045 of 86400 seconds, about .12784. In the fake's arguments an underscore stands
  // for a blank.
  const std::vector<Case> cases = {
      {"${x = 7 / 2}", "call GetVariable s:x", "GetVariable -> 5:3.5", ""},
      {"${x = 'abc'}", "call getvariable s:x", "getvariable -> 8:abc", ""},
      {"${x = datetime_from_parts(2030, 1, 2, 3, 4, 5)}", "call GetVariable s:x", "GetVariable -> 7:47485.12784", ""},
      {"", "call GetVariable s:nothing", "GetVariable -> 0:", ""},
      {"", "call SetVariable s:y n:2.5", "SetVariable -> 11:true", "[2.500000000]"},
      {"", "call SetVariable s:y i:25", "SetVariable -> 11:true", "[25]"},
      {"", "call SetVariable s:y s:two_words", "SetVariable -> 11:true", "[two words]"},
      {"", "call SetVariable s:y d:47485.5", "SetVariable -> 11:true", "[2030-01-02 12:00:00]"},
      {"", "call SetVariable s:y obj", "SetVariable -> 11:false", "[]"},
      {"", "call WriteText s:hello_there", "WriteText -> 11:true", "hello there[]"},
      {"${x = 7}", "call WriteText s:$x", "WriteText -> 11:true", "$x[]"},
      {"", "call Evaluate s:1+2", "Evaluate -> 5:3", ""},
      {"", "call Evaluate s:'a'", "Evaluate -> 8:a", ""},
      {"", "call Sleep i:0", "Sleep -> 11:true", ""},
      {"", "call Sleep n:-5", "Sleep -> 11:true", ""},
      {"", "call IsClientConnected", "IsClientConnected -> 11:true", ""},
      {"", "call Nothing", "Nothing unknown 0x80020006", ""},
      {"", "call WriteText", "WriteText failed 0x8002000E |  | ", ""},
  };
  for (const Case& c : cases) {
    // Several cases expect the same line, such as "SetVariable -> 11:true", so an entry left from
    // the case before would let a broken call pass.
    FakeEngineLog().clear();
    // With y unset the tail prints as "[]", which is why the WriteText cases end in it: "hello
    // there" from the call, then the empty brackets.
    const PageRun run = runner_->RunText(c.before + Block(c.body) + "[${(string)y}]");
    EXPECT_TRUE(Logged(c.logged)) << c.body << "\n" << LogText() << run.Outcome() << " " << run.Param("errmsg");
    if (!c.output.empty()) {
      // Just the end of the output is compared, as long as the expected text, so what the page
      // printed earlier does not matter.
      EXPECT_EQ(run.output.substr(run.output.size() - c.output.size()), c.output) << c.body << " " << run.Outcome();
    }
  }
}

// A failure inside a method comes back as 0x80020009, DISP_E_EXCEPTION, with source and
// description filled in. This differs from the plain 0x8002000E of a call with the wrong number of
// arguments.
TEST_F(ZScriptTest, ErrorsOfTheRequestObjectReachTheScriptAsExceptionsWithTheirFullText) {
  struct Case {
    std::string before;
    std::string body;
    std::string prefix;   // the log line's start
    std::string contains; // in the description
  };
  // The first row fails in parsing the expression. The other two fail in converting a hash to a
  // value a script can hold, once from a variable and once from a computed result.
  const std::vector<Case> cases = {
      {"", "call Evaluate s:1+", "Evaluate failed 0x80020009 | GScriptRequest Runtime Error | ", "Expression"},
      {"${h = {a => 1}}", "call GetVariable s:h", "GetVariable failed 0x80020009 | GScriptRequest Runtime Error | ",
       "Error W014: Conversion Error"},
      {"", "call Evaluate s:{a_=>_1}", "Evaluate failed 0x80020009 | GScriptRequest Runtime Error | ",
       "Error W014: Conversion Error"},
  };
  for (const Case& c : cases) {
    FakeEngineLog().clear();
    runner_->RunText(c.before + Block(c.body));
    const auto& log = FakeEngineLog();
    // rfind from position 0 is a starts-with test. The rest of the line is the description, of
    // which the case pins a fragment rather than the full wording.
    const auto line = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(c.prefix, 0) == 0; });
    // This has to stop the test, because the next check dereferences the iterator.
    ASSERT_NE(line, log.end()) << c.body << "\n" << LogText();
    EXPECT_NE(line->find(c.contains), std::string::npos) << *line;
  }
  // A call after a failed one starts without the old error.
  FakeEngineLog().clear();
  // Both calls stand in one block and so go to the same Request object; separate blocks would not
  // show that the pending error is dropped between calls.
  runner_->RunText(Block("call Evaluate s:1+\ncall Evaluate s:2"));
  EXPECT_TRUE(Logged("Evaluate -> 5:2")) << LogText();
}

// The two halves bound the time from opposite sides: with the client gone, 1200 ms must pass in
// full; with a restart pending, a 20 second sleep must be over within 5. The script is told true
// in both.
TEST_F(ZScriptTest, SleepEndsEarlyOnARestartButNotWhenTheClientGoesAway) {
  testing_support::PageInput gone;
  gone.disconnected = true;
  auto started = std::chrono::steady_clock::now();
  runner_->RunText(Block("call Sleep i:1200"), gone);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  EXPECT_TRUE(Logged("Sleep -> 11:true")) << LogText();

  FakeEngineLog().clear();
  runner_->Engine().SetRestartPending(true);
  started = std::chrono::steady_clock::now();
  runner_->RunText(Block("call Sleep i:20000"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(Logged("Sleep -> 11:true")) << LogText();
  // The flag sits on the engine, which outlives the single run, so it is put back by hand.
  runner_->Engine().SetRestartPending(false);
}

// The bytes written through IStream land between "a" and "b", in order with the page's own text.
// "streamed bytes" is 14 characters, hence "wrote 14". Commit succeeds, while Seek answers
// 0x80004001 (E_NOTIMPL) and leaves a line in the error log.
TEST_F(ZScriptTest, TheStreamSideWritesIntoTheResponseAndRefusesTheRest) {
  const PageRun run = runner_->RunText("a" + Block("stream streamed bytes") + "b");
  EXPECT_EQ(run.Outcome(), "astreamed bytesb");
  EXPECT_TRUE(Logged("stream wrote 14 commit 0x0 seek 0x80004001")) << LogText();
  EXPECT_NE(ErrorLog().find("unimplemented method GScriptRequest::Seek called"), std::string::npos) << ErrorLog();
}

TEST_F(ZScriptTest, TheEngineGetsTheBodyUnchangedAndTheNamedItemOnce) {
  runner_->RunText("${x = 1}" + Block("$x and ${x}"));
  // Comparing the whole log shows three things at once: the item is added before the body is
  // parsed, it is added a single time, and $x arrives as written although x is 1. The close comes
  // last.
  EXPECT_EQ(LogText(), "item Request 0x42\nparsed $x and ${x}\nclosed\n");
}

TEST_F(ZScriptTest, ScriptErrorsBecomeS024NamingTheTagAndTheScriptsLine) {
  // The block starts on line 2 of the page; the fake reports the lines
  // it is given, counted from 0 as the engine counts them.
  const PageRun syntax = runner_->RunText("x\n" + Block("a\nb\nsyntax 2 4 unexpected token"));
  ASSERT_EQ(syntax.Code(), "S024") << syntax.Outcome();
  EXPECT_EQ(syntax.Param("scriptline"), "2");
  EXPECT_EQ(syntax.Param("scriptpos"), "4");
  EXPECT_EQ(syntax.Param("scriptsrc"), "syntax 2 4 unexpected token");
  EXPECT_EQ(syntax.Param("description"), "unexpected token");
  EXPECT_EQ(syntax.Param("src"), "Fake script engine");
  EXPECT_EQ(syntax.Param("code"), "0x800A03EC");
  EXPECT_EQ(syntax.Param("scripttype"), "Fennor.Test.Script");
  EXPECT_EQ(syntax.Param("tag"), "zscript");
  EXPECT_EQ(syntax.Param("file"), "/page.zml");
  EXPECT_EQ(syntax.Param("line"), "2");

  // A runtime error: reported, the run goes on, the engine is closed, and
  // the page sees S024, not C012; only the first of two errors is kept.
  const PageRun runtime = runner_->RunText(Block("throw 0 1 first\ncall WriteText s:after\nthrow 1 2 second"));
  ASSERT_EQ(runtime.Code(), "S024") << runtime.Outcome();
  EXPECT_EQ(runtime.Param("description"), "first");
  EXPECT_TRUE(Logged("WriteText -> 11:true")) << LogText();
  EXPECT_TRUE(Logged("closed")) << LogText();
  // The second error is not raised, but it leaves this trace in the error log.
  EXPECT_NE(ErrorLog().find("GScriptSite::OnScriptError: Multiple errors reported from one script!"),
            std::string::npos)
      << ErrorLog();
}

// Each program identifier selects a fake engine that fails at one step, from finding the class to
// closing the engine. The error text is what tells the steps apart, since all of them raise C012.
TEST_F(ZScriptTest, EachFailingStepOfTheEngineRaisesC012WithItsOwnText) {
  struct Case {
    std::string prog_id;
    std::string error;
    std::string winerror;  // "" when none is given
    std::string errcode;
  };
  const std::string not_implemented = "The operation is not implemented. (-2147467263)";
  // A missing IActiveScriptParse carries no system error, so its winerror is empty. SilentParse
  // fails without reporting a script error to the site, which is why it ends as C012 and not S024;
  // its row alone has an errcode, 0x80004005, the same value as -2147467259 in hexadecimal.
  const std::vector<Case> cases = {
      {"VBScript", "Cannot get the engine CLSID",
       "The class name is not a known program identifier or class identifier. (-2147221005)", ""},
      {testing_support::kUnmadeEngineProgId, "Cannot create an instance of the the scripting engine",
       "The class is not registered. (-2147221164)", ""},
      {"Fennor.Test.NoParse", "The scripting engine doesn't implement IActiveScriptParse", "", ""},
      {"Fennor.Test.NoSite", "Error calling SetScriptSite", not_implemented, ""},
      {"Fennor.Test.NoInit", "Cannot initialize script parser", not_implemented, ""},
      {"Fennor.Test.NoItem", "Cannot add the 'Request'-object to the script", not_implemented, ""},
      {"Fennor.Test.SilentParse", "Parse Error", "The operation failed. (-2147467259)", "0x80004005"},
      {"Fennor.Test.NoGetState", "GetScriptState failed", not_implemented, ""},
      {"Fennor.Test.NoSetState", "SetScriptState failed", not_implemented, ""},
      {"Fennor.Test.NoClose", "Error closing script engine", not_implemented, ""},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_->RunText(Block("call WriteText s:x", c.prog_id));
    ASSERT_EQ(run.Code(), "C012") << c.prog_id << " " << run.Outcome();
    EXPECT_EQ(run.Param("type"), c.prog_id);
    EXPECT_EQ(run.Param("error"), c.error) << c.prog_id;
    EXPECT_EQ(run.Param("winerror"), c.winerror) << c.prog_id;
    EXPECT_EQ(run.Param("errcode"), c.errcode) << c.prog_id;
  }
}

// The first three pages end with an error at the tag. The last one shows that the tag's name is
// matched in any case, even when the opening and closing tags differ, and that the page goes on
// after the block.
TEST_F(ZScriptTest, TheTagsParseChecksStopThePage) {
  struct Case {
    std::string page;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"<zscript language=\"Fennor.Test.Script\">never closed", "H006"},
      {"<zscript lang=\"JScript\">x</zscript>",
       "H008 Attribute 'lang' in zscript-tag is deprecated. Use 'language' instead!"},
      {"<zscript>x</zscript>", "H008 required attribute 'language' is missing"},
      {"<ZSCRIPT language=\"Fennor.Test.Script\">call WriteText s:ok</ZScript>after", "okafter"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_->RunText(c.page).Outcome(), c.outcome) << c.page;
}

TEST_F(ZScriptTest, APageReadBackFromItsRecordRunsTheSame) {
  const std::string page = "${v = 'kept'}a" + Block("call GetVariable s:v\ncall WriteText s:from_record") + "b";
  runner_->Engine().SetDataFile("/apps/shop.wad");
  runner_->WriteFile("/page.zml", page);
  // This run comes before the record is made and also gives the outcome the copy has to match.
  const std::string expected = runner_->Run("/page.zml").Outcome();
  EXPECT_EQ(expected, "afrom recordb");

  testing_support::WadFile wad;
  wad.records = {testing_support::RecordOf("GPageModel", *runner_->Model("/page.zml"))};
  // No page is written for this second runner. What it runs under the same path comes from the
  // record read into its cache, with the data file set to the same name as in the first.
  PageRunner other;
  other.Engine().SetDataFile("/apps/shop.wad");
  const platform::UniqueFd fd = testing_support::MemoryFile(testing_support::WadBytes(wad));
  other.Engine().GetCache()->Read(fd.get(), other.Engine());
  // The first run logged the same GetVariable line; without clearing, the check at the end would
  // not prove that the second run executed the block.
  FakeEngineLog().clear();
  EXPECT_EQ(other.Run("/page.zml").Outcome(), expected);
  EXPECT_TRUE(Logged("GetVariable -> 8:kept")) << LogText();
}

// The "keep" command stores the Request object beyond the run. Its memory stays valid through the
// reference held, but its calls have no request to work on and answer RPC_E_DISCONNECTED.
TEST_F(ZScriptTest, ARequestObjectKeptPastItsRequestAnswersDisconnected) {
  runner_->RunText(Block("keep\ncall WriteText s:while_alive"));
  ASSERT_TRUE(Logged("WriteText -> 11:true")) << LogText();
  platform::ComPtr<platform::IDispatch> kept = testing_support::KeptRequestObject();
  ASSERT_TRUE(kept);
  const platform::Bstr name("WriteText");
  char16_t* names[] = {name.get()};
  platform::DISPID id = 0;
  EXPECT_EQ(kept->GetIDsOfNames(platform::IID_NULL, names, 1, 0, &id), platform::Hr(platform::RPC_E_DISCONNECTED));
  platform::VARIANT argument;
  platform::VariantInit(&argument);
  argument.vt = platform::VT_BSTR;
  // The VARIANT owns this string; VariantClear below frees it, as Invoke does not take over its
  // arguments.
  argument.bstrVal = platform::BstrFromUtf8("late");
  platform::DISPPARAMS params{&argument, nullptr, 1, 0};
  platform::VARIANT result;
  platform::VariantInit(&result);
  // The member id is written out because the name lookup above failed and gave none. Invoke must
  // refuse by itself, since a script engine may have looked up the id while the request was alive.
  EXPECT_EQ(kept->Invoke(3, platform::IID_NULL, 0, platform::DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            platform::Hr(platform::RPC_E_DISCONNECTED));
  platform::VariantClear(&argument);
  platform::ComPtr<platform::IStream> stream;
  // Asking for another interface still succeeds on a disconnected object; it is the write through
  // it that is refused.
  ASSERT_EQ(kept->QueryInterface(platform::IID_IStream, stream.OutVoid()), platform::kOk);
  EXPECT_EQ(stream->Write("x", 1, nullptr), platform::Hr(platform::RPC_E_DISCONNECTED));
}

// The site and the Request object outside a block, on a request of the
// runner's engine.
class ScriptSiteTest : public ZScriptTest {
 protected:
  // The base comes first, so that the runner's engine exists when the request is made.
  void SetUp() override {
    ZScriptTest::SetUp();
    request_ = new GHttpRequest(GThread::Current(true), true);
  }
  // The request is let go before the base destroys the runner it belongs to.
  void TearDown() override {
    request_ = nullptr;
    ZScriptTest::TearDown();
  }
  refptr<GHttpRequest> request_;
};

TEST_F(ScriptSiteTest, GetItemInfoAnswersRequestInAnyCaseAndNothingElse) {
  GScriptSite site("Fennor.Test.Script", *request_);
  platform::IUnknown* item = nullptr;
  platform::ITypeInfo* info = nullptr;
  EXPECT_EQ(site.GetItemInfo(u"request", platform::SCRIPTINFO_IUNKNOWN, &item, nullptr), platform::kOk);
  ASSERT_NE(item, nullptr);
  platform::ComPtr<platform::IUnknown> held(item);
  platform::IUnknown* again = nullptr;
  // Asking for both parts in one call fills both pointers. The item has to be the very pointer
  // given before, as COM identity requires, and it carries a reference of its own, so it is
  // released by hand below.
  EXPECT_EQ(site.GetItemInfo(u"REQUEST", platform::SCRIPTINFO_IUNKNOWN | platform::SCRIPTINFO_ITYPEINFO, &again, &info),
            platform::kOk);
  EXPECT_EQ(again, item) << "one identity";
  ASSERT_NE(info, nullptr);
  platform::ComPtr<platform::ITypeInfo> held_info(info);
  if (again) again->Release();

  struct Case {
    const char16_t* name;
    uint32_t mask;
    bool with_item;
    bool with_info;
    platform::HRESULT result;
  };
  // The first row is a name the site does not know. The other two ask for a part without giving a
  // place to put it: type information in the second, the item in the third.
  const std::vector<Case> cases = {
      {u"Response", platform::SCRIPTINFO_IUNKNOWN, true, false, platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND)},
      {u"Request", platform::SCRIPTINFO_IUNKNOWN | platform::SCRIPTINFO_ITYPEINFO, true, false,
       platform::Hr(platform::E_INVALIDARG)},
      {u"Request", platform::SCRIPTINFO_IUNKNOWN, false, false, platform::Hr(platform::E_INVALIDARG)},
  };
  for (const Case& c : cases) {
    // The pointer starts as a non-null dummy, so finding null afterwards proves that a failing
    // call cleared it rather than left it alone.
    platform::IUnknown* out = reinterpret_cast<platform::IUnknown*>(uintptr_t{1});
    EXPECT_EQ(site.GetItemInfo(c.name, c.mask, c.with_item ? &out : nullptr, nullptr), c.result);
    if (c.with_item) {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// The test calls Invoke directly, because the result depends on whether the caller passes an
// EXCEPINFO: with one the answer is DISP_E_EXCEPTION and the details go into it, without one it is
// the method's own E_FAIL. The pending error is kept on the object in both cases.
TEST_F(ScriptSiteTest, AFailedCallBecomesExceptionInformationOnlyThroughInvoke) {
  GScriptRequest* request = GScriptRequest::Of(*request_);
  ASSERT_NE(request, nullptr);
  // Evaluates one expression through member id 6 and frees the argument and the result itself. The
  // strings in info are left to the caller.
  auto invoke = [&](const char* expression, platform::EXCEPINFO* info) {
    platform::VARIANT argument;
    platform::VariantInit(&argument);
    argument.vt = platform::VT_BSTR;
    argument.bstrVal = platform::BstrFromUtf8(expression);
    platform::DISPPARAMS params{&argument, nullptr, 1, 0};
    platform::VARIANT result;
    platform::VariantInit(&result);
    const platform::HRESULT answer =
        request->Invoke(6, platform::IID_NULL, 0, platform::DISPATCH_METHOD, &params, &result, info, nullptr);
    platform::VariantClear(&argument);
    platform::VariantClear(&result);
    return answer;
  };
  platform::EXCEPINFO info{};
  // A marker value, to show that Invoke fills in its own fields without resetting the whole
  // structure.
  info.dwHelpContext = 77;
  EXPECT_EQ(invoke("1 +", &info), platform::Hr(platform::DISP_E_EXCEPTION));
  // wCode has 16 bits and holds the low half of E_FAIL, 0x80004005. scode stays 0, because an
  // EXCEPINFO carries its error in one of the two fields.
  EXPECT_EQ(info.wCode, 0x4005);
  EXPECT_EQ(info.scode, 0);
  EXPECT_EQ(info.dwHelpContext, 77u) << "left as it was";
  EXPECT_EQ(platform::Utf8FromBstr(info.bstrSource), "GScriptRequest Runtime Error");
  ASSERT_NE(request->GetPendingError(), nullptr);
  EXPECT_EQ(platform::Utf8FromBstr(info.bstrDescription), request->GetPendingError()->FullText().c_str());
  // The receiver of an EXCEPINFO owns its strings and has to free them.
  platform::SysFreeString(info.bstrSource);
  platform::SysFreeString(info.bstrDescription);
  // Without room for the information the call's own failure comes back;
  // the next call starts without the error.
  EXPECT_EQ(invoke("1 +", nullptr), platform::Hr(platform::E_FAIL));
  ASSERT_NE(request->GetPendingError(), nullptr);
  platform::VARIANT connected;
  platform::VariantInit(&connected);
  // Member 5 takes no arguments, so null parameters are accepted. Any successful call would do
  // here; what counts is that it starts by dropping the error left above.
  EXPECT_EQ(request->Invoke(5, platform::IID_NULL, 0, platform::DISPATCH_METHOD, nullptr, &connected, nullptr, nullptr),
            platform::kOk);
  EXPECT_EQ(request->GetPendingError(), nullptr);
}

TEST_F(ScriptSiteTest, ASecondInitResetsTheEngineItHas) {
  {
    // The site is destroyed at the end of this scope, before the log is read, so the single
    // "closed" also shows that destruction after Close does not close the engine again.
    GScriptSite site("Fennor.Test.Script", *request_);
    site.Init();
    site.Init();
    site.Close();
  }
  // The second Init logs a reset and no second "item", so the named item is not added again.
  EXPECT_EQ(LogText(), "item Request 0x42\nreset\nclosed\n");

  GScriptSite refusing("Fennor.Test.NoReset", *request_);
  refusing.Init();
  try {
    refusing.Init();
    // Without this line the test would pass when the second Init raised nothing.
    ADD_FAILURE() << "no error";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetCode(), "C012");
    EXPECT_EQ(e->GetMessage()->GetParam("error")->GetCStr(), "Cannot reset scripting engine");
  }
}

// The Request object describes its six methods through the program's own
// type library, under their member ids, so that the class loader files
// them like those of any described object.
TEST_F(ScriptSiteTest, TheRequestObjectDescribesItsMethodsInTheProgramsTypeLibrary) {
  GScriptRequest* request = GScriptRequest::Of(*request_);
  ASSERT_NE(request, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(request->GetTypeInfoCount(&count), platform::kOk);
  EXPECT_EQ(count, 1u);
  platform::ComPtr<platform::ITypeInfo> info;
  ASSERT_EQ(request->GetTypeInfo(0, 0, info.Out()), platform::kOk);
  platform::TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), platform::kOk);
  EXPECT_EQ(attributes->guid, IID_IRequest);
  EXPECT_EQ(attributes->cFuncs, std::size(kScriptRequestMethods));
  // The count is copied out because the attributes must not be read once they are released.
  const uint16_t functions = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  for (uint16_t i = 0; i < functions; ++i) {
    platform::FUNCDESC* function = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &function), platform::kOk);
    const ScriptRequestMethod& row = kScriptRequestMethods[i];
    EXPECT_EQ(function->memid, row.id) << row.name;
    // The type library counts one parameter more than a script passes: the pointer for the return
    // value. WriteText has one argument and is described with two parameters, the text and the
    // place for its boolean.
    EXPECT_EQ(static_cast<uint32_t>(function->cParams), row.arguments + 1) << row.name;
    platform::Bstr name;
    info->GetDocumentation(function->memid, name.Out(), nullptr, nullptr, nullptr);
    EXPECT_EQ(name.Utf8(), row.name);
    info->ReleaseFuncDesc(function);
  }

  platform::ComPtr<platform::IDispatch> proxy;
  ASSERT_EQ(request->QueryInterface(platform::IID_IDispatch, proxy.OutVoid()), platform::kOk);
  refptr<GComClass> component_class = new GComClass("Fennor.Request");
  component_class->InitMethods(proxy.get());
  EXPECT_EQ(component_class->GetInterfaceName(), "IRequest");
  // The lower-case name finds Evaluate, so the lookup ignores case, and the id it yields is the
  // one from the type library.
  refptr<GComMethod> evaluate = component_class->FindMethod(proxy.get(), "evaluate", platform::DISPATCH_METHOD, 1);
  ASSERT_TRUE(evaluate);
  EXPECT_EQ(evaluate->GetDispId(), kRequestEvaluate);
  component_class->Clear();
}

// Both objects answer AddRef with 2 and Release with 1 whatever came before, so a reference held
// on them does not extend their life; their owner decides when they end.
TEST_F(ScriptSiteTest, TheSiteAndTheRequestObjectDoNotCountAndAnswerTheirInterfaces) {
  GScriptSite site("Fennor.Test.Script", *request_);
  EXPECT_EQ(site.AddRef(), 2u);
  EXPECT_EQ(site.Release(), 1u);
  void* object = nullptr;
  EXPECT_EQ(site.QueryInterface(platform::IID_IActiveScriptSite, &object), platform::kOk);
  EXPECT_EQ(object, static_cast<platform::IActiveScriptSite*>(&site));
  // A refused interface must also clear the out pointer, which still holds the site from the call
  // before.
  EXPECT_EQ(site.QueryInterface(platform::IID_IDispatch, &object), platform::Hr(platform::E_NOINTERFACE));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(site.QueryInterface(platform::IID_IUnknown, nullptr), platform::Hr(platform::E_POINTER));

  GScriptRequest* request = GScriptRequest::Of(*request_);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->AddRef(), 2u);
  EXPECT_EQ(request->Release(), 1u);
  platform::ComPtr<platform::IStream> stream;
  ASSERT_EQ(request->QueryInterface(platform::IID_IStream, stream.OutVoid()), platform::kOk);
  platform::ComPtr<platform::IDispatch> through_stream;
  ASSERT_EQ(stream->QueryInterface(platform::IID_IDispatch, through_stream.OutVoid()), platform::kOk);
  platform::ComPtr<IRequest> direct;
  ASSERT_EQ(request->QueryInterface(IID_IRequest, direct.OutVoid()), platform::kOk);
  // Going through the stream and back to IDispatch has to reach the same pointer as asking for
  // IRequest directly, which shows that both sides belong to one object.
  EXPECT_EQ(static_cast<platform::IDispatch*>(direct.get()), through_stream.get());
  EXPECT_EQ(request->QueryInterface(platform::IID_IErrorInfo, &object), platform::Hr(platform::E_NOINTERFACE));
  platform::ITypeInfo* info = nullptr;
  // Index 0 is the one description there is, in line with the count of 1, so index 1 is out of
  // range.
  EXPECT_EQ(request->GetTypeInfo(1, 0, &info), platform::Hr(platform::DISP_E_BADINDEX));
  EXPECT_EQ(request->GetTypeInfoCount(nullptr), platform::Hr(platform::E_POINTER));
  platform::DISPID id = 0;
  const platform::Bstr name("Sleep");
  char16_t* names[] = {name.get()};
  // The interface argument of GetIDsOfNames and Invoke is reserved and must be IID_NULL; even the
  // object's own interface id is refused.
  EXPECT_EQ(request->GetIDsOfNames(IID_IRequest, names, 1, 0, &id), platform::Hr(platform::E_INVALIDARG));
  EXPECT_EQ(request->Invoke(1, IID_IRequest, 0, platform::DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            platform::Hr(platform::E_INVALIDARG));
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  // A null BSTR stands for the empty string, so writing it succeeds and reports true.
  EXPECT_EQ(request->WriteText(nullptr, &done), platform::kOk);
  EXPECT_EQ(done, platform::VARIANT_TRUE);
}

}  // namespace
