// Automation objects of the engine: creation through the class map, the
// interfaces they answer, failed calls raised as S014, and deep clearing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base/comerror.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "platform/com_registry.h"
#include "platform/msxml.h"
#include "tests/base/engine_fixture.h"

namespace {

using ComObjTest = EngineTest;

std::string Param(GErrMsg* message, const char* name) {
  refptr<ZenItem> value = message->GetParam(name);
  return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
}

TEST_F(ComObjTest, ADocumentInstanceAnswersTheDocumentInterfaces) {
  refptr<GComObjInstance> object =
      global_->FindMSXMLClass("FreeThreadedDOMDocument")->CreateInstance(platform::CLSCTX_INPROC_SERVER);
  EXPECT_EQ(object->KindName(), "COM");
  EXPECT_EQ(object->GetClassName(), "Msxml2.FreeThreadedDOMDocument.6.0");
  void* unknown = object->QueryInterface(platform::IID_IUnknown);
  ASSERT_NE(unknown, nullptr);
  for (const platform::Guid* iid : {&platform::IID_IDispatch, &platform::IID_IXMLDOMNode,
                                    &platform::IID_IXMLDOMDocument, &platform::IID_IXMLDOMDocument2}) {
    void* answer = object->QueryInterface(*iid);
    ASSERT_NE(answer, nullptr);
    void* identity = nullptr;
    static_cast<platform::IUnknown*>(answer)->QueryInterface(platform::IID_IUnknown, &identity);
    EXPECT_EQ(identity, unknown);
    static_cast<platform::IUnknown*>(identity)->Release();
    static_cast<platform::IUnknown*>(answer)->Release();
  }
  EXPECT_EQ(object->QueryInterface(platform::IID_IXSLTemplate), nullptr);
  refptr<GComObjInstance> other =
      global_->FindMSXMLClass("FreeThreadedDOMDocument")->CreateInstance(platform::CLSCTX_INPROC_SERVER);
  EXPECT_TRUE(object->IsEqual(*object));
  EXPECT_FALSE(object->IsEqual(*other));
  static_cast<platform::IUnknown*>(unknown)->Release();
}

TEST_F(ComObjTest, AFailedCallBecomesS014WithTheThreadsErrorObject) {
  struct Case {
    bool error_object;
    const char* objid;
    const char* description;
  };
  const Case cases[] = {
      {false, "<unset>", "One or more arguments are not valid. (-2147024809)"},
      {true, "IXMLDOMDocument2::setProperty",
       "One or more arguments are not valid. (-2147024809)\nUnknown property 'x'."},
  };
  for (const Case& c : cases) {
    if (c.error_object) platform::ReportError(platform::Hr(platform::E_INVALIDARG), c.objid, "Unknown property 'x'.");
    refptr<GErrMsg> message =
        CaughtMessage([] { ComRaiseError(platform::Hr(platform::E_INVALIDARG), "setProperty('ProhibitDTD',false)"); });
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetCode(), "S014");
    EXPECT_EQ(Param(message.get(), "method"), "setProperty('ProhibitDTD',false)");
    EXPECT_EQ(Param(message.get(), "code"), "0x80070057");
    EXPECT_EQ(Param(message.get(), "objid"), c.objid);
    EXPECT_EQ(Param(message.get(), "description"), c.description);
  }
  platform::IErrorInfo* left = nullptr;
  EXPECT_EQ(platform::GetErrorInfo(&left), platform::Hr(platform::S_FALSE)) << "the error object is taken";
}

TEST_F(ComObjTest, ClearingDeepFreesAReferencedVariant) {
  auto* inner = static_cast<platform::VARIANT*>(std::malloc(sizeof(platform::VARIANT)));
  platform::VariantInit(inner);
  inner->vt = platform::VT_BSTR;
  inner->bstrVal = platform::BstrFromUtf8("held");
  platform::VARIANT outer;
  platform::VariantInit(&outer);
  outer.vt = platform::VT_BYREF | platform::VT_VARIANT;
  outer.pvarVal = inner;
  EXPECT_EQ(VariantClearDeep(&outer), platform::kOk);
  EXPECT_EQ(outer.vt, platform::VT_EMPTY);
  EXPECT_EQ(VariantClearDeep(nullptr), platform::kOk);
}

}  // namespace
