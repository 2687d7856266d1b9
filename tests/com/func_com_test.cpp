// The com scope: objects created, attached and bound by name, type
// libraries loaded by file and by registered GUID and version, the
// listings of an object's members and constants, and GUIDs; values that
// are no COM objects give undefined results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "common/com/comclass.h"
#include "common/base/codecs.h"
#include "common/com/comobj.h"
#include "common/com/comtypelib.h"
#include "common/host/global.h"
#include "common/host/librarytables.h"
#include "platform/typeinfo.h"
#include "tests/com/table_typelib.h"
#include "tests/com/test_objects.h"
#include "tests/funcs/call_builtin.h"
#include "tests/page/zeval_fixture.h"
#include "tests/temp_dir.h"
#include "tools/zeval_session.h"

namespace {

// An engine object (the COM cache) with the library tables, and an
// evaluation session over them.
class ComFuncTest : public ::testing::Test {
 protected:
  // Runs after every member is built, so registry_ already has its path. The empty registry
  // replaces whatever FENNOR_REGISTRY named before, so a test sees only the keys it writes itself.
  ComFuncTest() {
    RegisterLibraryFunctions(*host_.ZenFuncPtr());
    UseRegistry("");
  }
  // The variable belongs to the whole process: left set, it would hand this fixture's path to the
  // tests that run after it.
  ~ComFuncTest() override { ::unsetenv("FENNOR_REGISTRY"); }

  // Writes the registry file from the format's header line and the given sections, which must be
  // complete registry text, each key in brackets. Tests call it again after the constructor's
  // empty one, with the engine already built, so a lookup has to see the text written last.
  void UseRegistry(const std::string& sections) {
    testing_support::WriteFile(registry_, "Windows Registry Editor Version 5.00\n\n" + sections);
    ::setenv("FENNOR_REGISTRY", registry_.c_str(), 1);
  }
  // Gives the first line of the session's answer, a type name and a value such as "number: 7"; an
  // undefined value reads "undef: " with nothing after the blank.
  GStr Eval(const GStr& text) { return testing_support::FirstLine(session_.Evaluate(text)); }
  // The coded error of the call, or null.
  refptr<GErrMsg> Failure(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    // Only the error matters to the callers, so the call's result is dropped.
    ZenItem result;
    return testing_support::CallCatchingError(*host_.ZenFuncPtr(), name, arguments, result);
  }
  // A null message and a parameter that is not set both give "<unset>", so a failed expectation
  // prints a readable text instead of ending in a null dereference.
  static std::string Param(GErrMsg* message, const char* name) {
    refptr<ZenItem> value = message ? message->GetParam(name) : nullptr;
    return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
  }
  // Sets the variable in the session's top scope, where the expressions given to Eval find it by
  // name.
  void SetObject(const char* variable, GComObjInstance* object) {
    const refptr<ZenItem> value = new ZenItem(ZenItemData::NewObject(object));
    session_.Top().SetVar(variable, value.get());
  }
  // Puts an object of the shape library's IShape class into the variable.
  void SetShapeObject(const char* variable) {
    platform::ComPtr<platform::ITypeLib> library(
        comtest::MakeTableTypeLib(comtest::kShapeLibraryGuid, comtest::ShapeLibrary()));
    // Comes before the class lookup below: with the library entered, kShapeIid leads to a class
    // that has the library's members and constants. The returned entry is not needed here.
    global_->FindCOMLibrary(library.get(), nullptr);
    auto* raw = new comtest::TypedAutomation(nullptr, 0);
    refptr<GComObjInstance> object =
        new GComObjInstance(global_->FindCOMClass(comtest::kShapeIid), platform::ComPtr<platform::IDispatch>(raw));
    SetObject(variable, object.get());
  }

