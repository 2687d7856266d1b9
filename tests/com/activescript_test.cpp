// The JavaScript engine behind IActiveScript: its states, queued texts,
// named items asked for on first use, errors through the site with 0-based
// lines, the bridge to automation objects both ways, and the limits that end
// runaway scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/activescript.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"
#include "tests/com/test_objects.h"

namespace {

using platform::HRESULT;

// One error the engine reported, as the site read it.
struct ReportedError {
  std::string source;
  std::string description;
  HRESULT scode = 0;
  uint32_t line = 0;
  std::string line_text;
};

// A script site of the tests: hands out its named objects and records what
// the engine tells it. Counted like any object, so that a test sees whether
// the engine let go of it.
class FakeSite final : public platform::IActiveScriptSite {
 public:
  HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IActiveScriptSite}, object);
  }
  uint32_t AddRef() override { return ++count_; }
  // Never deletes, since the sites are members or locals of the tests. count_ starts at 1 for that
  // holder, so a count of 1 means that the engine has no reference left.
  uint32_t Release() override { return --count_; }
  HRESULT GetLCID(platform::LCID*) override { return platform::Hr(platform::E_NOTIMPL); }
  // Finds the object by its exact name and clears the result first, so a failed lookup leaves null
  // behind. The flags that say what is wanted are ignored and the type information is not filled
  // in.
  HRESULT GetItemInfo(const char16_t* name, uint32_t, platform::IUnknown** item, platform::ITypeInfo**) override {
    ++calls;
    ++item_lookups;
    *item = nullptr;
    const std::string wanted = platform::Utf8FromBstr(name, std::char_traits<char16_t>::length(name));
    for (auto& [item_name, object] : items) {
      if (item_name == wanted) {
        // The caller gets a reference of its own and has to release it, while the entry in items
        // stays as it is.
        object->AddRef();
        *item = object;
        return platform::kOk;
      }
    }
    return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
  }
  HRESULT GetDocVersionString(platform::BSTR*) override { return platform::Hr(platform::E_NOTIMPL); }
  // The comma counts the call and then returns 0, which is success.
  HRESULT OnScriptTerminate(const platform::VARIANT*, const platform::EXCEPINFO*) override { return ++calls, 0; }
  HRESULT OnStateChange(platform::SCRIPTSTATE state) override {
    ++calls;
    states.push_back(state);
    return platform::kOk;
  }
  // Copies what the error object offers into plain values during the call, so that a test can look
  // at them long after the engine has let go of the error.
  HRESULT OnScriptError(platform::IActiveScriptError* error) override {
    ++calls;
    ReportedError seen;
    platform::EXCEPINFO info{};
    EXPECT_EQ(error->GetExceptionInfo(&info), platform::kOk);
    seen.source = platform::Utf8FromBstr(info.bstrSource);
    seen.description = platform::Utf8FromBstr(info.bstrDescription);
    seen.scode = info.scode;
    // The strings in info belong to whoever asked for them and have to be freed here, once their
    // texts are copied.
    platform::SysFreeString(info.bstrSource);
    platform::SysFreeString(info.bstrDescription);
    uint32_t context = 0;
    int32_t position = 0;
    EXPECT_EQ(error->GetSourcePosition(&context, &seen.line, &position), platform::kOk);
    platform::Bstr text;
    EXPECT_EQ(error->GetSourceLineText(text.Out()), platform::kOk);
    seen.line_text = text.Utf8();
    errors.push_back(seen);
    return platform::kOk;
  }
  HRESULT OnEnterScript() override { return ++calls, 0; }
  HRESULT OnLeaveScript() override { return ++calls, 0; }

  uint32_t count_ = 1;
  // Counts the callbacks, apart from GetLCID and GetDocVersionString, so that a test can show that
  // a step made none.
  int calls = 0;
  int item_lookups = 0;
  // Plain pointers without a reference: the test that adds an object has to keep it alive for as
  // long as the entry is here.
  std::vector<std::pair<std::string, platform::IUnknown*>> items;
  std::vector<platform::SCRIPTSTATE> states;
  std::vector<ReportedError> errors;
};

