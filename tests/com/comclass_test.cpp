// Class entries from type information: the members the loader makes of
// every shape of description, the listings of methods and properties, the
// constants of type libraries, the lookups by argument count, and the
// entries found by CLSID, attached to running objects and broken up at
// teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/zendata.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "common/com/comtypelib.h"
#include "platform/com_registry.h"
#include "platform/typeinfo.h"
#include "tests/base/engine_fixture.h"
#include "tests/com/table_typelib.h"
#include "tests/com/test_objects.h"
#include "tests/temp_dir.h"

namespace {

using comtest::ShapeLibrary;
using comtest::TypedAutomation;

// The texts of a list result.
std::vector<std::string> Texts(const ZenItem& list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.GetData()->ListCount(); ++i) texts.emplace_back(list.GetData()->GetListItem(i)->GetCStr().c_str());
  return texts;
}

// Answers "<unset>" for a parameter the message does not carry, so that a comparison tells a
// missing parameter from an empty one.
std::string ClassParam(GErrMsg* message, const char* name) {
  refptr<ZenItem> value = message->GetParam(name);
  return value ? std::string(value->GetCStr().c_str()) : std::string("<unset>");
}

// Gives each test a registry file in a temporary directory and points the FENNOR_REGISTRY
// environment variable at it. Tests write the interface names before they load the library,
// because a class entry takes its interface name from there.
class ComClassTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    UseRegistry("");
  }
  // The variable belongs to the whole process; left set, it would still name this fixture's file
  // when later tests run.
  void TearDown() override {
    ::unsetenv("FENNOR_REGISTRY");
    EngineTest::TearDown();
  }
  // The registry file: the header, then the sections given.
  void UseRegistry(const std::string& sections) {
    testing_support::WriteFile(registry_, "Windows Registry Editor Version 5.00\n\n" + sections);
    ::setenv("FENNOR_REGISTRY", registry_.c_str(), 1);
  }
  // Builds one section: the key of the interface id with the name as its default value (@). The
  // blank line at the end lets sections be joined with a plain +, as the listing test does for
  // IShape and IPen.
  static std::string InterfaceKey(const char* iid, const char* name) {
    return std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Interface\\") + iid + "]\n@=\"" + name + "\"\n\n";
  }
  // The shape library read into the COM cache; the class entry of IShape.
  refptr<GComClass> LoadShapes(const char* alias = nullptr) {
    // Entries are filed under the text of the interface's GUID, which is how IShape is fetched
    // once the library is read. With an alias, a named interface can also be found as
    // "Lib::IShape".
    platform::ComPtr<platform::ITypeLib> library(comtest::MakeTableTypeLib(comtest::kShapeLibraryGuid, ShapeLibrary()));
    global_->FindCOMLibrary(library.get(), alias);
    return global_->FindCOMClass(comtest::kShapeIid);
  }

  // Must stay above registry_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  testing_support::TempDir dir_{"fennor_comclass_"};
  const std::string registry_ = dir_ / "registry.reg";
};

TEST_F(ComClassTest, TheLoaderMakesOneMemberPerFunctionAndPropertyWithTheirListings) {
  // Both names are registered because the detailed listings print them as types, in "IPen* Pen()"
  // and "IShape* Parent".
  UseRegistry(InterfaceKey(comtest::kShapeIid, "IShape") + InterfaceKey(comtest::kPenIid, "IPen"));
  refptr<GComClass> shape = LoadShapes();
  EXPECT_EQ(shape->GetName(), comtest::kShapeIid);
  EXPECT_EQ(shape->GetInterfaceName(), "IShape");
  ZenItem methods;
  shape->ListMethods(methods, true);
  // A name declared twice (Name, through the base and again) is one item
  // of the detailed listing; the restricted function and base are absent.
  EXPECT_EQ(Texts(methods), (std::vector<std::string>{
                                "long* Add( long[in] a, variant[in,optional] b )",
                                "void Format(...)",
                                "void Fill( long*[in] a, long[optional] b, long[optional] c )",
                                "variant* Item( long[in] index )",
                                "IPen* Pen()",
                            }));
  ZenItem names;
  shape->ListMethods(names, false);
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"Add", "Format", "Fill", "Item", "Pen"}));
  ZenItem properties;
  shape->ListProperties(properties, true);
  // A property that can be read and written gives two items, "double Width" and "Width = double";
  // Height can only be read and gives one. Item takes an index, so the detailed form lists it with
  // the methods, while the plain list of property names below still has it.
  EXPECT_EQ(Texts(properties), (std::vector<std::string>{"string Name", "string Name", "enum Tint", "IShape* Parent",
                                                         "double Width", "Width = double", "double Height"}));
  ZenItem property_names;
  shape->ListProperties(property_names, false);
  EXPECT_EQ(Texts(property_names), (std::vector<std::string>{"Item", "Name", "Name", "Tint", "Parent", "Width",
                                                             "Width", "Height"}));
}

