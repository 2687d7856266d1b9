// Objects added to an XSLT processor answer the extension functions of
// their namespace through IDispatch.
#include <gtest/gtest.h>

#include <string>

#include "platform/msxml.h"
#include "tests/com/test_objects.h"
#include "tests/msxml_doc.h"

namespace {

using platform::ComPtr;
using platform::kOk;

constexpr char kObjectNamespace[] = "urn:fennor-test-object";

// The output of the stylesheet body (inside the root template, with the
// prefix "obj" bound to the object's namespace) over "<r><v>8</v></r>", or
// the failure's description prefixed with "failed: ".
std::string RunWithObject(platform::IDispatch* object, const std::string& body) {
  const std::string stylesheet =
      std::string("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" xmlns:obj=\"") +
      kObjectNamespace + "\"><xsl:output method=\"text\"/><xsl:template match=\"/\">" + body +
      "</xsl:template></xsl:stylesheet>";
  platform::HRESULT compile = kOk;
  ComPtr<platform::IXSLProcessor> processor =
      testing_support::ProcessorFor(stylesheet, "<r><v>8</v></r>", &compile);
  EXPECT_TRUE(processor);
  if (!processor) return {};
  const platform::Bstr uri(kObjectNamespace);
  EXPECT_EQ(processor->addObject(object, uri.get()), kOk);
  std::string output;
  if (platform::Failed(testing_support::RunInto(processor.get(), &output))) {
    return "failed: " + testing_support::LastErrorText();
  }
  return output;
}

TEST(XsltObjectTest, MembersAnswerAsExtensionFunctions) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      // The argument count arrives; texts, numbers, booleans and node-sets
      // each count as one argument.
      {"<xsl:value-of select=\"obj:echo()\"/>", "0"},
      {"<xsl:value-of select=\"obj:echo('a', 2, true(), /r/v) + 1\"/>", "5"},
      // A member's exception stops the transform with its description.
      {"<xsl:value-of select=\"obj:fail(1)\"/>", "failed: runtime error: element value-of\nThe call of 'fail' of the namespace "
                                                 "'urn:fennor-test-object' failed: told to fail"},
      {"<xsl:value-of select=\"obj:fail(3)\"/>", "failed: runtime error: element value-of\nThe call of 'fail' of the namespace "
                                                 "'urn:fennor-test-object' failed: filled late"},
      // A property is not a method.
      {"<xsl:value-of select=\"obj:title()\"/>", "failed: runtime error: element value-of\nThe call of 'title' of the namespace "
                                                 "'urn:fennor-test-object' failed: 0x80020003"},
      {"<xsl:value-of select=\"obj:missing()\"/>", "failed: runtime error: element value-of\nThe object of the namespace "
                                                   "'urn:fennor-test-object' has no member 'missing'."},
      // A result without an XPath form.
      {"<xsl:value-of select=\"obj:date()\"/>",
       "failed: runtime error: element value-of\nThe member 'date' returned a value a stylesheet cannot use."},
  };
  for (const Case& c : cases) {
    ComPtr<comtest::TestAutomation> object(comtest::TestAutomation::Create());
    EXPECT_EQ(RunWithObject(object.get(), c.body), c.expected) << c.body;
  }
}

TEST(XsltObjectTest, ArgumentsArriveTypedAndLastFirst) {
  ComPtr<comtest::TestAutomation> object(comtest::TestAutomation::Create());
  ASSERT_EQ(RunWithObject(object.get(), "<xsl:value-of select=\"obj:echo('a', 2.5, false(), /r/v)\"/>"), "4");
  ASSERT_EQ(object->calls().size(), 1u);
  const comtest::TestCall& call = object->calls()[0];
  EXPECT_EQ(call.member, comtest::kEcho);
  EXPECT_EQ(call.flags, platform::DISPATCH_METHOD);
  // Slot 0 is the last argument: the node-set as the text of its node.
  EXPECT_EQ(call.types, (std::vector<platform::VARTYPE>{platform::VT_BSTR, platform::VT_BOOL, platform::VT_R8,
                                                         platform::VT_BSTR}));
  EXPECT_EQ(call.numbers[2], 2.5);
}

TEST(XsltObjectTest, AnObjectMustHaveANamespace) {
  ComPtr<comtest::TestAutomation> object(comtest::TestAutomation::Create());
  ComPtr<platform::IXSLTemplate> compiled =
      testing_support::NewXmlObject<platform::IXSLTemplate>(u"Msxml2.XSLTemplate.6.0", platform::IID_IXSLTemplate);
  ComPtr<platform::IXMLDOMDocument2> style = testing_support::LoadedDocument(
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>");
  ASSERT_EQ(compiled->putref_stylesheet(style.get()), kOk);
  ComPtr<platform::IXSLProcessor> processor;
  ASSERT_EQ(compiled->createProcessor(processor.Out()), kOk);
  const platform::Bstr uri(kObjectNamespace);
  EXPECT_EQ(processor->addObject(object.get(), nullptr), platform::Hr(platform::E_INVALIDARG));
  EXPECT_EQ(processor->addObject(nullptr, uri.get()), platform::Hr(platform::E_INVALIDARG));
}

}  // namespace