// An object that cannot look any name up: GetIDsOfNames answers the result
// it was made with, as an object whose request is gone answers
// RPC_E_DISCONNECTED to every call.
class NameRefusingObject final : public platform::DispatchWithoutTypeInfo {
 public:
  static NameRefusingObject* Create(HRESULT answer) { return new NameRefusingObject(answer); }
  HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  HRESULT GetIDsOfNames(const platform::Guid&, char16_t**, uint32_t count, platform::LCID,
                        platform::DISPID* ids) override {
    // The ids are filled in even though the call fails, so a caller that looks at them finds
    // DISPID_UNKNOWN and no stray value.
    for (uint32_t i = 0; i < count; ++i) ids[i] = platform::DISPID_UNKNOWN;
    return answer_;
  }

 private:
  explicit NameRefusingObject(HRESULT answer) : answer_(answer) {}
  ~NameRefusingObject() = default;
  // The destructor is private so that an object cannot be made on the stack or deleted directly.
  // ReleaseCounted is let in to end it with the last reference.
  friend uint32_t platform::ReleaseCounted<NameRefusingObject>(NameRefusingObject*, platform::ComRefCount&);

  platform::ComRefCount count_;
  HRESULT answer_;
};

class ScriptEngineTest : public ::testing::Test {
 protected:
  // Follows the path of a host: the class from its ProgID, the engine, its parser interface, the
  // site, InitNew and then the named item. Test is added as persistent, so it is still known after
  // the engine goes back to the initialized state.
  void SetUp() override {
    object_ = platform::ComPtr<comtest::TestAutomation>(comtest::TestAutomation::Create());
    site_.items.emplace_back("Test", object_.get());
    platform::Guid clsid;
    ASSERT_EQ(platform::CLSIDFromProgID(u"JScript", &clsid), platform::kOk);
    ASSERT_EQ(platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER,
                                         platform::IID_IActiveScript, engine_.OutVoid()),
              platform::kOk);
    ASSERT_EQ(engine_->QueryInterface(platform::IID_IActiveScriptParse, parse_.OutVoid()), platform::kOk);
    ASSERT_EQ(engine_->SetScriptSite(&site_), platform::kOk);
    ASSERT_EQ(parse_->InitNew(), platform::kOk);
    ASSERT_EQ(engine_->AddNamedItem(u"Test", platform::SCRIPTITEM_ISVISIBLE | platform::SCRIPTITEM_ISPERSISTENT),
              platform::kOk);
  }
  void TearDown() override {
    parse_.Reset();
    // SetUp may have stopped before there was an engine. Where there is one, Close makes it let go
    // of site_, and a last release alone would not go through the closed state.
    if (engine_) engine_->Close();
    engine_.Reset();
  }

  // The line is the number the text's first line gets in errors. Code that is to run later gives
  // kOk here, and its runtime errors reach only the site.
  HRESULT Parse(const std::string& code, uint32_t flags = 0, uint32_t line = 0) {
    const platform::Bstr text(code);
    return parse_->ParseScriptText(text.get(), nullptr, nullptr, nullptr, 0, line, flags, nullptr, nullptr);
  }
  // An ASSERT in a helper ends the helper and not the test, so after a failure here the calling
  // test still goes on.
  void Start() { ASSERT_EQ(engine_->SetScriptState(platform::SCRIPTSTATE_STARTED), platform::kOk); }
  void Limit(const platform::ScriptLimits& limits) {
    platform::ComPtr<platform::IActiveScriptLimits> limiter;
    ASSERT_EQ(engine_->QueryInterface(platform::IID_IActiveScriptLimits, limiter.OutVoid()), platform::kOk);
    ASSERT_EQ(limiter->SetLimits(limits), platform::kOk);
  }
  // Evaluates an expression in the started engine into value.
  HRESULT Evaluate(const std::string& expression, platform::VARIANT* value) {
    // The caller initializes value before and clears it after, since it may come back holding a
    // string or an object.
    const platform::Bstr text(expression);
    return parse_->ParseScriptText(text.get(), nullptr, nullptr, nullptr, 0, 0, platform::SCRIPTTEXT_ISEXPRESSION,
                                   value, nullptr);
  }
  // The expression's value as a text: a string as it is, a number in
  // JavaScript's form, else the type's name.
  std::string Eval(const std::string& expression) {
    platform::VARIANT value;
    platform::VariantInit(&value);
    const HRESULT result = Evaluate(expression, &value);
    std::string text;
    // A failure becomes a text like any other result. No row expects "failed", so it shows up as a
    // mismatch next to the expression.
    if (result != platform::kOk) {
      text = "failed";
    } else if (value.vt == platform::VT_BSTR) {
      text = platform::Utf8FromBstr(value.bstrVal);
    } else if (value.vt == platform::VT_R8) {
      char buffer[64];
      // Seventeen digits are enough to tell any two doubles apart, and the format prints
      // 2147483648 without an exponent and keeps the sign of -0.
      std::snprintf(buffer, sizeof(buffer), "%.17g", value.dblVal);
      text = buffer;
    } else if (value.vt == platform::VT_I4) {
      text = std::to_string(value.lVal);
    } else if (value.vt == platform::VT_BOOL) {
      text = value.boolVal ? "true" : "false";
    } else if (value.vt == platform::VT_NULL) {
      text = "null";
    } else if (value.vt == platform::VT_EMPTY) {
      text = "undefined";
    } else {
      text = "vt" + std::to_string(value.vt);
    }
    // Frees the string or releases the object only now, after its text has been copied.
    platform::VariantClear(&value);
    return text;
  }

  // Declared before engine_ and parse_ and therefore destroyed after them, so the engine cannot be
  // left with a pointer to a site that is gone.
  FakeSite site_;
  platform::ComPtr<comtest::TestAutomation> object_;
  platform::ComPtr<platform::IActiveScript> engine_;
  platform::ComPtr<platform::IActiveScriptParse> parse_;
};

