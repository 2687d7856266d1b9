// S028 from a document's parse error, and S014 when there is none.
#include <gtest/gtest.h>

#include "common/lib/msxml_parse_error.h"
#include "tests/base/engine_fixture.h"
#include "tests/code_page_1252.h"
#include "tests/msxml_doc.h"

namespace {

using MsxmlParseErrorTest = EngineTest;

// The cases whose texts are Windows-1252: CTest runs them with
// FENNOR_ACP=1252.
class MsxmlParseErrorCp1252Test : public testing_support::CodePage1252<EngineTest> {};

// Gives a parameter as text, with "<unset>" for a null item, so a parameter that was never set can
// be told from one set to empty text.
std::string Param(GErrMsg* message, const char* name) {
  refptr<ZenItem> value = message->GetParam(name);
  return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
}

TEST_F(MsxmlParseErrorCp1252Test, AParseErrorBecomesS028WithEveryParameter) {
  platform::ComPtr<platform::IXMLDOMDocument2> document = testing_support::NewDocument();
  // Starts as true so that the check below proves the load itself reported the failure.
  bool loaded = true;
  const platform::HRESULT result = testing_support::LoadBytes(document.get(), "<r>\n <a>caf\xC3\xA9</b>\n</r>", &loaded);
  ASSERT_FALSE(loaded);
  struct Case {
    const char* file;
    const char* expected_file;
  };
  // The same failed document is raised twice; a null file name must leave the parameter unset.
  for (const Case& c : {Case{"/app/orders.xml", "/app/orders.xml"}, Case{nullptr, "<unset>"}}) {
    refptr<GErrMsg> message = CaughtMessage([&] { ThrowMsxmlParseError(document.get(), result, "load", c.file); });
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetCode(), "S028");
    EXPECT_EQ(Param(message.get(), "file"), c.expected_file);
    EXPECT_EQ(Param(message.get(), "row"), "2");
    // Columns count characters: the blank, "<a>", "caf", one for the two-byte \xC3\xA9 and "</b>"
    // make 12, so 13 is just past the bad end tag.
    EXPECT_EQ(Param(message.get(), "col"), "13");
    EXPECT_EQ(Param(message.get(), "srctext"), " <a>caf\xE9</b>") << "narrow text in the ANSI code page";
    EXPECT_EQ(Param(message.get(), "reason"), "Opening and ending tag mismatch: a line 2 and b");
  }
}

TEST_F(MsxmlParseErrorTest, WithoutAParseErrorTheFailedCallIsRaised) {
  platform::ComPtr<platform::IXMLDOMDocument2> document = testing_support::LoadedDocument("<r/>");
  // The document parsed, so the error is built from the HRESULT and the method name passed in.
  refptr<GErrMsg> message =
      CaughtMessage([&] { ThrowMsxmlParseError(document.get(), platform::Hr(platform::E_FAIL), "load", "x.xml"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S014");
  EXPECT_EQ(Param(message.get(), "method"), "load");
  EXPECT_EQ(Param(message.get(), "code"), "0x80004005");
  // The file name is passed here too, but S014 does not carry it.
  EXPECT_EQ(Param(message.get(), "file"), "<unset>");
}

}  // namespace