  // Declared before registry_, whose initializer uses it, and so destroyed after the engine, host
  // and session.
  testing_support::TempDir dir_{"fennor_comfunc_"};
  const std::string registry_ = dir_ / "registry.reg";
  // The engine goes first, so that the session's host takes the roles it
  // shares with it.
  std::unique_ptr<GGlobal> global_{new GGlobal(nullptr, "test")};
  ZEvalHost host_;
  ZEvalSession session_;
};

// Checks the form of each text and then, through the set's size, that no two of the thousand are
// equal.
TEST_F(ComFuncTest, GeneratedGuidsAreDistinctUpperCaseTextsWithoutBraces) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    ZenItem result;
    // A first call made directly, so that a coded error shows up as such; its GUID is dropped and
    // the one tested comes from the evaluation below.
    ASSERT_FALSE(Failure("com::generate_guid", {}));
    const std::string text = Eval("com::generate_guid()").c_str();
    ASSERT_EQ(text.rfind("string: ", 0), 0u) << text;
    // Skips the eight characters of "string: ".
    const std::string guid = text.substr(8);
    ASSERT_EQ(guid.size(), 36u) << guid;
    for (size_t at = 0; at < guid.size(); ++at) {
      // The groups have 8, 4, 4, 4 and 12 digits, so the dashes stand at 8, 8+1+4 = 13, 18 and 23,
      // and 32 digits with 4 dashes make the 36 characters checked above.
      const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      ASSERT_TRUE(dash ? guid[at] == '-' : std::isxdigit(static_cast<unsigned char>(guid[at])) &&
                                              !std::islower(static_cast<unsigned char>(guid[at])))
          << guid;
    }
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(ComFuncTest, ValuesThatAreNoObjectsGiveUndefinedListings) {
  // Numbers and strings alike, with and without the second argument: each call has to return an
  // undefined value and not raise an error.
  for (const char* expression :
       {"com::methods(5)", "com::methods('x', true)", "com::properties(1.5)", "com::properties('x', false)",
        "com::vars(7)", "com::vars('x', true)", "com::interfacename('text')", "com::interfacename(3)"}) {
    EXPECT_EQ(Eval(expression), "undef: ") << expression;
  }
}

TEST_F(ComFuncTest, AnObjectsListingsComeFromItsClassAndLibrary) {
  // Gives the interface's IID the name that com::interfacename is expected to return.
  UseRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Interface\\" + std::string(comtest::kShapeIid) +
              "]\n@=\"IShape\"\n\n");
  SetShapeObject("obj");
  EXPECT_EQ(Eval("com::interfacename(obj)"), "string: IShape");
  EXPECT_EQ(Eval("com::methods(obj)[0]"), "string: Add");
  // With true the methods come with their signatures and can be indexed by name, here in another
  // case than the library's "Add"; without it the list above holds bare names.
  EXPECT_EQ(Eval("com::methods(obj, true)['add']"), "string: long* Add( long[in] a, variant[in,optional] b )");
  EXPECT_EQ(Eval("length(com::methods(obj))"), "number: 5");
  EXPECT_EQ(Eval("length(com::properties(obj))"), "number: 8");
  EXPECT_EQ(Eval("com::properties(obj, true)[5]"), "string: Width = double");
  EXPECT_EQ(Eval("length(com::vars(obj))"), "number: 2");
  // The upper-case name with the later enumeration's value.
  EXPECT_EQ(Eval("com::vars(obj, true)[0] + com::vars(obj, true)[1]").Find("RED = 7") >= 0, true);
  // A constant of the library can be read as if it were a member of the object, and in any case:
  // "red" finds RED with the same 7 that the listing shows.
  EXPECT_EQ(Eval("obj.red"), "number: 7");
}

TEST_F(ComFuncTest, AClassWithoutALibraryHasNoVarsAndALibraryWithoutEnumsAnEmptyList) {
  auto* raw = new comtest::TypedAutomation(nullptr, 0);
  // This class is made directly from a name and not looked up in the engine, so no type library is
  // attached to it.
  refptr<GComObjInstance> bare =
      new GComObjInstance(new GComClass("Bare.Thing"), platform::ComPtr<platform::IDispatch>(raw));
  SetObject("bare", bare.get());
  EXPECT_EQ(Eval("com::vars(bare)"), "undef: ");
  // A library of one interface and no enumeration: it has a class to look up but no constants to
  // list.
  platform::ComPtr<platform::ITypeLib> library(comtest::MakeTableTypeLib(
      "{0A0B0C0D-0000-4000-8000-0000000000FF}",
      {comtest::Interface("IPen", comtest::kPenIid, 0, {}, {comtest::Function("Draw", platform::INVOKE_FUNC, 1, {})})}));
  refptr<GComTypeLib> entry = global_->FindCOMLibrary(library.get(), nullptr);
  auto* typed_raw = new comtest::TypedAutomation(nullptr, 0);
  refptr<GComObjInstance> typed = new GComObjInstance(global_->FindCOMClass(comtest::kPenIid),
                                                      platform::ComPtr<platform::IDispatch>(typed_raw));
  SetObject("typed", typed.get());
  // An empty list, not the undefined value above: the class does have a library, which merely
  // holds no constants.
  EXPECT_EQ(Eval("com::vars(typed)"), "list: ()");
  EXPECT_EQ(entry->Summary(0), "  2 {0A0B0C0D-0000-4000-8000-0000000000FF} (type library with 0 enums)\n");
}

