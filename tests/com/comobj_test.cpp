// Automation objects of the engine: creation through the class map, the
// interfaces they answer, failed calls raised as S014, and deep clearing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base/comerror.h"
#include "common/com/combase.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "common/com/comtypelib.h"
#include "platform/com_registry.h"
#include "platform/msxml.h"
#include "platform/typeinfo.h"
#include "tests/base/engine_fixture.h"
#include "tests/com/test_objects.h"
#include "tests/page/zeval_fixture.h"

namespace {

using ComObjTest = EngineTest;

// A missing parameter reads as "<unset>", which the S014 test expects as the objid of a failure
// without an error object.
std::string Param(GErrMsg* message, const char* name) {
  refptr<ZenItem> value = message->GetParam(name);
  return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
}

TEST_F(ComObjTest, ADocumentInstanceAnswersTheDocumentInterfaces) {
  // Creates the object through the class map, so the class entry and its MSXML flag come from the
  // engine and not from the test.
  refptr<GComObjInstance> object =
      global_->FindMSXMLClass("FreeThreadedDOMDocument")->CreateInstance(platform::CLSCTX_INPROC_SERVER);
  EXPECT_EQ(object->KindName(), "COM");
  // Named by its interface once its members came from the type information.
  EXPECT_EQ(object->GetClassName(), "{2933BF95-7B36-11D2-B20E-00C04F983E60}");
  EXPECT_TRUE(object->GetClass()->IsMSXML());
  // Held until the end of the test: COM identity means that asking any interface of an object for
  // IUnknown gives the same pointer, and the loop compares each answer with this one.
  void* unknown = object->QueryInterface(platform::IID_IUnknown);
  ASSERT_NE(unknown, nullptr);
  for (const platform::Guid* iid : {&platform::IID_IDispatch, &platform::IID_IXMLDOMNode,
                                    &platform::IID_IXMLDOMDocument, &platform::IID_IXMLDOMDocument2}) {
    void* answer = object->QueryInterface(*iid);
    ASSERT_NE(answer, nullptr);
    void* identity = nullptr;
    static_cast<platform::IUnknown*>(answer)->QueryInterface(platform::IID_IUnknown, &identity);
    EXPECT_EQ(identity, unknown);
    // Each successful QueryInterface added a reference, so both the identity and the answer are
    // given back in every pass.
    static_cast<platform::IUnknown*>(identity)->Release();
    static_cast<platform::IUnknown*>(answer)->Release();
  }
  // An interface the object does not have is answered with a null pointer, not with an exception.
  EXPECT_EQ(object->QueryInterface(platform::IID_IXSLTemplate), nullptr);
  refptr<GComObjInstance> other =
      global_->FindMSXMLClass("FreeThreadedDOMDocument")->CreateInstance(platform::CLSCTX_INPROC_SERVER);
  EXPECT_TRUE(object->IsEqual(*object));
  // Two documents of the same class are still different objects; the class alone does not make
  // them equal.
  EXPECT_FALSE(object->IsEqual(*other));
  static_cast<platform::IUnknown*>(unknown)->Release();
}

TEST_F(ComObjTest, AFailedCallBecomesS014WithTheThreadsErrorObject) {
  struct Case {
    bool error_object;
    const char* objid;
    const char* description;
  };
  // The number in the description is the same HRESULT as the code, read as a signed 32-bit value:
  // 0x80070057 is 2147942487, and less 4294967296 that is -2147024809. An error object adds its
  // source as objid and its text as a second line of the description.
  const Case cases[] = {
      {false, "<unset>", "One or more arguments are not valid. (-2147024809)"},
      {true, "IXMLDOMDocument2::setProperty",
       "One or more arguments are not valid. (-2147024809)\nUnknown property 'x'."},
  };
  for (const Case& c : cases) {
    // The error object is left on the thread, as a failing COM method would do it, and
    // ComRaiseError picks it up from there. It has to be set directly before the call.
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
  // S_FALSE means that no error object is waiting. One left behind would attach its text to a
  // later failure that has nothing to do with it.
  EXPECT_EQ(platform::GetErrorInfo(&left), platform::Hr(platform::S_FALSE)) << "the error object is taken";
}

TEST_F(ComObjTest, ClearingDeepFreesAReferencedVariant) {
  // The block comes from malloc and the test does not free it, because VariantClearDeep takes over
  // both the block and the string in it. An ordinary VariantClear leaves the target of a VT_BYREF
  // variant alone.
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
  // A null pointer is accepted and counts as success, so callers may pass a variant they never
  // had.
  EXPECT_EQ(VariantClearDeep(nullptr), platform::kOk);
}

}  // namespace

namespace {

using comtest::TestAutomation;
using platform::VARTYPE;

// An object of the tests in a script value, over a class whose member
// table the test fills (or none: every name goes through GetIDsOfNames).
struct Bridged {
  // Without members the instance gets a null class. With them the names, argument counts and types
  // come from the table, which is what tells the two groups of tests apart. The interface name is
  // what errors report as objid.
  explicit Bridged(bool with_members, const char* interface_name = "ITestAutomation") {
    object = TestAutomation::Create();
    refptr<GComClass> component_class;
    if (with_members) {
      component_class = new GComClass("Test.Automation");
      component_class->SetInterfaceName(interface_name);
      comtest::FillMembers(*component_class, comtest::TestAutomationMembers());
    }
    // Two references are needed: the ComPtr takes over one without adding its own, and the other
    // keeps the object alive for the test, which reads its recorded calls and lookup counts.
    object->AddRef();
    instance = new GComObjInstance(component_class, platform::ComPtr<platform::IDispatch>(object));
  }
  // Lets go of the instance while the test still holds the object, then gives back the reference
  // added in the constructor's favour. A script variable may still hold the instance, which then
  // keeps the object alive itself.
  ~Bridged() {
    instance = nullptr;
    object->Release();
  }

