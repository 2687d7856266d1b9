// The error-list built-ins: the categories and codes of the message tables
// (raw templates beside the formatted items), a code's message formatted
// for the request (the application's own texts first, templates expanded,
// the page position added inside a page), and rows added to the request's
// error list, its level and its session's records.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/cache/c_errors.h"
#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "tests/funcs/func_fixture.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;

// The names of a list's items, joined by ",".
std::string ItemNames(const ZenItem& list) {
  std::string names;
  for (int i = 0; i < list.GetCountOrNone(); ++i) {
    if (i) names += ",";
    names += list.GetListItem(i)->GetName().c_str();
  }
  return names;
}

class ErrorFuncsTest : public testing_support::FuncTest {};

TEST_F(ErrorFuncsTest, TheCategoriesAreTheLettersWithATable) {
  EXPECT_EQ(Eval("join(error_categories(), ',')"), "string: C,D,H,R,S,W,Z");
}

TEST_F(ErrorFuncsTest, CodesOfALetterCarryTheirRawTemplates) {
  const refptr<ZenItem> codes = Call("error_codes", ZenItem::String("S"));
  ASSERT_GT(codes->GetCountOrNone(), 38);
  EXPECT_EQ(codes->GetListItem(0)->GetNamedItem("code")->GetCStr(), "S001") << "the no-error row is left out";
  EXPECT_FALSE(codes->GetNamedItem("S000"));
  const refptr<ZenItem> s038 = codes->GetNamedItem("S038");
  ASSERT_TRUE(s038);
  EXPECT_EQ(ItemNames(*s038), "code,type,level,field,error,info,debug,location,attrs,raw_error,raw_info");
  EXPECT_EQ(s038->GetNamedItem("code")->GetCStr(), "S038");
  EXPECT_EQ(s038->GetNamedItem("raw_error")->GetCStr(), "Headers already sent");
  // A template keeps its "$" references raw; the formatted title fills them.
  const refptr<ZenItem> s017 = codes->GetNamedItem("S017");
  ASSERT_TRUE(s017);
  EXPECT_EQ(s017->GetNamedItem("raw_error")->GetCStr(), "Error in $func");
  EXPECT_EQ(s017->GetNamedItem("error")->GetCStr(), "Error in ");

  for (const char* letter : {"s", "Q", "", " "}) {
    EXPECT_EQ(Call("error_codes", ZenItem::String(letter))->GetCountOrNone(), 0) << "'" << letter << "'";
  }
  EXPECT_EQ(Call("error_codes", ZenItem::String("Sxyz"))->GetCountOrNone(), codes->GetCountOrNone())
      << "the first character is the letter";
}

TEST_F(ErrorFuncsTest, AFormattedMessageOutsideAPageHasNoLocation) {
  const refptr<ZenItem> row = Call("error_format_msg", ZenItem::String("S038"));
  EXPECT_EQ(ItemNames(*row), "code,type,level,field,error,info,debug");
  EXPECT_EQ(row->GetNamedItem("error")->GetCStr(), "Headers already sent");
  EXPECT_EQ(row->GetNamedItem("type")->GetCStr(), "1");
  EXPECT_EQ(row->GetNamedItem("level")->GetCStr(), "3");
  Expect({
      {"error_format_msg('S017').error", "string: Error in "},
      {"error_format_msg('S17').code", "string: S17"},
      {"error_format_msg('S000')", "undef: "},
      {"error_format_msg('S')", "undef: "},
      {"error_format_msg('S-5')", "undef: "},
      {"error_format_msg('S99999999999')", "undef: "},
      {"error_format_msg('Q001')", "undef: "},
      {"error_format_msg('')", "undef: "},
  });
}