TEST_F(ComFuncTest, DirectoryPathsOfOtherProvidersAndBadLdapPathsAreRefused) {
  struct Case {
    const char* path;
    const char* resultcode;
  };
  // Providers other than LDAP end in 0x80004001, the standard "not implemented" result. The LDAP
  // rows are malformed paths, with 0x80005000: one has no server part before the entry's name, the
  // other a port above 65535.
  const Case cases[] = {
      {"WinNT://x", "0x80004001"},         {"IIS://localhost/w3svc", "0x80004001"},
      {"NDS://tree", "0x80004001"},        {"NWCOMPAT://server", "0x80004001"},
      {"GC://dc", "0x80004001"},           {"LDAP://dc=example,dc=org", "0x80005000"},
      {"LDAP://host:70000/cn=x", "0x80005000"},
  };
  for (const Case& c : cases) {
    refptr<GErrMsg> message = Failure("com::adsgetobject", {ZenItem::String(c.path)});
    ASSERT_TRUE(message) << c.path;
    EXPECT_EQ(message->GetCode(), "S017") << c.path;
    EXPECT_EQ(Param(message.get(), "winfunc"), "ADsGetObject") << c.path;
    EXPECT_EQ(Param(message.get(), "resultcode"), c.resultcode) << c.path;
  }
  // Naming an interface as second argument does not get another provider's path past the refusal.
  refptr<GErrMsg> named = Failure("com::adsgetobject", {ZenItem::String("WinNT://x"), ZenItem::String("IADsUser")});
  EXPECT_EQ(named ? named->GetCode() : GStr(), "S017");
}

TEST_F(ComFuncTest, ClassNamesAndLibraryKeysThatNameNothingFailWithTheirCodes) {
  struct Case {
    const char* name;
    std::vector<refptr<ZenItem>> arguments;
    const char* code;
    const char* param;
    const char* value;
  };
  // S009 is the code for a class name that leads to no class, reported without its "COM::" prefix.
  // S017 names the system function that failed: with a version given, the first argument must
  // parse as a GUID, so "not a guid" stops at IIDFromString, while a well-formed but unregistered
  // GUID gets as far as LoadTypeLib.
  const Case cases[] = {
      {"com::createobject", {ZenItem::String("No.Such.Class")}, "S009", "name", "No.Such.Class"},
      {"com::createobject", {ZenItem::String("COM::No.Such.Class"), ZenItem::Number(1)}, "S009", "name",
       "No.Such.Class"},
      {"com::getactiveobject", {ZenItem::String("No.Such.Class")}, "S009", "name", "No.Such.Class"},
      {"com::loadtypelib", {ZenItem::String("not a guid"), ZenItem::Number(1)}, "S017", "winfunc", "IIDFromString"},
      {"com::loadtypelib", {ZenItem::String((dir_ / "missing.xml").c_str())}, "S017", "winfunc", "LoadTypeLib"},
      {"com::loadtypelib", {ZenItem::String("{0A0B0C0D-0000-4000-8000-0000000000EE}"), ZenItem::Number(1)}, "S017",
       "winfunc", "LoadTypeLib"},
  };
  for (const Case& c : cases) {
    refptr<GErrMsg> message = Failure(c.name, c.arguments);
    // Stops the test on a call that did not fail, since the next line dereferences the message.
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(message->GetCode(), c.code) << c.name;
    EXPECT_EQ(Param(message.get(), c.param), c.value) << c.name;
  }
}

// A type library file of the XML format: one enumeration, one dispatch
// interface.
constexpr char kGaugeLibrary[] =
    "<typelib name=\"Gauges\" guid=\"{5E1A0000-0000-4000-8000-0000000000A1}\" version=\"2.3\">\n"
    "  <enum name=\"Unit\"><const name=\"Bar\" value=\"3\"/><const name=\"Psi\" value=\"4\"/></enum>\n"
    "  <dispinterface name=\"IGauge\" iid=\"{5E1A0000-0000-4000-8000-0000000000A2}\">\n"
    "    <property name=\"Level\" dispid=\"1\" type=\"double\" readonly=\"true\"/>\n"
    "  </dispinterface>\n"
    "</typelib>\n";