TEST_F(ScriptEngineTest, BothProgIdsNameTheEngineClass) {
  // The lower-case spelling shows that a ProgID is looked up without regard to case.
  for (const char16_t* name : {u"JScript", u"JavaScript", u"javascript"}) {
    platform::Guid clsid;
    EXPECT_EQ(platform::CLSIDFromProgID(name, &clsid), platform::kOk);
    EXPECT_EQ(clsid, platform::CLSID_JScript);
  }
  // A name that is not registered is refused with the result for an unknown class string.
  platform::Guid clsid;
  EXPECT_EQ(platform::CLSIDFromProgID(u"VBScript", &clsid), platform::Hr(platform::CO_E_CLASSSTRING));
}

// Each row: an expression and the text of its value as the host receives it.
TEST_F(ScriptEngineTest, ExpressionsCrossTheBridge) {
  Start();
  // The rows run in order on one engine and one object, so "Test.Title" must be read as "first"
  // before the row that sets it to "second". Members are found in any case. Texts count in UTF-16
  // units, which gives the emoji a length of 2 both as escapes and as UTF-8 bytes in the source.
  // The rows that fail catch the error in the script and return a part of it, and e.number is a
  // result code as a signed 32-bit number.
  const struct {
    const char* expression;
    const char* expected;
  } rows[] = {
      {"Test.Count", "42"},
      {"Test.count + 1", "43"},
      {"Test.COUNT", "42"},
      {"Test.Title", "first"},
      {"Test.Item(3)", "30"},
      {"Test.Echo(1, 'a', null)", "3"},
      {"Test.Wide", "1"},
      {"typeof Test.Refuse", "function"},
      {"typeof Test.nothing", "undefined"},
      {"'count' in Test", "true"},
      {"'nothing' in Test", "false"},
      {"Test === Test", "true"},
      {"Test.Date instanceof Date", "true"},
      {"Test.Date.toISOString()", "1899-12-29T06:00:00.000Z"},
      {"(Test.Title = 'second', Test.Title)", "second"},
      {"try { Test.Fail(1); 'none' } catch (e) { e.message + '|' + e.number + '|' + e.source }",
       "told to fail|1001|Test.Object"},
      {"try { Test.Fail(3); 'none' } catch (e) { e.message }", "filled late"},
      {"try { Test.Fail(2); 'none' } catch (e) { e.number }", "-2147024809"},
      {"try { Test.Refuse(1); 'none' } catch (e) { e.number }", "-2147352571"},
      {"try { Test.nothing = 1; 'none' } catch (e) { e.name }", "TypeError"},
      {"'\\uD83D\\uDE00'.length", "2"},
      {"'\xF0\x9F\x98\x80'.length", "2"},
      {"'\xF0\x9F\x98\x80\xC3\xA9'", "\xF0\x9F\x98\x80\xC3\xA9"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"1.5", "1.5"},
      // Whole numbers within 32 bits cross as integers, the others (and -0)
      // as doubles.
      {"typeof Test.Count", "number"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483648"},
      {"-0", "-0"},
      {"true", "true"},
      {"typeof new ActiveXObject('Msxml2.DOMDocument.6.0')", "object"},
      {"try { new ActiveXObject('No.Such.Class'); 'none' } catch (e) { e.number }", "-2147221005"},
      {"try { new ActiveXObject('JScript'); 'none' } catch (e) { e.number }", "-2147467262"},
  };
  for (const auto& row : rows) EXPECT_EQ(Eval(row.expression), row.expected) << row.expression;
  // The assignment was made by the script, and this reads the object itself, so the value did
  // cross the bridge.
  EXPECT_EQ(object_->title(), "second");
  // An error that the script catches is its own affair and must not be reported to the site as
  // well.
  EXPECT_TRUE(site_.errors.empty());
}

TEST_F(ScriptEngineTest, DatesCrossAsOleDates) {
  Start();
  platform::VARIANT value;
  platform::VariantInit(&value);
  ASSERT_EQ(Evaluate("new Date(Date.UTC(2020, 0, 2, 12))", &value), platform::kOk);
  EXPECT_EQ(value.vt, platform::VT_DATE);
  // An OLE date counts days from 30 December 1899. 2 January 2020 is day 43832, and noon adds a
  // half. The month 0 in the script is January.
  EXPECT_DOUBLE_EQ(value.date, 43832.5);
  ASSERT_EQ(Evaluate("new Date(Date.UTC(1899, 11, 29, 6))", &value), platform::kOk);
  // Before the first day the whole part counts back, but the fraction is still the time of day: -1
  // is 29 December and .25 is 06:00, which gives -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(value.date, -1.25);
}

TEST_F(ScriptEngineTest, TextsCrossAsUtf16) {
  Start();
  platform::VARIANT value;
  platform::VariantInit(&value);
  ASSERT_EQ(Evaluate("'a\\uD83D\\uDE00\\u00E9'", &value), platform::kOk);
  ASSERT_EQ(value.vt, platform::VT_BSTR);
  // Takes the length from the string itself and compares the units: 'a', the two surrogates of the
  // emoji and the accented letter, four in all.
  EXPECT_EQ(std::u16string(value.bstrVal, platform::SysStringLen(value.bstrVal)),
            std::u16string(u"a\xD83D\xDE00\u00E9"));
  platform::VariantClear(&value);
}

TEST_F(ScriptEngineTest, TextsWaitForTheStartAndItemsForTheirFirstUse) {
  // Before the start a text is only checked and queued. The object still has its first title and
  // the site has not yet been asked for Test.
  ASSERT_EQ(Parse("Test.Title = 'ran';"), platform::kOk);
  EXPECT_EQ(object_->title(), "first");
  EXPECT_EQ(site_.item_lookups, 0);
  Start();
  EXPECT_EQ(object_->title(), "ran");
  // In a started engine a text runs within the call, so the new title is there as soon as it
  // returns.
  ASSERT_EQ(Parse("Test.Title = Test.Title + ' again';"), platform::kOk);
  EXPECT_EQ(object_->title(), "ran again");
  // Two texts have used Test by now, and the engine kept the object from the first lookup.
  EXPECT_EQ(site_.item_lookups, 1);
  // The first state was reported during SetUp, the second by Start. Queuing and running texts
  // report no state.
  EXPECT_EQ(site_.states, (std::vector<platform::SCRIPTSTATE>{platform::SCRIPTSTATE_INITIALIZED,
                                                               platform::SCRIPTSTATE_STARTED}));
}

TEST_F(ScriptEngineTest, ANameTheSiteDoesNotKnowIsAReferenceError) {
  // Adding the name succeeds, because the engine does not ask the site for it yet. The lookup
  // fails when the script first uses it, and there the script can catch it.
  ASSERT_EQ(engine_->AddNamedItem(u"Missing", platform::SCRIPTITEM_ISVISIBLE), platform::kOk);
  Start();
  EXPECT_EQ(Eval("try { Missing.x; 'none' } catch (e) { e.name }"), "ReferenceError");
}

// Each row: what the object answers to a name lookup, a use of one of its
// members, and what the script sees. An unknown name is a missing member;
// any other failure of the lookup is thrown with its result's text and
// number, whether the member is called, read, written or looked for.
TEST_F(ScriptEngineTest, ANameLookupThatFailsOtherwiseThanUnknownIsThrownWithItsResult) {
  const HRESULT gone = platform::Hr(platform::RPC_E_DISCONNECTED);
  const HRESULT unknown = platform::Hr(platform::DISP_E_UNKNOWNNAME);
  const char* const gone_text = "The object has been disconnected from its clients.";
  // The thrown text is the member's name, the text of the result and its number in hex, and
  // e.number is the same result as a signed number: 0x80010108 is -2147417848. With
  // DISP_E_UNKNOWNNAME a read gives undefined and only the call fails, as for any value that is
  // not a function.
  const struct {
    HRESULT answer;
    std::string expression;
    std::string expected;
  } rows[] = {
      {gone, "try { Other.WriteText('x'); 'none' } catch (e) { e.message + '|' + e.number }",
       std::string("WriteText: ") + gone_text + " (0x80010108)|-2147417848"},
      {gone, "try { Other.Title; 'none' } catch (e) { e.name + '|' + e.number + '|' + e.description }",
       std::string("Error|-2147417848|Title: ") + gone_text + " (0x80010108)"},
      {gone, "try { Other.Title = 'x'; 'none' } catch (e) { e.number }", "-2147417848"},
      {gone, "try { 'Title' in Other } catch (e) { e.number }", "-2147417848"},
      {platform::Hr(platform::E_FAIL), "try { Other.Title; 'none' } catch (e) { e.message }",
       "Title: The operation failed. (0x80004005)"},
      {unknown, "typeof Other.Title", "undefined"},
      {unknown, "'Title' in Other", "false"},
      {unknown, "try { Other.WriteText('x'); 'none' } catch (e) { e.name }", "TypeError"},
  };
  for (const auto& row : rows) {
    platform::ComPtr<NameRefusingObject> other(NameRefusingObject::Create(row.answer));
    // The object has to be in the site's list before the script first uses Other, as that is when
    // the engine asks for it.
    site_.items.emplace_back("Other", other.get());
    ASSERT_EQ(engine_->AddNamedItem(u"Other", platform::SCRIPTITEM_ISVISIBLE), platform::kOk);
    Start();
    EXPECT_EQ(Eval(row.expression), row.expected) << row.expression;
    EXPECT_TRUE(site_.errors.empty()) << row.expression;
    // Going back makes the engine forget Other, which was added without the persistent flag, so
    // that the next round can add the name again with its own object. This comes before the entry
    // is removed and the object released.
    ASSERT_EQ(engine_->SetScriptState(platform::SCRIPTSTATE_INITIALIZED), platform::kOk);
    site_.items.pop_back();
  }
}

// Each row: a text given at a starting line, and the error the site gets.
TEST_F(ScriptEngineTest, ErrorsReachTheSiteWithZeroBasedLines) {
  // The reported line is the start line plus the 0-based line within the text: an error on the
  // second line of a text that starts at 10 is on 11, and two empty lines after a start at 4 give
  // 6. The line's text keeps its leading blanks but not its line end.
  const struct {
    const char* code;
    uint32_t start_line;
    bool compile;
    uint32_t line;
    const char* line_text;
    const char* description;
  } rows[] = {
      {"var a = 1;\nvar b = 2;\nvar = ;\n", 0, true, 2, "var = ;", "SyntaxError"},
      {"var a = 1;\r\n  a b\r\n", 10, true, 11, "  a b", "SyntaxError"},
      {"var a = 1;\nnull.f();\n", 0, false, 1, "null.f();", "TypeError"},
      {"\n\nundefinedName + 1;", 4, false, 6, "undefinedName + 1;", "ReferenceError"},
      {"throw new Error('mine');", 0, false, 0, "throw new Error('mine');", "Error: mine"},
      {"Test.Fail(1);", 0, false, 0, "Test.Fail(1);", "told to fail"},
  };
  for (const auto& row : rows) {
    site_.errors.clear();
    // Leaves the started state of the round before, so that the next text is queued. This keeps
    // the two kinds apart: a syntax error comes from Parse itself, a runtime error only from
    // Start.
    ASSERT_EQ(engine_->SetScriptState(platform::SCRIPTSTATE_INITIALIZED), platform::kOk);
    const HRESULT parsed = Parse(row.code, 0, row.start_line);
    if (row.compile) {
      // The result says that the site already has the error, so a host need not report it a second
      // time.
      EXPECT_EQ(parsed, platform::SCRIPT_E_REPORTED) << row.code;
    } else {
      EXPECT_EQ(parsed, platform::kOk) << row.code;
      EXPECT_TRUE(site_.errors.empty()) << row.code;
      Start();
    }
    ASSERT_EQ(site_.errors.size(), 1u) << row.code;
    const ReportedError& error = site_.errors[0];
    EXPECT_EQ(error.line, row.line) << row.code;
    EXPECT_EQ(error.line_text, row.line_text) << row.code;
    EXPECT_NE(error.description.find(row.description), std::string::npos) << error.description;
    EXPECT_EQ(error.source, row.compile ? "JavaScript compilation error" : "JavaScript runtime error");
  }
}

TEST_F(ScriptEngineTest, BackToInitializedStartsAFreshHeapWithThePersistentTexts) {
  // Counts its own runs in a global variable. After the restart the title is "kept 1"; a heap that
  // survived would give "kept 2".
  ASSERT_EQ(Parse("var runs = (typeof runs == 'number' ? runs : 0) + 1; Test.Title = 'kept ' + runs;",
                  platform::SCRIPTTEXT_ISPERSISTENT),
            platform::kOk);
  ASSERT_EQ(Parse("Test.Title = 'dropped';"), platform::kOk);
  Start();
  // Both texts ran in the order they were given, so the second title replaced the first.
  EXPECT_EQ(object_->title(), "dropped");
  ASSERT_EQ(engine_->SetScriptState(platform::SCRIPTSTATE_INITIALIZED), platform::kOk);
  Start();
  EXPECT_EQ(object_->title(), "kept 1");
  // The named item was persistent too, so Test is still known to the new heap.
  EXPECT_EQ(Eval("Test.Count"), "42");
}

TEST_F(ScriptEngineTest, CloseLetsGoOfTheSiteAndAFinalReleaseDoesNotCallIt) {
  Start();
  ASSERT_EQ(engine_->Close(), platform::kOk);
  EXPECT_EQ(site_.states.back(), platform::SCRIPTSTATE_CLOSED);
  EXPECT_EQ(site_.count_, 1u);
  // parse_ still holds a reference, so the interface can be called after Close, but it refuses new
  // texts.
  EXPECT_EQ(Parse("1"), platform::Hr(platform::E_UNEXPECTED));

  FakeSite quiet;
  platform::ComPtr<platform::IActiveScript> other;
  ASSERT_EQ(platform::CreateJScriptEngine(platform::IID_IActiveScript, other.OutVoid()), platform::kOk);
  ASSERT_EQ(other->SetScriptSite(&quiet), platform::kOk);
  // Setting the site may already have called it, so the count is taken here and only later calls
  // would make a difference.
  const int calls = quiet.calls;
  // The last reference goes without a Close before it. The engine must still release the site, but
  // without telling it of a change of state.
  other.Reset();
  EXPECT_EQ(quiet.calls, calls);
  EXPECT_EQ(quiet.count_, 1u);
}

TEST_F(ScriptEngineTest, AJavaScriptObjectIsOneDispatchObject) {
  Start();
  ASSERT_EQ(Parse("var o = { a: 1, twice: function (x) { return this.a * x * 2; } };"), platform::kOk);
  platform::VARIANT first;
  platform::VARIANT second;
  platform::VariantInit(&first);
  platform::VariantInit(&second);
  ASSERT_EQ(Evaluate("o", &first), platform::kOk);
  ASSERT_EQ(Evaluate("o", &second), platform::kOk);
  ASSERT_EQ(first.vt, platform::VT_DISPATCH);
  // Both evaluations must give the same pointer, so that a host can tell by comparing that it is
  // one and the same object.
  EXPECT_EQ(first.pdispVal, second.pdispVal);
  // Borrowed from first, which holds the reference. Both values are therefore cleared only after
  // the last use of object.
  platform::IDispatch* object = first.pdispVal;

  char16_t a[] = u"a";
  char16_t twice[] = u"twice";
  char16_t* names[] = {a};
  platform::DISPID id_a = 0;
  platform::DISPID id_twice = 0;
  ASSERT_EQ(object->GetIDsOfNames(platform::IID_NULL, names, 1, 0, &id_a), platform::kOk);
  names[0] = twice;
  ASSERT_EQ(object->GetIDsOfNames(platform::IID_NULL, names, 1, 0, &id_twice), platform::kOk);

  platform::VARIANT argument;
  argument.vt = platform::VT_I4;
  argument.lVal = 5;
  // The value of a property put is passed as a named argument with this special id, so the
  // parameters have one argument and one name for it.
  platform::DISPID put = platform::DISPID_PROPERTYPUT;
  platform::DISPPARAMS put_params{&argument, &put, 1, 1};
  ASSERT_EQ(object->Invoke(id_a, platform::IID_NULL, 0, platform::DISPATCH_PROPERTYPUT, &put_params, nullptr,
                           nullptr, nullptr),
            platform::kOk);
  EXPECT_EQ(Eval("o.a"), "5");

  // call_params points at the same argument, so the call passes 3. With a set to 5 above, the
  // function gives 5 * 3 * 2 = 30, which also shows that it got the object as its this.
  argument.lVal = 3;
  platform::DISPPARAMS call_params{&argument, nullptr, 1, 0};
  platform::VARIANT result;
  platform::VariantInit(&result);
  ASSERT_EQ(object->Invoke(id_twice, platform::IID_NULL, 0, platform::DISPATCH_METHOD, &call_params, &result,
                           nullptr, nullptr),
            platform::kOk);
  // A whole number crosses as an integer.
  EXPECT_EQ(result.vt, platform::VT_I4);
  EXPECT_EQ(result.lVal, 30);

  // Replaces the function under the same name. The id asked for earlier stands for the name, so
  // the next call with it reaches the new function.
  ASSERT_EQ(Parse("o.twice = function () { throw new TypeError('no'); };"), platform::kOk);
  platform::EXCEPINFO info{};
  EXPECT_EQ(object->Invoke(id_twice, platform::IID_NULL, 0, platform::DISPATCH_METHOD, &call_params, &result,
                           &info, nullptr),
            platform::Hr(platform::DISP_E_EXCEPTION));
  // The error thrown by the function comes back to the caller in info, and its strings are the
  // caller's to free.
  EXPECT_EQ(platform::Utf8FromBstr(info.bstrDescription), "TypeError: no");
  platform::SysFreeString(info.bstrDescription);
  platform::SysFreeString(info.bstrSource);

  // The object outlives the engine it came from because the host still holds it. From here on it
  // answers that it is disconnected instead of reaching into a heap that is gone.
  ASSERT_EQ(engine_->Close(), platform::kOk);
  platform::DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(object->Invoke(id_a, platform::IID_NULL, 0, platform::DISPATCH_PROPERTYGET, &none, &result, nullptr,
                           nullptr),
            platform::Hr(platform::RPC_E_DISCONNECTED));
  platform::VariantClear(&first);
  platform::VariantClear(&second);
}

// Each row: a runaway script, the limits that end it, and the error.
TEST_F(ScriptEngineTest, LimitsEndRunawayScripts) {
  // The second row shows that a script cannot catch its way past the time limit, and the third
  // that the limit also ends long work inside a built-in function. The fourth doubles a string to
  // a megabyte and then keeps up to 1024 different copies, far beyond its 64 megabytes. The last
  // two set neither limit and end by their depth, in calls and in parentheses.
  const struct {
    const char* code;
    uint32_t time_ms;
    size_t heap_bytes;
    const char* description;
  } rows[] = {
      {"while (true) {}", 200, 0, "RangeError"},
      {"while (true) { try { while (true) {} } catch (e) {} }", 200, 0, "RangeError"},
      {"var holes = new Array(5000); while (true) holes.join('ab');", 200, 0, "RangeError: execution timeout"},
      {"var mb = 'x'; while (mb.length < (1 << 20)) mb += mb;"
       "var kept = []; for (var i = 0; i < 1024; i++) kept.push(mb + i);",
       0, 64u << 20, "alloc failed"},
      {"function deeper(n) { return deeper(n + 1) + 1; } deeper(0);", 0, 0, "RangeError"},
      {"var s = ''; for (var i = 0; i < 3000; i++) s = '(' + s + ')'; eval(s + '1');", 0, 0, "RangeError"},
  };
  for (const auto& row : rows) {
    site_.errors.clear();
    ASSERT_EQ(engine_->SetScriptState(platform::SCRIPTSTATE_INITIALIZED), platform::kOk);
    platform::ScriptLimits limits;
    limits.time_ms = row.time_ms;
    limits.heap_bytes = row.heap_bytes;
    // Set before the text is given and started, since Start runs the script and returns only when
    // it has ended.
    Limit(limits);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(Parse(row.code), platform::kOk);
    Start();
    // Ended by its limit, not left running: well within a minute however
    // busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << row.code;
    // Reaching a limit reports one error, even where the script has a catch of its own around the
    // loop.
    ASSERT_EQ(site_.errors.size(), 1u) << row.code;
    EXPECT_NE(site_.errors[0].description.find(row.description), std::string::npos) << site_.errors[0].description;
  }
  // The engine goes on after a limit ended a script.
  Limit({});
  ASSERT_EQ(engine_->SetScriptState(platform::SCRIPTSTATE_INITIALIZED), platform::kOk);
  Start();
  EXPECT_EQ(Eval("Test.Count"), "42");
}

TEST_F(ScriptEngineTest, TheHostsStopEndsAScriptWithoutATimeLimit) {
  // Written by the stopper thread while the engine reads it from this one, so it has to be atomic.
  std::atomic<bool> stop{false};
  platform::ScriptLimits limits;
  limits.stop = [&stop] { return stop.load(); };
  Limit(limits);
  ASSERT_EQ(Parse("while (true) {}"), platform::kOk);
  // Start does not return while the script loops, so the thread that will stop it has to be
  // running before.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  Start();
  const auto took = std::chrono::steady_clock::now() - began;
  // A thread must be joined before its object goes out of scope, or the whole test program would
  // end.
  stopper.join();
  // Ended by the stop, not left running: within seconds however busy the
  // machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The host's stop reaches the site as one RangeError, in the same way as a time limit.
  ASSERT_EQ(site_.errors.size(), 1u);
  EXPECT_NE(site_.errors[0].description.find("RangeError"), std::string::npos);
}

}  // namespace
