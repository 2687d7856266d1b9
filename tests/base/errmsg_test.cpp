// Coded error messages: look-up, parameters, lazy formatting, application
// texts and the value form.
#include "common/base/errmsg.h"

#include <gtest/gtest.h>

#include "common/base/errtables.h"
#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"

namespace {

using ErrMsgTest = EngineTest;

// Each number here is the first one past its table's end, since a table of 40 rows holds D000 to
// D039 and so has no D040. Q has no table at all, and -1 lies below every row. All of them must
// give a usable message rather than read outside a table.
TEST_F(ErrMsgTest, UnknownLetterOrNumberReadsAsUnknownCode) {
  struct Case {
    char letter;
    int number;
  } cases[] = {{'Q', 1}, {'D', 40}, {'S', 56}, {'W', 38}, {'C', 21}, {'R', 17}, {'H', 27}, {'Z', 6}, {'W', -1}};
  for (const Case& c : cases) {
    refptr<GErrMsg> msg = new GErrMsg(c.letter, c.number);
    const GStr code = msg->GetCode();
    EXPECT_FALSE(msg->IsFound()) << code.c_str();
    EXPECT_EQ(msg->GetType(), 2);
    EXPECT_EQ(msg->GetLevel(), 3);
    EXPECT_EQ(msg->GetTitle(), "[Unknown error code " + code + "]");
    // FullText joins "Error ", the code, the title, a line feed and the text. An unknown code has
    // an empty text, so the result ends right after the line feed.
    EXPECT_EQ(msg->FullText(), "Error " + code + ": [Unknown error code " + code + "]\n");
  }
}

// The fourth constructor argument becomes the parameter "location", which is why ${location} is
// filled without a SetParam call.
TEST_F(ErrMsgTest, KnownCodesTakeTypeLevelAndTemplatesFromTheirRow) {
  refptr<GErrMsg> msg = new GErrMsg('W', 1, nullptr, "file.cpp:12");
  EXPECT_TRUE(msg->IsFound());
  EXPECT_EQ(msg->GetType(), 2);
  EXPECT_EQ(msg->GetLevel(), 3);
  EXPECT_EQ(msg->GetTextTemplate(), "Internal check '$expr' failed in ${location}.");
  msg->SetParam("expr", "x>0");
  // Parameter values are HTML-escaped as they enter the text, so x>0 comes out as x&gt;0, while
  // the template's own characters stay as they are.
  EXPECT_EQ(msg->GetText(), "Internal check 'x&gt;0' failed in file.cpp:12.");
  EXPECT_EQ(msg->FullText(), "Error W001: Assert failed\nInternal check 'x&gt;0' failed in file.cpp:12.");
  // The size counts the placeholder row zero, so 6 means that Z005 is the last code. A letter
  // without a table gives -1, which keeps it apart from a table of any size.
  EXPECT_EQ(GErrMsg::TableSize('Z'), 6);
  EXPECT_EQ(GErrMsg::TableSize('Q'), -1);
}

TEST_F(ErrMsgTest, ParametersRespectOverwriteAndReformat) {
  refptr<GErrMsg> msg = new GErrMsg('W', 1, nullptr, "first");
  // With false as the third argument a parameter that is already set keeps its value, here the
  // location from the constructor.
  msg->SetParam("location", "second", false);
  EXPECT_EQ(msg->GetParam("location")->GetCStr(), "first");
  msg->SetParam("expr", "a");
  EXPECT_EQ(msg->GetText(), "Internal check 'a' failed in first.");
  // The text was already formatted above, so these changes show that setting a parameter
  // afterwards makes the next GetText expand the template again instead of returning the old
  // result.
  msg->SetParam("location", "third", true);
  msg->SetParamInt("expr", 42);
  EXPECT_EQ(msg->GetText(), "Internal check '42' failed in third.");
}

TEST_F(ErrMsgTest, ConditionalTemplatesExpandWithAndWithoutTheirParameters) {
  refptr<GErrMsg> msg = new GErrMsg('D', 19, nullptr, "page.zml:3");
  msg->SetParam("operation", "SQLExecute");
  msg->SetParam("status", "40001");
  msg->SetParam("message", "retry");
  EXPECT_EQ(msg->GetText(), "The ODBC operation 'SQLExecute' failed and returned status '40001' in page.zml:3.\nretry");
  // The template has a part that depends on native_error. Without the parameter the whole sentence
  // is left out, line feed included; once it is set, the sentence appears between the first line
  // and the message.
  msg->SetParam("native_error", "9");
  EXPECT_EQ(msg->GetText(),
            "The ODBC operation 'SQLExecute' failed and returned status '40001' in page.zml:3.\n"
            "The native error code is 9.\nretry");

  // A null location does not stop the expansion: it reads as empty text, which gives "in ." below.
  refptr<GErrMsg> waits = new GErrMsg('Z', 1, nullptr, nullptr);
  waits->SetParam("name", "lock");
  waits->SetParam("file", "a.zml");
  waits->SetParamInt("line", 7);
  waits->SetParamInt("waiters", 1);
  EXPECT_EQ(waits->GetText(),
            "Timeout while waiting for the resource 'lock' in .<br>\nThere are 1 user waiting for the resource.");
}

// Application texts for W001, one of them broken.
class AppTexts : public GErrTextOverride {
 public:
  explicit AppTexts(const char* text) : text_(text) {}
  bool Find(char letter, int number, GStr& title, GStr& text) override {
    // For any code but W001 the answer is false and title and text stay untouched. The
    // broken-template test needs this, because the failure it causes is itself a coded message,
    // S004.
    if (letter != 'W' || number != 1) return false;
    title = "Check failed: $expr";
    text = text_;
    return true;
  }