// Must stay equal to the guid attribute in the text above: the registry key and the lookups are
// built from this copy.
constexpr char kGaugeLibraryGuid[] = "{5E1A0000-0000-4000-8000-0000000000A1}";

// The class of the built-in DOM documents.
constexpr char kDocumentProgId[] = "Msxml2.DOMDocument.6.0";
// Must be the CLSID of the class named above: the tests create by one and expect the other as its
// name, and register a running object under it.
constexpr char kDocumentClsid[] = "{6F3A2C10-5B7E-4D21-9A0C-31527E441001}";

TEST_F(ComFuncTest, LibrariesLoadByFileOrByRegisteredVersionOnce) {
  const std::string file = dir_ / "gauges.xml";
  testing_support::WriteFile(file, kGaugeLibrary);
  const std::string binary = dir_ / "gauges.tlb";
  // The length is given because the bytes contain zeros; without it the string would end after the
  // fifth. The file exists but is not in the XML format, and its load is expected to fail.
  testing_support::WriteFile(binary, std::string("MSFT\x02\x00\x01\x00", 8));
  // Only the tenths of a version count, rounded: 2.25 is 2.3.
  UseRegistry(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TypeLib\\") + kGaugeLibraryGuid +
              "\\2.3\\0\\win64]\n@=\"" + file + "\"\n\n");
  struct Case {
    std::vector<refptr<ZenItem>> arguments;
    const char* code;  // null: loads
  };
  // Only 2.3 is registered. 2.25 is 22.5 tenths, rounded to 23, and so finds it; 2.2 and 2 give 22
  // and 20 tenths and find nothing. 1e300 fits no version number and -2.25 must not match by its
  // size alone, so both have to fail cleanly.
  const Case cases[] = {
      {{ZenItem::String(file.c_str())}, nullptr},
      {{ZenItem::String(kGaugeLibraryGuid), ZenItem::Number(2.25)}, nullptr},
      {{ZenItem::String(kGaugeLibraryGuid), ZenItem::Number(2.3)}, nullptr},
      {{ZenItem::String(kGaugeLibraryGuid), ZenItem::Number(2.2)}, "S017"},
      {{ZenItem::String(kGaugeLibraryGuid), ZenItem::Number(2)}, "S017"},
      {{ZenItem::String(kGaugeLibraryGuid), ZenItem::Number(1e300)}, "S017"},
      {{ZenItem::String(kGaugeLibraryGuid), ZenItem::Number(-2.25)}, "S017"},
      {{ZenItem::String(binary.c_str())}, "S017"},
  };
  for (const Case& c : cases) {
    refptr<GErrMsg> message = Failure("com::loadtypelib", c.arguments);
    // "loaded" stands for no error on both sides, so successes and codes compare as texts and a
    // mismatch prints what came instead.
    EXPECT_EQ(message ? std::string(message->GetCode().c_str()) : "loaded", c.code ? c.code : "loaded")
        << c.arguments[0]->GetCStr().c_str() << " " << c.arguments.size();
    if (message) {
      EXPECT_EQ(Param(message.get(), "winfunc"), "LoadTypeLib");
    }
  }
  // One entry for the library whichever way it came, read the first time.
  const std::string page = testing_support::FirstLine(session_.Evaluate(GStr("com::loadtypelib('") + file.c_str() + "')")).c_str();
  // The library is already in the cache by now, and loading it again still counts as success.
  EXPECT_EQ(page, "bool: true");
  refptr<GComClass> gauge = global_->FindCOMClass("{5E1A0000-0000-4000-8000-0000000000A2}");
  ASSERT_TRUE(gauge->GetTypeLib());
  EXPECT_EQ(gauge->GetTypeLib()->ConstantCount(), 2);
  // Three rows and the page have loaded the library by now, four times in all; a count above 2
  // would mean that a repeated load kept a reference.
  EXPECT_EQ(gauge->GetTypeLib()->RefCount(), 2) << "the cache's and this test's";
  ZenItem properties;
  gauge->ListProperties(properties, true);
  EXPECT_EQ(properties.GetData()->ListCount(), 1);
  // A class asked for by the library's GUID does not take its key.
  refptr<GComClass> same_key = global_->FindCOMClass(kGaugeLibraryGuid);
  platform::ComPtr<platform::ITypeLib> again;
  const platform::Bstr path(file);
  ASSERT_EQ(platform::LoadTypeLib(path.get(), again.Out()), platform::kOk);
  // A newly loaded ITypeLib of the same file must lead to the existing entry, even though a class
  // has just been asked for under the library's GUID.
  EXPECT_EQ(global_->FindCOMLibrary(again.get(), nullptr).get(), gauge->GetTypeLib());
}