TEST_F(ComClassTest, MembersTakeTheirArgumentCountsAndTypes) {
  refptr<GComClass> shape = LoadShapes();
  comtest::TestAutomation* object = comtest::TestAutomation::Create();
  struct Case {
    const char* name;
    int kind_mask;
    int argc;
    int dispid;  // -1: none found
  };
  // The kind mask holds the DISPATCH_ bits: 1 method, 2 property read, 4 property write; 0 accepts
  // any kind and a count of -1 any number of arguments. Add has one required and one optional
  // argument, so 1 and 2 match while 0 and 3 find nothing. Format takes any number. Writing Width
  // counts the new value as its one argument.
  const Case cases[] = {
      {"add", 1, 0, -1},       {"ADD", 1, 1, 1},        {"Add", 1, 2, 1},   {"Add", 1, 3, -1},
      {"format", 1, 0, 3},     {"Format", 1, 7, 3},     {"fill", 1, 0, -1}, {"fill", 1, 1, 4},
      {"fill", 1, 3, 4},       {"Name", 2, 0, 5},       {"Name", 2, 1, -1}, {"Width", 4, 1, 20},
      {"Height", 4, 1, -1},    {"Height", 2, 0, 21},    {"Skip", 0, -1, -1}, {"Root", 0, -1, -1},
      {"Secret", 0, -1, -1},   {"Ghost", 0, -1, -1},
  };
  for (const Case& c : cases) {
    refptr<GComMethod> found = shape->FindMethod(object, c.name, c.kind_mask, c.argc);
    EXPECT_EQ(found ? found->GetDispId() : -1, c.dispid) << c.name << " " << c.argc;
  }
  // Only the names the table lacks are asked of the object.
  EXPECT_EQ(object->name_lookups(), 4);
  struct Shape {
    const char* name;
    int param_count;
    int optional_count;
    int arg_count;
  };
  // A member with a result keeps it as parameter record 0. Add therefore has 3 records for 2
  // arguments and Item 2 for 1, whereas Fill returns nothing and has 3 records for 3 arguments. An
  // optional count of -1 marks the open argument list of Format.
  const Shape shapes[] = {{"Add", 3, 1, 2}, {"Format", 0, -1, 0}, {"Fill", 3, 2, 3}, {"Item", 2, 0, 1}};
  for (const Shape& s : shapes) {
    refptr<GComMethod> found = shape->FindMethod(object, s.name, 0, -1);
    ASSERT_TRUE(found) << s.name;
    EXPECT_EQ(found->GetParamCount(), s.param_count) << s.name;
    EXPECT_EQ(found->GetOptionalCount(), s.optional_count) << s.name;
    EXPECT_EQ(found->GetArgCount(), s.arg_count) << s.name;
  }
  refptr<GComMethod> parent = shape->FindMethod(object, "Parent", 2, 0);
  // Record 0 is the result of the property read. It refers back to the entry that owns the member,
  // so the class holds a reference to itself until it is cleared.
  EXPECT_EQ(parent->GetParam(0)->component_class.get(), shape.get()) << "its own interface";
  refptr<GComMethod> pen = shape->FindMethod(object, "Pen", 1, 0);
  EXPECT_EQ(pen->GetParam(0)->component_class.get(), global_->FindCOMClass(comtest::kPenIid).get());
  EXPECT_EQ(pen->GetParam(0)->indirection, 2);
  EXPECT_EQ(shape->FindMethod(object, "Tint", 2, 0)->GetParam(0)->vartype, kVarTypeEnum);
  // Fill has no result, so here record 0 is its first argument, printed as "long*[in] a" in the
  // listing.
  const GComParam* handle = shape->FindMethod(object, "Fill", 1, 1)->GetParam(0);
  EXPECT_EQ(handle->vartype, platform::VT_I4);
  EXPECT_EQ(handle->indirection, 1) << "the alias chain's pointer";
  // The test owns the reference that Create gave it; no ComPtr took it over.
  object->Release();
}