  // Packs the arguments into a fresh list and wraps the result in an item. Null comes back when
  // the call gives no value, as for a method the object does not know; failures of the call itself
  // are thrown.
  refptr<ZenItem> Call(const char* name, std::initializer_list<refptr<ZenItem>> arguments) {
    args = ZenItem::List();
    for (const refptr<ZenItem>& argument : arguments) args->ListAdd(*argument, GStr(), true);
    refptr<ZenItemData> value = instance->MethodCall(name, *args);
    return value ? new ZenItem(value.get()) : nullptr;
  }
  // Needs at least one recorded call, since back() on an empty container is undefined.
  const comtest::TestCall& Last() const { return object->calls().back(); }

  TestAutomation* object;
  refptr<GComObjInstance> instance;
  refptr<ZenItem> args;
};

// Writes "<null>" where no value came back, so that a property which was not found differs from
// one with an empty text.
std::string Text(const refptr<ZenItemData>& value) {
  return value ? std::string(ZenItem(value.get()).GetCStr().c_str()) : std::string("<null>");
}

TEST_F(ComObjTest, PropertiesAndMethodsInvokeWithTheFlagsAndSlotsOfTheirMembers) {
  Bridged test(true);
  EXPECT_EQ(Text(test.instance->GetPropertyValue("TITLE")), "first");
  EXPECT_EQ(test.Last().flags, platform::DISPATCH_PROPERTYGET);
  EXPECT_EQ(Text(test.instance->GetPropertyValue("count")), "42");
  EXPECT_EQ(Text(test.instance->GetPropertyValue("Ping")), "0") << "a method without arguments reads as a property";
  EXPECT_EQ(test.Last().flags, platform::DISPATCH_PROPERTYGET);

  EXPECT_TRUE(test.instance->SetPropertyValue("title", *ZenItem::String("second")));
  EXPECT_EQ(test.object->title(), "second");
  EXPECT_EQ(test.Last().flags, platform::DISPATCH_PROPERTYPUT);
  // Automation expects the new value of a property write as a named argument with the id
  // DISPID_PROPERTYPUT, so one named argument must be counted besides the flag.
  EXPECT_EQ(test.Last().named, 1u);
  EXPECT_EQ(test.Last().named_id, platform::DISPID_PROPERTYPUT);
  EXPECT_EQ(test.Last().types, std::vector<VARTYPE>{platform::VT_BSTR});
  // A property that cannot be written answers false; no exception is raised.
  EXPECT_FALSE(test.instance->SetPropertyValue("count", *ZenItem::Number(1)));

  // Two optional parameters left out: the interface one is a null pointer,
  // the other one missing; arguments lie last-first.
  refptr<ZenItem> echoed = test.Call("echo", {ZenItem::Number(7)});
  ASSERT_TRUE(echoed);
  // Echo returns the number of arguments it received: one was given, and the two optional ones
  // were filled in, which makes 3.
  EXPECT_EQ(echoed->AsNumber(), 3);
  EXPECT_EQ(test.Last().flags, platform::DISPATCH_METHOD);
  // The slots run from the last parameter to the first, so the 7 is at the end. It travels as
  // VT_I2 because the member table says so; without a table the same kind of number goes out as
  // VT_R8.
  EXPECT_EQ(test.Last().types,
            (std::vector<VARTYPE>{platform::VT_DISPATCH, platform::VT_ERROR, platform::VT_I2}));
  EXPECT_EQ(test.Last().scodes[1], static_cast<int32_t>(platform::DISP_E_PARAMNOTFOUND));
  test.Call("echo", {ZenItem::Number(7), ZenItem::String("x")});
  EXPECT_EQ(test.Last().types,
            (std::vector<VARTYPE>{platform::VT_DISPATCH, platform::VT_BSTR, platform::VT_I2}));
  EXPECT_EQ(test.object->name_lookups(), 0) << "all names came from the member table";
  EXPECT_EQ(Text(test.instance->GetPropertyValue("nothing")), "<null>");
  EXPECT_EQ(test.object->name_lookups(), 3) << "a name the table lacks is asked for at each lookup step";

  // F16 on the way out of an object: -1.25 is 29 December 1899 06:00.
  refptr<ZenItemData> date = test.instance->GetPropertyValue("date");
  ASSERT_TRUE(date && date->GetDateTime());
  // The whole part of an OLE date counts days and the fraction counts forward within that day,
  // even when the date is negative. So -1.25 is day -1 plus 0.25 of 86400 seconds, 21600 or 6
  // hours, and not 18:00 of the day before.
  EXPECT_EQ(date->GetDateTime()->GetDayNumber(), kOleDateEpochDay - 1);
  EXPECT_EQ(date->GetDateTime()->GetSeconds(), 6 * 3600);
}

TEST_F(ComObjTest, AnObjectWithoutTypeInformationIsAskedForEveryNameEachTime) {
  Bridged test(false);
  EXPECT_EQ(test.instance->GetClassName(), "");
  EXPECT_EQ(Text(test.instance->GetPropertyValue("title")), "first");
  EXPECT_EQ(test.Last().flags, platform::DISPATCH_PROPERTYGET);
  // Four arguments are more than the member table would allow for echo; without a table there is
  // no count to check against.
  refptr<ZenItem> echoed =
      test.Call("echo", {ZenItem::Number(1), ZenItem::String("b"), ZenItem::Number(3), ZenItem::Number(4)});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->AsNumber(), 4) << "any number of arguments";
  // Nothing says what kind of member the name is, so the call carries the bits for method, read
  // and write together. The plain property read above sends the read bit alone.
  EXPECT_EQ(test.Last().flags,
            platform::DISPATCH_METHOD | platform::DISPATCH_PROPERTYGET | platform::DISPATCH_PROPERTYPUT);
  EXPECT_EQ(test.Last().types,
            (std::vector<VARTYPE>{platform::VT_R8, platform::VT_R8, platform::VT_BSTR, platform::VT_R8}));
  EXPECT_EQ(test.Last().numbers[3], 1) << "the first argument sits in the last slot";
  EXPECT_TRUE(test.instance->SetPropertyValue("title", *ZenItem::String("third")));
  EXPECT_EQ(test.object->title(), "third");
  EXPECT_EQ(test.Last().flags, platform::DISPATCH_PROPERTYPUT);
  EXPECT_FALSE(test.Call("unknown", {}));
  // Not cached: one question per lookup, five for the unknown method (the
  // method, get and put steps and the two searches for another count).
  EXPECT_EQ(test.object->name_lookups(), 8);
}

TEST_F(ComObjTest, ArgumentCountsAndConversionsFailWithTheirCodes) {
  refptr<GComClass> counts = new GComClass("Test.Counts");
  // The fields are name, kind, dispatch id, optional count, argument types and flags. An optional
  // count of -1 leaves the end open, so two declared parameters read as "from 1 to N", while 1
  // optional out of 2 gives "from 1 to 2". The types are VARTYPE numbers: 2 short, 3 long, 5
  // double, 8 string.
  comtest::FillMembers(*counts, {
                                    {"exact", platform::DISPATCH_PROPERTYGET, comtest::kItem, 0, {5}, {}},
                                    {"open", platform::DISPATCH_PROPERTYGET, comtest::kItem, -1, {5, 5}, {}},
                                    {"range", platform::DISPATCH_PROPERTYGET, comtest::kItem, 1, {5, 5}, {}},
                                    {"pair", platform::DISPATCH_METHOD, comtest::kEcho, 0, {3, 2}, {}},
                                    {"labelled", platform::DISPATCH_METHOD, comtest::kEcho, 0, {3, 8}, {}},
                                });
  TestAutomation* object = TestAutomation::Create();
  refptr<GComObjInstance> instance = new GComObjInstance(counts, platform::ComPtr<platform::IDispatch>(object));
  struct Case {
    const char* name;
    std::vector<refptr<ZenItem>> args;  // empty: a property read
    bool call;
    const char* code;
    const char* param;
    const char* value;
  };
  // Each row checks one parameter of the error, so some calls appear twice. S013 is raised for a
  // value of the wrong kind, such as text for a long; S015 for a number that does not fit, such as
  // 70000 in a short, whose largest value is 32767, or 1.5 in a long.
  const Case cases[] = {
      {"exact", {}, false, "S004", "errmsg",
       "Property 'exact' needs exactly 1 arguments\nand should be called as a method"},
      {"open", {}, false, "S004", "errmsg", "Property 'open' needs from 1 to N arguments\nand should be called as a method"},
      {"range", {}, false, "S004", "errmsg",
       "Property 'range' needs from 1 to 2 arguments\nand should be called as a method"},
      {"pair", {ZenItem::Number(1)}, true, "S004", "errmsg", "Method 'pair' needs exactly 2 arguments"},
      {"pair", {ZenItem::String("a"), ZenItem::Number(1)}, true, "S013", "arg", "1"},
      {"pair", {ZenItem::String("a"), ZenItem::Number(1)}, true, "S013", "desttype", "long"},
      {"pair", {ZenItem::Number(1), ZenItem::String("a")}, true, "S013", "arg", "2"},
      {"pair", {ZenItem::Number(1), ZenItem::String("a")}, true, "S013", "srctype", "string"},
      {"pair", {ZenItem::Number(1), ZenItem::Number(70000)}, true, "S015", "arg", "2"},
      {"pair", {ZenItem::Number(1.5), ZenItem::Number(7)}, true, "S015", "desttype", "long"},
      // The text already in the last slot is freed when the first argument fails.
      {"labelled", {ZenItem::String("a"), ZenItem::String("b")}, true, "S013", "arg", "1"},
  };
  for (const Case& c : cases) {
    refptr<GErrMsg> message = CaughtMessage([&] {
      if (!c.call) {
        instance->GetPropertyValue(c.name);
        return;
      }
      refptr<ZenItem> args = ZenItem::List();
      for (const refptr<ZenItem>& argument : c.args) args->ListAdd(*argument, GStr(), true);
      instance->MethodCall(c.name, *args);
    });
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(message->GetCode(), c.code) << c.name << " " << c.param;
    EXPECT_EQ(Param(message.get(), c.param), c.value) << c.name;
  }
  // Counts and conversions are checked before Invoke, so a rejected call cannot have had an effect
  // on the object.
  EXPECT_TRUE(object->calls().empty()) << "no call reached the object";
}

TEST_F(ComObjTest, FailedInvokesRaiseTheirErrors) {
  Bridged test(true);
  struct Case {
    const char* method;
    double mode;
    const char* code;
    const char* param;
    const char* value;
  };
  // The argument of fail selects how the object reports its failure: with a code and text of its
  // own, with a bare HRESULT that gets the system text, or with details that are filled in late. A
  // refused call is S012, not S014, and reports the method in the spelling Refuse although the
  // caller wrote refuse.
  const Case cases[] = {
      {"fail", 1, "S014", "code", "1001"},
      {"fail", 1, "S014", "description", "told to fail"},
      {"fail", 1, "S014", "objid", "ITestAutomation"},
      {"fail", 1, "S014", "method", "fail"},
      {"fail", 2, "S014", "code", "0x80070057"},
      {"fail", 2, "S014", "description", "One or more arguments are not valid. (-2147024809)"},
      {"fail", 3, "S014", "description", "filled late"},
      {"fail", 3, "S014", "code", "0x80004005"},
      {"refuse", 1, "S012", "resultcode", "0x80020005"},
      {"refuse", 1, "S012", "method", "Refuse"},
      {"refuse", 1, "S012", "objid", "ITestAutomation"},
  };
  for (const Case& c : cases) {
    refptr<GErrMsg> message = CaughtMessage([&] { test.Call(c.method, {ZenItem::Number(c.mode)}); });
    ASSERT_TRUE(message) << c.method;
    EXPECT_EQ(message->GetCode(), c.code) << c.method << c.mode;
    EXPECT_EQ(Param(message.get(), c.param), c.value) << c.method << c.mode << c.param;
  }
  refptr<GErrMsg> message = CaughtMessage([&] { test.Call("fail", {ZenItem::Number(1)}); });
  ASSERT_TRUE(message);
  EXPECT_NE(message->GetDetails().Find("Method parameters:"), -1);
  // The object answers with a VARIANT type the engine has no value for. Type 20 is VT_I8, and the
  // message gives it in decimal, in hexadecimal and by name.
  message = CaughtMessage([&] { test.instance->GetPropertyValue("wide"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W011");
  EXPECT_EQ(Param(message.get(), "type"), "20/0x14");
  EXPECT_EQ(Param(message.get(), "typename"), "long long");
}

TEST_F(ComObjTest, EqualObjectsShareTheClassAndTheDispatchPointer) {
  Bridged one(true);
  // The ComPtr in the next statement takes over a reference, so one is added for it first.
  one.object->AddRef();
  refptr<GComObjInstance> same = new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(one.object));
  // QueryInterface has already added the reference that this ComPtr takes over, so no AddRef is
  // needed here, unlike above. Class and dispatch pointer both match those of the first instance.
  refptr<GComObjInstance> again =
      new GComObjInstance(refptr<GComClass>(one.instance->GetClass()),
                          platform::ComPtr<platform::IDispatch>(static_cast<platform::IDispatch*>(
                              one.instance->QueryInterface(platform::IID_IDispatch))));
  Bridged other(true);
  EXPECT_TRUE(one.instance->IsEqual(*again));
  EXPECT_FALSE(one.instance->IsEqual(*same)) << "another class entry";
  EXPECT_FALSE(one.instance->IsEqual(*other.instance));
}

}  // namespace

namespace {

class ComPageTest : public testing_support::ZEvalTest {};

TEST_F(ComPageTest, OutParametersReachTheNamedVariablesOnlyAfterSuccess) {
  Bridged test(true);
  // Adds one more member to the table the object already has. Both parameters are marked as out,
  // but the id is that of the refusing method, so the call fails after the arguments have been
  // prepared.
  comtest::FillMembers(*test.instance->GetClass(),
                       {{"SwapRefused", platform::DISPATCH_METHOD, comtest::kRefuse, 0,
                         {platform::VT_VARIANT, platform::VT_VARIANT}, {PARAMFLAG_FOUT, PARAMFLAG_FOUT}}});
  // The script reaches the object through the variable obj, whose value refers to the same
  // instance that the test holds.
  refptr<ZenItem> value = new ZenItem(ZenItemData::NewObject(test.instance.get()));
  session_.Top().SetVar("obj", value.get());
  // The lines share their variables and build on each other. Swap turns a = 1, b = 'two' into a =
  // 'two', b = 1; the refused call must leave exactly that. Literals have no variable to write
  // back to, so swap(1, 'x') changes nothing, and swap(a, 'x') changes a alone.
  Expect({
      {"a = 1", "undef: "},
      {"b = 'two'", "undef: "},
      {"obj.swap(a, b)", "bool: true"},
      {"a", "string: two"},
      {"b", "number: 1.000000000"},
      {"obj.swaprefused(a, b)", "S012: COM Invocation Error"},
      {"a", "string: two"},
      {"b", "number: 1.000000000"},
      {"obj.title", "string: first"},
      {"obj.title = 'set'", "undef: "},
      {"obj.title", "string: set"},
      {"obj.nothing(1)", "S016: Unknown method nothing"},
      {"obj.swap(1, 'x')", "bool: true"},
      {"obj.swap(a, 'x')", "bool: true"},
      {"a", "string: x"},
  });
}

}  // namespace

namespace {

// An object that describes itself with one type information of a fixed
// interface GUID.
class SelfDescribing final : public platform::DispatchWithoutTypeInfo, public platform::ITypeInfo {
 public:
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    // Both base classes bring an IUnknown of their own, so the cast settles which of them is used;
    // the object keeps one identity this way.
    return platform::AnswerInterface(static_cast<platform::IDispatch*>(this), iid, {&platform::IID_IDispatch},
                                     object);
  }
  // One counter serves both base interfaces, so a reference taken on the type information keeps
  // the whole object alive.
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  platform::HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 1;
    return platform::kOk;
  }
  platform::HRESULT GetTypeInfo(uint32_t, platform::LCID, platform::ITypeInfo** info) override {
    // The object is its own type information. The caller releases what it receives, so a reference
    // is added before the pointer is handed out.
    AddRef();
    *info = this;
    return platform::kOk;
  }
  platform::HRESULT GetTypeAttr(platform::TYPEATTR** attributes) override {
    *attributes = new platform::TYPEATTR{};
    (*attributes)->guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    (*attributes)->typekind = platform::TKIND_DISPATCH;
    ++attributes_out_;
    return platform::kOk;
  }
  void ReleaseTypeAttr(platform::TYPEATTR* attributes) override {
    delete attributes;
    --attributes_out_;
  }
  // It has no members, bases or library.
  platform::HRESULT GetFuncDesc(uint32_t, platform::FUNCDESC**) override { return NoElement(); }
  // Nothing to free, as GetFuncDesc never hands out a description; the same goes for
  // ReleaseVarDesc.
  void ReleaseFuncDesc(platform::FUNCDESC*) override {}
  platform::HRESULT GetVarDesc(uint32_t, platform::VARDESC**) override { return NoElement(); }
  void ReleaseVarDesc(platform::VARDESC*) override {}
  platform::HRESULT GetNames(platform::MEMBERID, platform::BSTR*, uint32_t, uint32_t*) override { return NoElement(); }
  platform::HRESULT GetDocumentation(platform::MEMBERID, platform::BSTR*, platform::BSTR*, uint32_t*,
                                     platform::BSTR*) override {
    return NoElement();
  }
  platform::HRESULT GetRefTypeOfImplType(uint32_t, platform::HREFTYPE*) override { return NoElement(); }
  platform::HRESULT GetImplTypeFlags(uint32_t, int32_t*) override { return NoElement(); }
  platform::HRESULT GetRefTypeInfo(platform::HREFTYPE, platform::ITypeInfo**) override { return NoElement(); }
  platform::HRESULT GetContainingTypeLib(platform::ITypeLib**, uint32_t*) override { return NoElement(); }
  platform::HRESULT GetIDsOfNames(char16_t**, uint32_t, platform::MEMBERID*) override {
    return platform::Hr(platform::DISP_E_UNKNOWNNAME);
  }
  platform::HRESULT Invoke(void*, platform::MEMBERID, uint16_t, platform::DISPPARAMS*, platform::VARIANT*,
                           platform::EXCEPINFO*, uint32_t*) override {
    return platform::Hr(platform::DISP_E_MEMBERNOTFOUND);
  }
  int attributes_out() const { return attributes_out_; }

 private:
  static platform::HRESULT NoElement() { return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND); }