TEST_F(ErrorFuncsTest, AnAddedRowRaisesTheLevelAndJoinsTheListAndTheSession) {
  GHttpRequest& request = session_.Request();
  const refptr<GSession> session = new GSession("0123456789abcde", "", nullptr, 0);
  request.SetSession(session.get(), false);
  ASSERT_EQ(request.GetErrorLevel(), 0);
  Expect({
      {"error_addrow([code => 'X001', level => 2, error => 'two'])", "undef: "},
      {"error_addrow([code => 'X002', level => 3, error => 'three'])", "undef: "},
      {"error_addrow([code => 'X003', level => 1])", "undef: "},
  });
  EXPECT_EQ(request.GetErrorLevel(), 3);
  const refptr<ZenItem> errors = request.GetErrorRecord()->GetNamedItem("errors");
  ASSERT_EQ(errors->GetCountOrNone(), 3);
  EXPECT_EQ(errors->GetListItem(1)->GetNamedItem("error")->GetCStr(), "three");
  EXPECT_EQ(request.GetErrorRecord()->GetNamedItem("errorlevel")->GetCStr(), "3");
  const refptr<ZenItem> records = session->GetScope(false, false)->GetVar("requests", -1);
  ASSERT_TRUE(records);
  ASSERT_GT(records->GetCountOrNone(), 0);
  EXPECT_EQ(records->GetListItem(records->GetCountOrNone() - 1)->GetNamedItem("errors")->GetCountOrNone(), 3);
  request.SetSession(nullptr, false);
}

TEST_F(ErrorFuncsTest, RowsWithoutAUsableLevelAddLevelZero) {
  GHttpRequest& request = session_.Request();
  Expect({
      {"error_addrow([code => 'X001'])", "undef: "},
      {"error_addrow([code => 'X002', level => 'high'])", "undef: "},
      {"error_addrow([code => 'X003', level => pow(10, 300)])", "undef: "},
      {"error_addrow([code => 'X004', level => -pow(10, 300)])", "undef: "},
      {"error_addrow([])", "undef: "},
  });
  EXPECT_EQ(request.GetErrorLevel(), 0);
  EXPECT_EQ(request.GetErrorRecord()->GetNamedItem("errors")->GetCountOrNone(), 5);
}

// The application's own texts, as the table "errors" gives them.
class ApplicationErrorsTest : public ::testing::Test {
 protected:
  ApplicationErrorsTest() {
    using namespace std::string_literals;
    runner_.Engine().SetDataFile("/apps/shop.wad");
    const std::string record =
        "errors\0"s "7:T\0\0"s
        "4{S038.<default>\0Sent: $who\0Too late for ${toupper(who)}.\0"
        "S038.de\0Schon gesendet\0Zu spaet\0"
        "Q001.<default>\0Own $nosuch\0Text\0"
        "S000.<default>\0Nothing\0None\0}"s;
    std::istringstream in(record);
    in >> std::noskipws;
    const refptr<GCacheObj> errors = GCErrors::CreateFromStream(in);
    runner_.Engine().SetErrorObject(refptr<GCErrors>(dynamic_cast<GCErrors*>(errors.get())));
  }

  testing_support::PageRunner runner_;
};

TEST_F(ApplicationErrorsTest, AnApplicationTextWinsAndGivesTypeOneLevelThree) {
  const std::string fields = "${r.code}|${r.type}|${r.level}|${r.field}|${r.error}|${r.info}|${r.debug}|${r.location}";
  struct Case {
    const char* code;
    const char* language;
    std::string outcome;
  } cases[] = {
      {"S038", "", "S038|1|3||Sent: Ann|Too late for ANN.||"},
      {"S038", "de", "S038|1|3||Schon gesendet|Zu spaet||"},
      {"S038", "fr", "S038|1|3||Sent: Ann|Too late for ANN.||"},
      {"Q001", "", "Q001|1|3||Own |Text||"},
      {"S000", "", "S000|1|3||Nothing|None||"},
      // Without an application text the table's, with its type and level.
      {"S030", "", "S030|1|3||Relative path error|||"},
      // Parameters the template names but nobody set expand to nothing.
      {"D001", "", "D001|2|3||Table not found|: Cannot find the table &#39;&#39;.||"},
  };
  for (const Case& c : cases) {
    PageInput input;
    input.variables = {{"who", "Ann"}};
    input.language = c.language;
    const std::string page = "${r = error_format_msg('" + std::string(c.code) + "')}\n" + fields;
    const testing_support::PageRun run = runner_.RunText(page, input);
    ASSERT_FALSE(run.exception) << c.code << " " << run.Outcome();
    // The page by its path in the application, and the line of the call.
    const std::string location = "|/page.zml:1";
    const size_t at = run.output.rfind(location);
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(0, at) + "|", c.outcome) << c.code << " " << c.language;
  }
}

}  // namespace