TEST_F(ComClassTest, InterfaceNamesComeFromTheRegistryWithTheirFlagAndAlias) {
  struct Case {
    const char* registry_name;  // null: no key
    const char* interface_name;
    bool msxml;
    bool alias_filed;
  };
  // The same library is read in each case and only the registered name differs: the MSXML flag
  // comes with IXMLShape and not with IShape, and without a name there is nothing to put behind
  // "Lib::".
  const Case cases[] = {
      {nullptr, "", false, false},
      {"IShape", "IShape", false, true},
      {"IXMLShape", "IXMLShape", true, true},
  };
  for (const Case& c : cases) {
    // A fresh engine drops the entries of the case before. Otherwise the lookup could find IShape
    // with the name and flag it got then.
    StartEngine();
    UseRegistry(c.registry_name ? InterfaceKey(comtest::kShapeIid, c.registry_name) : "");
    refptr<GComClass> shape = LoadShapes("Lib");
    EXPECT_EQ(shape->GetInterfaceName(), c.interface_name);
    EXPECT_EQ(shape->IsMSXML(), c.msxml) << c.interface_name;
    if (c.alias_filed) {
      EXPECT_EQ(global_->FindCOMClass(GStr("Lib::") + c.registry_name).get(), shape.get());
    } else {
      refptr<GErrMsg> message = CaughtMessage([this] { global_->FindCOMClass("Lib::IShape"); });
      EXPECT_EQ(message ? message->GetCode() : GStr(), "S009") << "no alias without an interface name";
    }
  }
}

TEST_F(ComClassTest, TheFirstObjectLoadsTheMembersOnlyFromExactlyOneTypeInformation) {
  platform::ComPtr<platform::ITypeLib> library(comtest::MakeTableTypeLib(comtest::kShapeLibraryGuid, ShapeLibrary()));
  // The count is the number of type informations the object claims to have. Neither none nor two
  // leads to members or a library, as the entry takes them from a single description.
  for (uint32_t count : {0u, 1u, 2u}) {
    refptr<GComClass> entry = new GComClass("Shapes.Shape");
    auto* object = new TypedAutomation(library.get(), count);
    entry->InitMethods(object);
    ZenItem names;
    entry->ListMethods(names, false);
    EXPECT_EQ(Texts(names).size(), count == 1 ? 5u : 0u) << count;
    EXPECT_EQ(entry->GetTypeLib() != nullptr, count == 1) << count;
    // Loaded once: a second object adds nothing.
    entry->InitMethods(object);
    // The same item receives the second listing. Five names, not ten, show both that the members
    // were not added again and that a listing replaces what the item held.
    entry->ListMethods(names, false);
    EXPECT_EQ(Texts(names).size(), count == 1 ? 5u : 0u) << count;
    object->Release();
    // The entry was made here and not fetched from the COM cache, so the test itself clears the
    // members and the library it took on.
    entry->Clear();
  }
}

TEST_F(ComClassTest, ConstantsAnswerPropertyReadsWithoutACallAndRefuseWrites) {
  refptr<GComClass> shape = LoadShapes();
  // The object offers no type information, so its constants can come only from the library of the
  // class entry. The pointer stays usable for counting calls as long as the instance holds the
  // object.
  auto* raw = new TypedAutomation(nullptr, 0);
  refptr<GComObjInstance> object = new GComObjInstance(shape, platform::ComPtr<platform::IDispatch>(raw));
  struct Case {
    const char* name;
    double value;
  };
  // The later enumeration's value wins for a name both define.
  for (const Case& c : {Case{"red", 7}, Case{"Green", 2}, Case{"RED", 7}}) {
    refptr<ZenItemData> value = object->GetPropertyValue(c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->AsNumber(), c.value) << c.name;
  }
  EXPECT_EQ(raw->invokes(), 0);
  // The refusal comes before any call to the object, as the unchanged invoke count below confirms.
  // The message repeats the name as the caller wrote it, although the library lists it as RED.
  refptr<GErrMsg> message = CaughtMessage([&] { object->SetPropertyValue("Red", *ZenItem::Number(3)); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S004");
  EXPECT_EQ(ClassParam(message.get(), "errmsg"), "Property 'Red' is a constant and cannot be set!");
  EXPECT_EQ(raw->invokes(), 0);
  ZenItem constants;
  shape->GetTypeLib()->ListConstants(constants, true);
  // Sorted so that the comparison does not depend on the order in which the constants are listed.
  std::vector<std::string> texts = Texts(constants);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"GREEN = 2", "RED = 7"}));
  EXPECT_EQ(shape->GetTypeLib()->Summary(0), GStr::Printf("%3d %s (type library with 2 enums)\n",
                                                          shape->GetTypeLib()->RefCount() - 1,
                                                          GStr(comtest::kShapeLibraryGuid).c_str()));
}