  platform::ComRefCount count_;
  // Structures handed out less those returned; it is 0 again once every GetTypeAttr has been
  // matched by a release.
  int attributes_out_ = 0;
};

TEST_F(ComObjTest, ObjectsThatDescribeThemselvesShareTheClassOfTheirInterface) {
  auto* first = new SelfDescribing;
  auto* second = new SelfDescribing;
  // A null class makes the instance look for one through the type information. The ComPtr takes
  // over the object's first reference, and the raw pointer is kept just for reading the attribute
  // count.
  refptr<GComObjInstance> one = new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(first));
  refptr<GComObjInstance> two = new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(second));
  EXPECT_EQ(one->GetClass(), two->GetClass());
  // The entry is filed under the text of the GUID: the bytes 1 to 8 become "0102-030405060708"
  // after the first three groups.
  EXPECT_EQ(one->GetClass(), global_->FindCOMClass("{11223344-5566-7788-0102-030405060708}").get());
  EXPECT_EQ(first->attributes_out(), 0) << "the attributes are released";
  EXPECT_FALSE(one->IsEqual(*two)) << "other objects";
  Bridged anonymous(false);
  EXPECT_NE(anonymous.instance->GetClass(), one->GetClass());
}

// A GUID text the COM cache holds for a type library stays the library's:
// every object of such a type gets a class of its own, however often the
// type comes back.
TEST_F(ComObjTest, ObjectsOfATypeWhoseGuidTextNamesALibraryGetClassesOfTheirOwn) {
  const GStr key = "{11223344-5566-7788-0102-030405060708}";
  // Must come before the objects are made, so that the key is already taken by a library when they
  // look for their class.
  global_->AddCOMEntity(key, new GComTypeLib(key, {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}));
  refptr<GComObjInstance> one =
      new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(new SelfDescribing));
  refptr<GComObjInstance> two =
      new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(new SelfDescribing));
  refptr<GComObjInstance> three =
      new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(new SelfDescribing));
  // Three objects are needed: the second shows that the first one's class was not filed for reuse,
  // the third that this still holds later. All stay alive until the end, so different classes
  // cannot share an address by reuse.
  EXPECT_NE(one->GetClass(), two->GetClass());
  EXPECT_NE(two->GetClass(), three->GetClass());
  EXPECT_EQ(one->GetClassName(), key) << "each is the class of the GUID text";
}

}  // namespace