 private:
  GStr text_;
};

TEST_F(ErrMsgTest, ApplicationTextsReplaceTitleAndTextButNotTypeOrLevel) {
  AppTexts texts("Failed: ${expr}!");
  global_->SetErrorTexts(&texts);
  refptr<GErrMsg> msg = new GErrMsg('W', 1, nullptr, "here");
  msg->SetParam("expr", "ok");
  EXPECT_EQ(msg->GetTitle(), "Check failed: ok");
  EXPECT_EQ(msg->GetText(), "Failed: ok!");
  EXPECT_EQ(msg->GetType(), 2);
  EXPECT_EQ(msg->GetLevel(), 3);
  // The engine object outlives the local texts, so the pointer is taken back before texts is
  // destroyed.
  global_->SetErrorTexts(nullptr);
}

// A template that cannot be expanded must not throw out of GetText. The caller gets a marker
// naming the error code, and the failure itself is added to the error record of the thread's
// request.
TEST_F(ErrMsgTest, BrokenTemplateBecomesAFormattingFailureAndAnErrorOfTheRequest) {
  AppTexts texts("Broken ${expr + }");
  global_->SetErrorTexts(&texts);
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  // The request may have no error record until its first error, and that counts as 0.
  auto error_count = [request] {
    return request->GetErrorRecord() ? request->GetErrorRecord()->GetNamedItem("errors")->GetList()->Count() : 0;
  };
  const int errors = error_count();
  refptr<GErrMsg> msg = new GErrMsg('W', 1, nullptr, "here");
  msg->SetParam("expr", "x");
  EXPECT_EQ(msg->GetText(), "[message formatting failed with error S004]");
  // Title and text are expanded separately, so the broken text leaves the title usable.
  EXPECT_EQ(msg->GetTitle(), "Check failed: x");
  ASSERT_EQ(error_count(), errors + 1);
  // List positions start at 0, so the old count is the index of the entry just added: with no
  // errors before, it is item 0.
  const ZenItem& nested = *request->GetErrorRecord()->GetNamedItem("errors")->GetListItem(errors);
  EXPECT_EQ(nested.GetNamedItem("code")->GetCStr(), "S004");
  // The nested error has no source position of its own; its location names the message whose
  // template failed.
  EXPECT_EQ(nested.GetNamedItem("location")->GetCStr(), "errormessage for code W001");
  global_->SetErrorTexts(nullptr);
}

TEST_F(ErrMsgTest, ValueFormListsTheFieldsInOrder) {
  refptr<GErrMsg> msg = new GErrMsg('D', 5, "price", "form.zml:9");
  msg->SetParam("func", "db_update");
  refptr<ZenItem> item = msg->AsItem();
  const char* names[] = {"code", "type", "level", "field", "error", "info", "debug", "location", "attrs"};
  ZenItemData* data = item->GetData();
  ASSERT_EQ(data->ListCount(), 9);
  // Names are compared by position, so swapping two fields fails here even though the look-ups by
  // name below would still pass.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(data->GetListItem(i)->GetName(), names[i]);
  EXPECT_EQ(item->GetNamedItem("code")->GetCStr(), "D005");
  EXPECT_EQ(item->GetNamedItem("type")->AsNumber(), 1);
  EXPECT_EQ(item->GetNamedItem("field")->GetCStr(), "price");
  // The field given to the constructor shows up in the "field" item but not in this text, whose
  // quotes stay empty because no parameter set here fills them.
  EXPECT_EQ(item->GetNamedItem("info")->GetCStr(), "db_update: The field '' must have a value.");
  EXPECT_EQ(item->GetNamedItem("debug")->GetCStr(), "");
  // The attrs item holds the message's parameters, including the location that came in through the
  // constructor.
  refptr<ZenItem> attrs = item->GetNamedItem("attrs");
  EXPECT_EQ(attrs->GetNamedItem("location")->GetCStr(), "form.zml:9");
  EXPECT_EQ(attrs->GetNamedItem("func")->GetCStr(), "db_update");
}

// Every built-in template expands without a parameter set.
TEST_F(ErrMsgTest, EveryBuiltInTemplateExpands) {
  std::vector<std::string> failed;
  for (const GErrTable& table : kBuiltinErrTables) {
    // Each table ends with a row whose title is null, so the loop needs no size. It starts at the
    // placeholder row zero, which must expand too.
    for (int number = 0; table.rows[number].title; ++number) {
      refptr<GErrMsg> msg = new GErrMsg(table.letter, number, nullptr, "loc");
      // Failed codes are collected rather than checked one by one, so that a single run lists
      // every broken template.
      if (msg->GetText().Find("[message formatting failed") >= 0) failed.push_back(msg->GetCode().c_str());
    }
  }
  EXPECT_EQ(failed, std::vector<std::string>());
}

// The conversion error quotes the variable's name when it has one.
TEST_F(ErrMsgTest, TheConversionErrorNamesTheVariableInQuotes) {
  refptr<GErrMsg> named = new GErrMsg('W', 14, nullptr, "page.zml:3");
  named->SetParam("var", "x");
  named->SetParam("type", "list");
  EXPECT_EQ(named->GetText(), "Cannot convert the variable 'x' of type 'list' to a VARIANT in page.zml:3.");
  refptr<GErrMsg> unnamed = new GErrMsg('W', 14, nullptr, "page.zml:3");
  // Without "var" the template switches its wording from "the variable 'x'" to "the value" instead
  // of showing empty quotes.
  unnamed->SetParam("type", "list");
  EXPECT_EQ(unnamed->GetText(), "Cannot convert the value of type 'list' to a VARIANT in page.zml:3.");
}

// This is a plain TEST without the fixture, because the fixture would make an engine. The first
// check guards that precondition: an engine left over from another test would make the result
// meaningless.
TEST(ErrMsgWithoutEngineTest, FormatsWithoutAnEngineObject) {
  ASSERT_EQ(GGlobal::Instance(), nullptr);
  refptr<GErrMsg> msg = new GErrMsg('S', 17, nullptr, "main");
  msg->SetParam("winfunc", "inotify_add_watch");
  msg->SetParam("resultcode", "0x2");
  msg->SetParam("description", "No such file or directory");
  msg->SetParam("func", "watch");
  // The parameter "func" is used twice, once in the title ("Error in watch") and once in the text,
  // so both are expanded without an engine.
  EXPECT_EQ(msg->FullText(),
            "Error S017: Error in watch\ninotify_add_watch returned 0x2: No such file or directory<br>\n"
            "within function 'watch' in main.<br>\n");
}

}  // namespace