TEST_F(ComClassTest, TeardownBreaksTheCyclesBetweenClassesMembersAndLibraries) {
  // IShape's Parent names IShape itself, and its library is held by the
  // classes it filled: only the teardown's clearing frees them.
  refptr<GComClass> shape = LoadShapes();
  GComTypeLib* library = shape->GetTypeLib();
  ASSERT_TRUE(library);
  // Keeps the library alive across the restart, so that its count and its constants can still be
  // looked at.
  const refptr<GComTypeLib> held_library = library;
  // The test and the cache account for two references; more than that means that members refer to
  // the class as well.
  EXPECT_GT(shape->RefCount(), 2);
  StartEngine();
  EXPECT_EQ(shape->RefCount(), 1) << "only this test holds the class";
  EXPECT_EQ(held_library->RefCount(), 1) << "only this test holds the library";
  EXPECT_EQ(shape->GetTypeLib(), nullptr);
  EXPECT_EQ(held_library->FindConstant("Red"), nullptr);
}

TEST_F(ComClassTest, TheSummaryLineCountsOthersReferencesAndNamesTheInterface) {
  struct Case {
    const char* name;
    const char* interface_name;
    const char* line;
  };
  const Case cases[] = {
      {"Msxml2.Probe.6.0", "IXMLDOMDocument2", "  2*Msxml2.Probe.6.0 (IXMLDOMDocument2) (idle for "},
      {"Plain.Probe", "", "  2 Plain.Probe () (idle for "},
  };
  for (const Case& c : cases) {
    refptr<GComClass> one = new GComClass(c.name);
    if (*c.interface_name) one->SetInterfaceName(c.interface_name);
    // The copies exist to raise the count: three references, less one, print as 2. The line is
    // compared by its beginning because the idle time that follows varies.
    const refptr<GComClass> two = one;
    const refptr<GComClass> three = one;
    EXPECT_EQ(std::string(one->Summary(0).c_str()).rfind(c.line, 0), 0u) << one->Summary(0).c_str();
  }
}

TEST_F(ComClassTest, AVariableListWithAReturnValueTakesEveryArgumentGiven) {
  // A reference to a safe array of VARIANTs next to an [out,retval] result
  // leaves no parameter records but the return-value position.
  refptr<GComClass> component_class = new GComClass("Test.Joined");
  refptr<GComMethod> join = new GComMethod("Join");
  join->Define(platform::DISPATCH_METHOD, comtest::kEcho, -1, 0, {});
  component_class->AddMethod(join);
  // The return-value position is taken off the number of records: 0 less 1 gives -1. MethodCall
  // must not treat that as a limit on the arguments, which the calls with 0, 1 and 3 of them
  // check.
  ASSERT_EQ(join->GetArgCount(), -1);
  comtest::TestAutomation* raw = comtest::TestAutomation::Create();
  refptr<GComObjInstance> object = new GComObjInstance(component_class, platform::ComPtr<platform::IDispatch>(raw));
  for (int n : {0, 1, 3}) {
    refptr<ZenItem> args = ZenItem::List();
    for (int i = 0; i < n; ++i) args->ListAdd(*ZenItem::Number(i), GStr(), true);
    refptr<ZenItemData> value = object->MethodCall("join", *args);
    ASSERT_TRUE(value) << n;
    EXPECT_EQ(value->AsNumber(), n) << "arguments passed";
  }
}

}  // namespace