TEST_F(ComFuncTest, ObjectsAreCreatedInTheContextsAskedForByProgIdOrClsid) {
  // A class the registry file names but the program does not have.
  UseRegistry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Foreign.Thing\\CLSID]\n"
      "@=\"{5E1A0000-0000-4000-8000-0000000000B1}\"\n\n");
  struct Case {
    const char* name;
    int context;  // -1: the default
    const char* outcome;
  };
  // The contexts are COM's CLSCTX bits: 1 is an in-process server, 4 a local one, and 21 = 1 + 4 +
  // 16 adds a remote one. The document class is made in-process, so 4 alone fails and 21 works.
  // Foreign.Thing fails with S011 and not S009, because its name does resolve to a CLSID and only
  // the creation fails.
  const Case cases[] = {
      // A class goes by its interface's IID once its members were loaded
      // from the object's type information.
      {kDocumentProgId, -1, "object: COM::{2933BF95-7B36-11D2-B20E-00C04F983E60}"},
      {"COM::Msxml2.DOMDocument.6.0", 1, "object: COM::{2933BF95-7B36-11D2-B20E-00C04F983E60}"},
      {kDocumentProgId, 4, "S011: Cannot instantiate COM object"},
      {kDocumentClsid, 21, "object: COM::{2933BF95-7B36-11D2-B20E-00C04F983E60}"},
      {"Foreign.Thing", -1, "S011: Cannot instantiate COM object"},
  };
  for (const Case& c : cases) {
    // A negative context leaves the second argument out of the call, so that the function's own
    // default is what gets tested.
    const GStr call = c.context < 0 ? GStr::Printf("com::createobject('%s')", c.name)
                                    : GStr::Printf("com::createobject('%s', %d)", c.name, c.context);
    EXPECT_EQ(Eval(call), c.outcome) << call.c_str();
  }
  // Asked for by its CLSID, the class goes by its registered ProgID and is
  // found under it.
  refptr<GComClass> by_clsid = global_->FindCOMClass(kDocumentClsid);
  EXPECT_EQ(by_clsid->GetProgID(), kDocumentProgId);
}

TEST_F(ComFuncTest, ARunningObjectIsFoundOnlyWhileItIsRegistered) {
  // A known class without a running object gives an undefined value, whereas a name that leads to
  // no class is the error S009.
  EXPECT_EQ(Eval(GStr::Printf("com::getactiveobject('%s')", kDocumentProgId)), "undef: ");
  // The test owns this reference until the Release at its end; the strong registration below holds
  // one of its own.
  comtest::TestAutomation* running = comtest::TestAutomation::Create();
  platform::Guid clsid;
  ASSERT_EQ(GuidFromString(kDocumentClsid, &clsid), platform::kOk);
  uint32_t registration = 0;
  ASSERT_EQ(platform::RegisterActiveObject(running, clsid, platform::ACTIVEOBJECT_STRONG, &registration),
            platform::kOk);
  // The assignment itself evaluates to undefined whatever it stores, so the next line reads x to
  // see what was found.
  EXPECT_EQ(Eval(GStr::Printf("x = com::getactiveobject('COM::%s')", kDocumentProgId)), "undef: ");
  // The object goes by the ProgID it was asked for, unlike the created documents, which go by
  // their interface's IID.
  EXPECT_EQ(Eval("x"), "object: COM::Msxml2.DOMDocument.6.0");
  EXPECT_EQ(Eval("x.title"), "string: first") << "the registered object answers";
  EXPECT_EQ(platform::RevokeActiveObject(registration, nullptr), platform::kOk);
  // The variable x still holds the object, so the lookup must follow the registration and not the
  // object's lifetime.
  EXPECT_EQ(Eval(GStr::Printf("com::getactiveobject('%s')", kDocumentProgId)), "undef: ");
  running->Release();
}

}  // namespace
