// Type libraries read from the XML format: the descriptions of a fixture
// library, the files the reader refuses, the loaders by path and by
// registry key, the generic Invoke over registered C++ members, and the
// class texts, contexts and running objects beside them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/com_registry.h"
#include "platform/com_variant.h"
#include "platform/registry.h"
#include "platform/typeinfo.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using platform::ComPtr;
using platform::Hr;
using platform::HRESULT;
using platform::ITypeInfo;
using platform::ITypeLib;
using platform::kOk;
using platform::VARIANT;

// Checks the type library reader and what is built on it by loading XML text and comparing the
// answers with tables of expected rows. Most tests start from kFixture through LoadFixture and
// pick a type with TypeNamed; the refusal test damages a copy of that text with Mutated. The
// Invoke tests first call RegisterCalc, which ties C++ handlers to the fixture's IIDs, then pass a
// Calc as the instance that the handlers get back through Self. Tests that need a registry point
// FENNOR_REGISTRY at a file of their own for the length of the test.
constexpr const char* kLibraryGuid = "{8A1D2E30-1111-4C5D-8E9F-000000000001}";

// The fixture library: two enumerations sharing a constant name, an alias
// chain, a restricted base, restricted members, a variable argument list,
// optional and [out,retval] parameters, a member with DISPID 0, read-only
// and writable properties, and an interface named like the XML ones.
const std::string kFixture = R"(<?xml version="1.0"?>
<typelib name="Fixture" guid="{8A1D2E30-1111-4C5D-8E9F-000000000001}" version="2.3" doc="Test library">
  <enum name="Colors">
    <const name="Red" value="1"/>
    <const name="Green" value="0x2"/>
    <const name="Secret" value="9" restricted="true"/>
  </enum>
  <enum name="Shades">
    <const name="Red" value="-5"/>
  </enum>
  <alias name="Handle" type="Size"/>
  <alias name="Size" type="long"/>
  <interface name="IHidden" iid="{8A1D2E30-1111-4C5D-8E9F-000000000002}" restricted="true">
    <method name="Internal" dispid="100"/>
  </interface>
  <interface name="ICalc" iid="{8A1D2E30-1111-4C5D-8E9F-000000000003}" base="IHidden" dual="true">
    <method name="Add" dispid="1">
      <param name="a" type="long"/>
      <param name="b" type="long" flags="in,optional" default="10"/>
      <param name="r" type="long*" flags="out,retval"/>
    </method>
    <method name="Split" dispid="2">
      <param name="value" type="double"/>
      <param name="whole" type="Handle*" flags="out"/>
      <param name="fraction" type="double*" flags="in,out"/>
    </method>
    <method name="Name" dispid="0" kind="get">
      <param name="r" type="BSTR*" flags="out,retval"/>
    </method>
    <method name="Name" dispid="0" kind="put">
      <param name="value" type="BSTR"/>
    </method>
    <method name="Target" dispid="3" kind="putref">
      <param name="value" type="IDispatch*"/>
    </method>
    <method name="Sum" dispid="4" vararg="true">
      <param name="items" type="SAFEARRAY(VARIANT)*"/>
      <param name="r" type="double*" flags="out,retval"/>
    </method>
    <method name="Ping" dispid="5">
      <param name="r" type="long*" flags="out,retval"/>
    </method>
    <method name="Fail" dispid="6"/>
    <method name="Tint" dispid="7">
      <param name="color" type="Colors"/>
      <param name="extra" type="VARIANT" flags="in,optional"/>
      <param name="r" type="VARIANT*" flags="out,retval"/>
    </method>
    <method name="Backdoor" dispid="8" restricted="true"/>
  </interface>
  <dispinterface name="DCounter" iid="{8A1D2E30-1111-4C5D-8E9F-000000000004}">
    <property name="Count" dispid="1" type="long"/>
    <property name="Limit" dispid="2" type="long" readonly="true"/>
    <property name="Hidden" dispid="3" type="long" restricted="true"/>
    <method name="Reset" dispid="4" returns="VARIANT_BOOL"/>
  </dispinterface>
  <interface name="IXMLThing" iid="{8A1D2E30-1111-4C5D-8E9F-000000000005}" base="ICalc"/>
  <coclass name="Calc" clsid="{8A1D2E30-1111-4C5D-8E9F-000000000006}" progid="Fixture.Calc.1">
    <implements interface="ICalc" default="true"/>
    <implements interface="DCounter" source="true"/>
  </coclass>
</typelib>
)";

// A load that fails is recorded as a test failure but does not stop the caller, which then gets an
// empty pointer; a test that goes on to use the library can assert on it first.
ComPtr<ITypeLib> LoadFixture(const std::string& xml = kFixture) {
  ComPtr<ITypeLib> library;
  EXPECT_EQ(platform::LoadTypeLibFromXml(xml, library.Out()), kOk);
  return library;
}

// Asks the library for the name at each index and stops at the first match. The comparison is
// exact, unlike the library's own lookups of member names. When nothing matches the test fails
// with the name in its message and the caller gets an empty pointer.
ComPtr<ITypeInfo> TypeNamed(ITypeLib* library, const std::string& name) {
  for (uint32_t i = 0; i < library->GetTypeInfoCount(); ++i) {
    platform::Bstr text;
    library->GetDocumentation(static_cast<int32_t>(i), text.Out(), nullptr, nullptr, nullptr);
    if (text.Utf8() == name) {
      ComPtr<ITypeInfo> info;
      library->GetTypeInfo(i, info.Out());
      return info;
    }
  }
  ADD_FAILURE() << "no type " << name;
  return {};
}

// A GUID of the fixture: its last byte.
platform::Guid FixtureGuid(uint8_t last) {
  // The other bytes are those shared by the GUIDs in kFixture, so 1 gives the library, 3 ICalc, 4
  // DCounter and 6 the class Calc. The argument is a byte value: 99 is 0x63 in the text form,
  // which the fixture does not use.
  return {0x8A1D2E30, 0x1111, 0x4C5D, {0x8E, 0x9F, 0, 0, 0, 0, 0, last}};
}

TEST(TypeInfoTest, LibraryListsItsTypesWithTheirKindsAndAttributes) {
  ComPtr<ITypeLib> library = LoadFixture();
  ASSERT_TRUE(library);
  platform::TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), kOk);
  // The text form has 38 characters: 32 hexadecimal digits, four hyphens and two braces. Building
  // the wide string from the char range widens one character at a time, which is right for plain
  // ASCII.
  EXPECT_EQ(std::u16string(platform::StringFromClsid(attributes->guid)),
            std::u16string(kLibraryGuid, kLibraryGuid + 38));
  // The version text "2.3" is split at the dot into two numbers.
  EXPECT_EQ(attributes->wMajorVerNum, 2);
  EXPECT_EQ(attributes->wMinorVerNum, 3);
  // The attributes belong to the library and go back through its own release call, so they must
  // not be read after this.
  library->ReleaseTLibAttr(attributes);
  platform::Bstr name;
  platform::Bstr doc;
  // Index -1 asks about the library itself and not about one of its types.
  ASSERT_EQ(library->GetDocumentation(-1, name.Out(), doc.Out(), nullptr, nullptr), kOk);
  EXPECT_EQ(name.Utf8(), "Fixture");
  EXPECT_EQ(doc.Utf8(), "Test library");

  struct Row {
    const char* name;
    platform::TYPEKIND kind;
    uint16_t funcs;
    uint16_t vars;
    uint16_t impl_types;
    uint16_t flags;
  };
  // The rows stand in the order of the XML, which is the order of the indexes. ICalc counts ten
  // functions: Name counts twice, as get and put, and the restricted Backdoor is included, while
  // IHidden's Internal is not, because inherited members stay with their own type. In the same way
  // IXMLThing has none. The properties of DCounter count as variables, not functions.
  const Row rows[] = {
      {"Colors", platform::TKIND_ENUM, 0, 3, 0, 0},
      {"Shades", platform::TKIND_ENUM, 0, 1, 0, 0},
      {"Handle", platform::TKIND_ALIAS, 0, 0, 0, 0},
      {"Size", platform::TKIND_ALIAS, 0, 0, 0, 0},
      {"IHidden", platform::TKIND_INTERFACE, 1, 0, 0, platform::TYPEFLAG_FRESTRICTED},
      {"ICalc", platform::TKIND_INTERFACE, 10, 0, 1, platform::TYPEFLAG_FDUAL | platform::TYPEFLAG_FOLEAUTOMATION},
      {"DCounter", platform::TKIND_DISPATCH, 1, 3, 0, platform::TYPEFLAG_FDISPATCHABLE},
      {"IXMLThing", platform::TKIND_INTERFACE, 0, 0, 1, 0},
      {"Calc", platform::TKIND_COCLASS, 0, 0, 2, platform::TYPEFLAG_FCANCREATE},
  };
  // This has to stop the test when it fails, since the loop below uses the row number as an index
  // into the library.
  ASSERT_EQ(library->GetTypeInfoCount(), std::size(rows));
  for (uint32_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfo(i, info.Out()), kOk);
    platform::TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), kOk);
    platform::Bstr type_name;
    // MEMBERID_NIL asks for the name of the type itself; any other id would ask for a member.
    info->GetDocumentation(platform::MEMBERID_NIL, type_name.Out(), nullptr, nullptr, nullptr);
    EXPECT_EQ(type_name.Utf8(), row.name);
    EXPECT_EQ(attr->typekind, row.kind) << row.name;
    EXPECT_EQ(attr->cFuncs, row.funcs) << row.name;
    EXPECT_EQ(attr->cVars, row.vars) << row.name;
    EXPECT_EQ(attr->cImplTypes, row.impl_types) << row.name;
    EXPECT_EQ(attr->wTypeFlags, row.flags) << row.name;
    platform::TYPEKIND kind;
    EXPECT_EQ(library->GetTypeInfoType(i, &kind), kOk);
    EXPECT_EQ(kind, row.kind);
    ComPtr<ITypeLib> container;
    // Starts at a value that no type has, so an index that is left unwritten shows up, even for
    // type 0.
    uint32_t index = 99;
    ASSERT_EQ(info->GetContainingTypeLib(container.Out(), &index), kOk);
    // Compared as pointers: a type must lead back to the very library object it came from, not to
    // an equal copy.
    EXPECT_EQ(container.get(), library.get());
    EXPECT_EQ(index, i);
    info->ReleaseTypeAttr(attr);
  }
  ComPtr<ITypeInfo> by_guid;
  ASSERT_EQ(library->GetTypeInfoOfGuid(FixtureGuid(4), by_guid.Out()), kOk);
  // A type found by GUID and the same type found by index must be one object.
  EXPECT_EQ(by_guid.get(), TypeNamed(library.get(), "DCounter").get());
  EXPECT_EQ(library->GetTypeInfoOfGuid(FixtureGuid(99), by_guid.Out()), Hr(platform::TYPE_E_ELEMENTNOTFOUND));
}

// The type a description names at its end and how many pointers lead there.
std::string TypeText(const platform::TYPEDESC& type) {
  std::string text;
  const platform::TYPEDESC* at = &type;
  // Pointers and arrays both keep their element type in lptdesc, so one loop follows either. For
  // "SAFEARRAY(VARIANT)*" it meets the pointer, then the array, then stops at VARIANT, giving "ptr
  // array 12".
  while (at->vt == platform::VT_PTR || at->vt == platform::VT_SAFEARRAY) {
    text += at->vt == platform::VT_PTR ? "ptr " : "array ";
    at = at->lptdesc;
  }
  // The number is the VARTYPE itself: 3 is a long, 5 a double, 8 a BSTR, 9 an IDispatch pointer,
  // 12 a VARIANT, 25 an HRESULT and 29 a type defined in the library.
  return text + std::to_string(at->vt);
}

TEST(TypeInfoTest, FunctionDescriptionsMatchTheLibrary) {
  ComPtr<ITypeLib> library = LoadFixture();
  ComPtr<ITypeInfo> calc = TypeNamed(library.get(), "ICalc");
  struct Row {
    const char* name;
    platform::MEMBERID memid;
    platform::INVOKEKIND kind;
    int16_t params;
    int16_t optional;
    uint16_t func_flags;
    std::string returns;
    std::vector<std::string> param_types;
    std::vector<uint16_t> param_flags;
    std::vector<std::string> names;
  };
  using platform::PARAMFLAG_FIN;
  using platform::PARAMFLAG_FOPT;
  using platform::PARAMFLAG_FOUT;
  using platform::PARAMFLAG_FRETVAL;
  // A default in the XML shows as a flag of its own next to the "in,optional" that was written.
  const uint16_t kDefault = PARAMFLAG_FIN | PARAMFLAG_FOPT | platform::PARAMFLAG_FHASDEFAULT;
  const uint16_t kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  // Rows follow the order of the methods in ICalc, so the row number is the function index. The
  // optional count leaves out a return value: Add has three parameters and one optional, b. A
  // variable argument list is described by -1. IDispatch* comes out as plain "9", since that
  // VARTYPE already means a pointer to the interface, while long* is "ptr 3".
  const std::vector<Row> rows = {
      {"Add", 1, platform::INVOKE_FUNC, 3, 1, 0, "25", {"3", "3", "ptr 3"}, {PARAMFLAG_FIN, kDefault, kRetval},
       {"Add", "a", "b", "r"}},
      {"Split", 2, platform::INVOKE_FUNC, 3, 0, 0, "25", {"5", "ptr 29", "ptr 5"},
       {PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FIN | PARAMFLAG_FOUT}, {"Split", "value", "whole", "fraction"}},
      {"Name", 0, platform::INVOKE_PROPERTYGET, 1, 0, 0, "25", {"ptr 8"}, {kRetval}, {"Name", "r"}},
      {"Name", 0, platform::INVOKE_PROPERTYPUT, 1, 0, 0, "25", {"8"}, {PARAMFLAG_FIN}, {"Name", "r"}},
      {"Target", 3, platform::INVOKE_PROPERTYPUTREF, 1, 0, 0, "25", {"9"}, {PARAMFLAG_FIN}, {"Target", "value"}},
      {"Sum", 4, platform::INVOKE_FUNC, 2, -1, 0, "25", {"ptr array 12", "ptr 5"}, {PARAMFLAG_FIN, kRetval},
       {"Sum", "items", "r"}},
      {"Ping", 5, platform::INVOKE_FUNC, 1, 0, 0, "25", {"ptr 3"}, {kRetval}, {"Ping", "r"}},
      {"Fail", 6, platform::INVOKE_FUNC, 0, 0, 0, "25", {}, {}, {"Fail"}},
      {"Tint", 7, platform::INVOKE_FUNC, 3, 1, 0, "25", {"29", "12", "ptr 12"},
       {PARAMFLAG_FIN, PARAMFLAG_FIN | PARAMFLAG_FOPT, kRetval}, {"Tint", "color", "extra", "r"}},
      {"Backdoor", 8, platform::INVOKE_FUNC, 0, 0, platform::FUNCFLAG_FRESTRICTED, "25", {}, {}, {"Backdoor"}},
  };
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    platform::FUNCDESC* func = nullptr;
    ASSERT_EQ(calc->GetFuncDesc(i, &func), kOk);
    EXPECT_EQ(func->memid, row.memid) << row.name;
    EXPECT_EQ(func->invkind, row.kind) << row.name;
    EXPECT_EQ(func->funckind, platform::FUNC_PUREVIRTUAL) << row.name;
    EXPECT_EQ(func->cParams, row.params) << row.name;
    EXPECT_EQ(func->cParamsOpt, row.optional) << row.name;
    EXPECT_EQ(func->wFuncFlags, row.func_flags) << row.name;
    EXPECT_EQ(TypeText(func->elemdescFunc.tdesc), row.returns) << row.name;
    // Bounded by both counts, so a description with too few parameters fails the checks above
    // without being read past its end.
    for (size_t p = 0; p < row.param_types.size() && p < static_cast<size_t>(func->cParams); ++p) {
      EXPECT_EQ(TypeText(func->lprgelemdescParam[p].tdesc), row.param_types[p]) << row.name << " " << p;
      EXPECT_EQ(func->lprgelemdescParam[p].paramdesc.wParamFlags, row.param_flags[p]) << row.name << " " << p;
    }
    calc->ReleaseFuncDesc(func);
    // GetNames takes a member id and no kind. The get and the put of Name share id 0 and the names
    // found are those of the get, so the put row is left out here.
    if (row.kind == platform::INVOKE_PROPERTYPUT) continue;
    // Eight slots are enough for the longest member of the table, which has its own name and three
    // parameters. Unused slots stay null.
    platform::BSTR names[8] = {};
    uint32_t count = 0;
    ASSERT_EQ(calc->GetNames(row.memid, names, 8, &count), kOk);
    std::vector<std::string> got;
    for (uint32_t n = 0; n < count; ++n) {
      // The strings handed out belong to the caller, so each is copied into the list and then
      // freed.
      got.push_back(platform::Utf8FromBstr(names[n]));
      platform::SysFreeString(names[n]);
    }
    EXPECT_EQ(got, row.names) << row.name;
  }
  platform::FUNCDESC* past = nullptr;
  // The ten functions have the indexes 0 to 9, so 10 is the first one past the end.
  EXPECT_EQ(calc->GetFuncDesc(10, &past), Hr(platform::TYPE_E_ELEMENTNOTFOUND));
  platform::PARAMDESCEX* fallback = nullptr;
  platform::FUNCDESC* add = nullptr;
  ASSERT_EQ(calc->GetFuncDesc(0, &add), kOk);
  // The default of Add's b is kept as the text "10" although the parameter is a long. A caller
  // reading the description has to expect a BSTR here.
  fallback = add->lprgelemdescParam[1].paramdesc.pparamdescex;
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(platform::Utf8FromBstr(fallback->varDefaultValue.bstrVal), "10");
}

TEST(TypeInfoTest, VariablesAreConstantsAndDispatchProperties) {
  ComPtr<ITypeLib> library = LoadFixture();
  struct Row {
    const char* type;
    uint32_t index;
    const char* name;
    platform::VARKIND kind;
    uint16_t flags;
    int32_t value;  // constants only
  };
  // Constants and properties are both variables and differ in varkind. A constant may be written
  // in hexadecimal, as with Green's "0x2", or be negative. A restricted constant is still listed
  // and only carries the flag, so hiding it is left to whoever reads the library. The two
  // constants named Red are apart because each enumeration has its own list.
  const Row rows[] = {
      {"Colors", 0, "Red", platform::VAR_CONST, 0, 1},
      {"Colors", 1, "Green", platform::VAR_CONST, 0, 2},
      {"Colors", 2, "Secret", platform::VAR_CONST, platform::VARFLAG_FRESTRICTED, 9},
      {"Shades", 0, "Red", platform::VAR_CONST, 0, -5},
      {"DCounter", 0, "Count", platform::VAR_DISPATCH, 0, 0},
      {"DCounter", 1, "Limit", platform::VAR_DISPATCH, platform::VARFLAG_FREADONLY, 0},
      {"DCounter", 2, "Hidden", platform::VAR_DISPATCH, platform::VARFLAG_FRESTRICTED, 0},
  };
  for (const Row& row : rows) {
    ComPtr<ITypeInfo> info = TypeNamed(library.get(), row.type);
    platform::VARDESC* var = nullptr;
    ASSERT_EQ(info->GetVarDesc(row.index, &var), kOk);
    EXPECT_EQ(var->varkind, row.kind) << row.name;
    EXPECT_EQ(var->wVarFlags, row.flags) << row.name;
    platform::Bstr name;
    // Variables have no name in their description; it is looked up through the member id, which
    // therefore must be unique within the type.
    ASSERT_EQ(info->GetDocumentation(var->memid, name.Out(), nullptr, nullptr, nullptr), kOk);
    EXPECT_EQ(name.Utf8(), row.name);
    if (row.kind == platform::VAR_CONST) {
      // Must stop the test on another type, because lVal has a meaning only for VT_I4. The value
      // of a constant lives in lpvarValue, whereas a property has just a type, in elemdescVar.
      ASSERT_EQ(var->lpvarValue->vt, platform::VT_I4);
      EXPECT_EQ(var->lpvarValue->lVal, row.value) << row.name;
    } else {
      EXPECT_EQ(var->elemdescVar.tdesc.vt, platform::VT_I4) << row.name;
    }
    info->ReleaseVarDesc(var);
  }
}

TEST(TypeInfoTest, ReferencesLeadThroughAliasesBasesAndClasses) {
  ComPtr<ITypeLib> library = LoadFixture();
  ComPtr<ITypeInfo> calc = TypeNamed(library.get(), "ICalc");
  // Split's "whole" is a pointer to Handle, an alias of Size, an alias of long.
  platform::FUNCDESC* split = nullptr;
  ASSERT_EQ(calc->GetFuncDesc(1, &split), kOk);
  // The parameter is Handle*, so lptdesc steps over the pointer to the description of Handle
  // itself.
  const platform::TYPEDESC* type = split->lprgelemdescParam[1].tdesc.lptdesc;
  std::vector<std::string> chain;
  // A reference number has a meaning only to the type information that gave it out, so the context
  // has to move along with the description at each step.
  ComPtr<ITypeInfo> context = calc;
  // Takes two rounds here: the first resolves Handle and continues with its target Size, the
  // second resolves Size and continues with long, which is no longer a user-defined type and ends
  // the loop.
  while (type->vt == platform::VT_USERDEFINED) {
    ComPtr<ITypeInfo> next;
    ASSERT_EQ(context->GetRefTypeInfo(type->hreftype, next.Out()), kOk);
    platform::Bstr name;
    next->GetDocumentation(platform::MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr);
    chain.push_back(name.Utf8());
    platform::TYPEATTR* attr = nullptr;
    next->GetTypeAttr(&attr);
    // tdescAlias is meaningful for an alias only, so any other kind must end the walk before it is
    // read.
    ASSERT_EQ(attr->typekind, platform::TKIND_ALIAS);
    type = &attr->tdescAlias;
    context = next;
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"Handle", "Size"}));
  EXPECT_EQ(type->vt, platform::VT_I4);

  struct Row {
    const char* type;
    uint32_t index;
    const char* target;
    int32_t flags;
  };
  // Bases and the interfaces of a class are reached by the same two calls: an index gives a
  // reference, and the reference gives the type. A plain base has no flags; in a class they tell
  // the default interface and the event source apart.
  const Row rows[] = {
      {"ICalc", 0, "IHidden", 0},
      {"IXMLThing", 0, "ICalc", 0},
      {"Calc", 0, "ICalc", platform::IMPLTYPEFLAG_FDEFAULT},
      {"Calc", 1, "DCounter", platform::IMPLTYPEFLAG_FSOURCE},
  };
  for (const Row& row : rows) {
    ComPtr<ITypeInfo> info = TypeNamed(library.get(), row.type);
    platform::HREFTYPE reference = 0;
    ASSERT_EQ(info->GetRefTypeOfImplType(row.index, &reference), kOk);
    ComPtr<ITypeInfo> target;
    ASSERT_EQ(info->GetRefTypeInfo(reference, target.Out()), kOk);
    EXPECT_EQ(target.get(), TypeNamed(library.get(), row.target).get()) << row.type;
    // Set to -1 so that an expected 0 has to be written by the call.
    int32_t flags = -1;
    ASSERT_EQ(info->GetImplTypeFlags(row.index, &flags), kOk);
    EXPECT_EQ(flags, row.flags) << row.type;
  }
  platform::HREFTYPE none = 0;
  // ICalc has a single base at index 0, so index 1 is already out of range.
  EXPECT_EQ(calc->GetRefTypeOfImplType(1, &none), Hr(platform::TYPE_E_ELEMENTNOTFOUND));

  // Names of members are found in the interface and its bases.
  ComPtr<ITypeInfo> thing = TypeNamed(library.get(), "IXMLThing");
  // The names are arrays and not literals because the call takes pointers to writable characters.
  // Their case differs from the XML on purpose of the check: a lookup ignores case.
  char16_t add[] = u"ADD";
  char16_t b[] = u"B";
  char16_t* names[] = {add, b};
  platform::MEMBERID ids[2] = {};
  // The first name is the member and the ones after it are its parameters. "ADD" is found in the
  // base ICalc and gives its member id 1; "B" gives 1 as well, but as a position, since a is
  // parameter 0 and b is parameter 1.
  ASSERT_EQ(thing->GetIDsOfNames(names, 2, ids), kOk);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);
  char16_t missing[] = u"Nothing";
  char16_t* unknown[] = {missing};
  EXPECT_EQ(thing->GetIDsOfNames(unknown, 1, ids), Hr(platform::DISP_E_UNKNOWNNAME));
  // A name that is not found has its slot overwritten, so the 1 of the previous call must be gone.
  EXPECT_EQ(ids[0], platform::MEMBERID_NIL);
}

// Replaces the first occurrence of from in the fixture.
std::string Mutated(const std::string& from, const std::string& to) {
  // Works on a copy, so the changes of one case do not reach the next.
  std::string text = kFixture;
  const size_t at = text.find(from);
  // Text that no longer occurs in the fixture fails the test; otherwise a case could go on with an
  // undamaged library. As just the first match is replaced, the pattern has to be long enough to
  // hit the intended place: type="long"/> hits the alias Size before any parameter.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Puts the given number of elements inside one another within a new constant of Shades. They
// already stand inside the library, the enumeration and the constant, so a depth of 60 makes 63
// open elements at the innermost point and 70 makes 73.
std::string Nested(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<x>";
    close = "</x>" + close;
  }
  return Mutated("<enum name=\"Shades\">", "<enum name=\"Shades\"><const name=\"Deep\" value=\"1\">" + open + close +
                                               "</const>");
}

TEST(TypeInfoTest, BrokenLibrariesAreRefusedWithTypeErrors) {
  struct Row {
    const char* what;
    std::string xml;
    unsigned code;
  };
  // The code tells the kind of damage: TYPE_E_INVDATAREAD for text that breaks the format,
  // TYPE_E_UNDEFINEDTYPE for a name that leads nowhere or to the wrong kind, TYPE_E_CIRCULARTYPE
  // for a cycle. A pointer does not break a cycle, as "Size*" shows. Enumerations "Colors" and
  // "colors" collide because type names ignore case. The binary header is given with its length,
  // since it contains zero bytes. substr(22) drops the XML declaration and its line break, so that
  // the document type comes first.
  const std::vector<Row> rows = {
      {"binary library", std::string("MSFT\x02\x00\x01\x00", 8) + "rest", platform::TYPE_E_CANTLOADLIBRARY},
      {"empty text", "", platform::TYPE_E_CANTLOADLIBRARY},
      {"not well-formed", kFixture.substr(0, kFixture.size() / 2), platform::TYPE_E_INVDATAREAD},
      {"other root", "<library/>", platform::TYPE_E_INVDATAREAD},
      {"no library GUID", Mutated(" guid=\"{8A1D2E30-1111-4C5D-8E9F-000000000001}\"", ""),
       platform::TYPE_E_INVDATAREAD},
      {"bad GUID", Mutated("iid=\"{8A1D2E30-1111-4C5D-8E9F-000000000002}\"", "iid=\"{zz}\""),
       platform::TYPE_E_INVDATAREAD},
      {"bad version", Mutated("version=\"2.3\"", "version=\"two\""), platform::TYPE_E_INVDATAREAD},
      {"unknown element", Mutated("<alias name=\"Size\"", "<struct name=\"Size\""), platform::TYPE_E_INVDATAREAD},
      {"unknown member element", Mutated("<method name=\"Fail\"", "<event name=\"Fail\""),
       platform::TYPE_E_INVDATAREAD},
      {"method without DISPID", Mutated("<method name=\"Fail\" dispid=\"6\"/>", "<method name=\"Fail\"/>"),
       platform::TYPE_E_INVDATAREAD},
      {"DISPID not a number", Mutated("dispid=\"6\"", "dispid=\"six\""), platform::TYPE_E_INVDATAREAD},
      {"unknown kind", Mutated("kind=\"putref\"", "kind=\"set\""), platform::TYPE_E_INVDATAREAD},
      {"unknown flag", Mutated("flags=\"in,out\"", "flags=\"in,sideways\""), platform::TYPE_E_INVDATAREAD},
      {"constant not a number", Mutated("value=\"-5\"", "value=\"minus five\""), platform::TYPE_E_INVDATAREAD},
      {"unknown parameter type", Mutated("type=\"Handle*\"", "type=\"Gadget*\""), platform::TYPE_E_UNDEFINEDTYPE},
      {"unknown alias target", Mutated("type=\"long\"/>", "type=\"Gadget\"/>"), platform::TYPE_E_UNDEFINEDTYPE},
      {"unknown base", Mutated("base=\"IHidden\"", "base=\"IGadget\""), platform::TYPE_E_UNDEFINEDTYPE},
      {"base that is no interface", Mutated("base=\"IHidden\"", "base=\"Colors\""), platform::TYPE_E_UNDEFINEDTYPE},
      {"class of an unknown interface", Mutated("interface=\"DCounter\"", "interface=\"DGadget\""),
       platform::TYPE_E_UNDEFINEDTYPE},
      {"type named twice", Mutated("<enum name=\"Shades\">", "<enum name=\"colors\">"), platform::TYPE_E_NAMECONFLICT},
      {"alias of itself", Mutated("<alias name=\"Size\" type=\"long\"/>", "<alias name=\"Size\" type=\"Size*\"/>"),
       platform::TYPE_E_CIRCULARTYPE},
      {"alias cycle", Mutated("<alias name=\"Size\" type=\"long\"/>", "<alias name=\"Size\" type=\"Handle\"/>"),
       platform::TYPE_E_CIRCULARTYPE},
      {"base cycle", Mutated("<interface name=\"IHidden\" iid", "<interface name=\"IHidden\" base=\"IXMLThing\" iid"),
       platform::TYPE_E_CIRCULARTYPE},
      {"based on itself", Mutated("base=\"IHidden\"", "base=\"ICalc\""), platform::TYPE_E_CIRCULARTYPE},
      {"document type", "<!DOCTYPE typelib [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + kFixture.substr(22),
       platform::TYPE_E_INVDATAREAD},
      {"external entity", Mutated("doc=\"Test library\"", "doc=\"&e;\""), platform::TYPE_E_INVDATAREAD},
      {"nested too deep", Nested(70), platform::TYPE_E_INVDATAREAD},
      {"too large", kFixture + std::string((16 << 20) + 1 - kFixture.size(), ' '), platform::TYPE_E_SIZETOOBIG},
  };
  for (const Row& row : rows) {
    ComPtr<ITypeLib> library;
    // A new holder for each row, so a library left over from another case cannot be taken for a
    // result of this one.
    EXPECT_EQ(platform::LoadTypeLibFromXml(row.xml, library.Out()), Hr(row.code)) << row.what;
    EXPECT_FALSE(library) << row.what;
  }
  // Nesting within the limit and a library at the size limit load.
  ComPtr<ITypeLib> library;
  EXPECT_EQ(platform::LoadTypeLibFromXml(Nested(60), library.Out()), kOk);
  // The limit is 16 << 20, which is 16777216 bytes. Each added comment is 1000 bytes long: 4 to
  // open, 992 letters, 3 to close and a line break. The loop stops with fewer than 1000 bytes to
  // go, and spaces fill the rest exactly. XML allows comments and white space after the root
  // element, so the text stays well-formed.
  std::string padded = kFixture;
  while (padded.size() + 1000 <= (16 << 20)) padded += "<!--" + std::string(992, 'x') + "-->\n";
  padded.append((16 << 20) - padded.size(), ' ');
  EXPECT_EQ(platform::LoadTypeLibFromXml(padded, library.Out()), kOk);
}

TEST(TypeInfoTest, LibrariesLoadFromFilesTheRegistryAndTheExecutable) {
  testing_support::TempDir dir("fennor_typelib_");
  const std::string xml_path = dir / "fixture.xml";
  const std::string tlb_path = dir / "binary.tlb";
  testing_support::WriteFile(xml_path, kFixture);
  testing_support::WriteFile(tlb_path, std::string("MSFT\x02\x00\x01\x00", 8));
  const platform::Bstr xml_file(xml_path);
  const platform::Bstr tlb_file(tlb_path);
  const platform::Bstr missing_file(dir / "missing.xml");
  ComPtr<ITypeLib> library;
  ASSERT_EQ(platform::LoadTypeLib(xml_file.get(), library.Out()), kOk);
  // The file gives the same nine types as the text in memory.
  EXPECT_EQ(library->GetTypeInfoCount(), 9u);
  // The path is valid and the file can be read, so the refusal comes from the content; the next
  // two cases have no readable file at all.
  EXPECT_EQ(platform::LoadTypeLib(tlb_file.get(), library.Out()), Hr(platform::TYPE_E_CANTLOADLIBRARY));
  EXPECT_EQ(platform::LoadTypeLib(missing_file.get(), library.Out()), Hr(platform::TYPE_E_CANTLOADLIBRARY));
  const platform::Bstr directory(dir.path());
  EXPECT_EQ(platform::LoadTypeLibEx(directory.get(), platform::REGKIND_NONE, library.Out()),
            Hr(platform::TYPE_E_CANTLOADLIBRARY));

  // The registry names files per version: major and minor as hexadecimal.
  const std::string registry = dir / "registry.reg";
  const std::string& escaped = xml_path;
  testing_support::WriteFile(
      registry, std::string("Windows Registry Editor Version 5.00\n\n") +
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TypeLib\\" + kLibraryGuid + "\\2.3\\0\\win64]\n@=\"" +
                    escaped + "\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TypeLib\\" + kLibraryGuid +
                    "\\a.1\\0\\win64]\n@=\"" + escaped + "\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TypeLib\\" +
                    kLibraryGuid + "\\1.0\\0\\win32]\n@=\"" + escaped + "\"\n");
  testing_support::ScopedEnv env("FENNOR_REGISTRY", registry);
  const platform::Guid guid = FixtureGuid(1);
  struct Row {
    uint16_t major;
    uint16_t minor;
    HRESULT result;
  };
  // Version 10.1 is found under the key "a.1", because 10 is a in hexadecimal. Version 2.25 is
  // refused although 2.3 exists, so a near minor version is no substitute. Version 1.0 is refused
  // because its file stands only under win32.
  const Row rows[] = {
      {2, 3, kOk},
      {10, 1, kOk},
      {2, 25, Hr(platform::TYPE_E_LIBNOTREGISTERED)},
      {1, 0, Hr(platform::TYPE_E_LIBNOTREGISTERED)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::LoadRegTypeLib(guid, row.major, row.minor, 0, library.Out()), row.result)
        << row.major << "." << row.minor;
    // The holder is shared by the rows, so the library loaded by 10.1 must be gone once 2.25 has
    // failed.
    EXPECT_EQ(static_cast<bool>(library), row.result == kOk);
  }

  // The executable's own path gives the compiled-in library.
  const platform::Bstr self(std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(platform::LoadTypeLibEx(self.get(), platform::REGKIND_NONE, library.Out()), kOk);
  ComPtr<ITypeInfo> document = TypeNamed(library.get(), "IXMLDOMDocument2");
  ASSERT_TRUE(document);
  ComPtr<ITypeInfo> coclass = TypeNamed(library.get(), "DOMDocument60");
  ASSERT_TRUE(coclass);
  platform::Guid clsid;
  ASSERT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.6.0", &clsid), kOk);
  platform::TYPEATTR* attr = nullptr;
  coclass->GetTypeAttr(&attr);
  // Ties two separate sources together: the class id written in the library and the one found
  // through the ProgID. If they differed, a class looked up in the library could not be matched
  // with the class that is created.
  EXPECT_EQ(attr->guid, clsid) << "the class in the library is the built-in class";
}

TEST(TypeInfoTest, TheProgramsOwnInterfacesAreNamedInTheRegistry) {
  testing_support::TempDir dir("fennor_typelib_reg_");
  // Names a file that is not created, so the keys found below cannot come from a registry file.
  testing_support::ScopedEnv env("FENNOR_REGISTRY", dir / "none.reg");
  struct Row {
    const char* iid;
    const char* name;  // null: no key
  };
  // The second IID is written in lower case to show that key names ignore case. A class id has no
  // entry under Interface, even though the program knows the class.
  const Row rows[] = {
      {"{2933BF95-7B36-11D2-B20E-00C04F983E60}", "IXMLDOMDocument2"},
      {"{2933bf93-7b36-11d2-b20e-00c04f983e60}", "IXSLTemplate"},
      {"{6F3A2C10-5B7E-4D21-9A0C-31527E441001}", nullptr},  // a class, no interface
      {"{00000000-0000-0000-0000-000000000001}", nullptr},
  };
  for (const Row& row : rows) {
    platform::HKEY key = nullptr;
    // Opened for reading a value; key stays null when the interface is unknown.
    const long opened = platform::RegOpenKeyEx(platform::HKEY_CLASSES_ROOT, (std::string("Interface\\") + row.iid).c_str(),
                                               0, platform::KEY_QUERY_VALUE, &key);
    if (!row.name) {
      EXPECT_EQ(opened, platform::ERROR_FILE_NOT_FOUND) << row.iid;
      // Nothing was opened in this case, so there is no value to read and no key to close.
      continue;
    }
    ASSERT_EQ(opened, platform::ERROR_SUCCESS) << row.iid;
    std::string text;
    unsigned type = 0;
    // A null value name asks for the default value of the key, which is where the interface name
    // is kept.
    EXPECT_EQ(platform::RegQueryValueUtf8(key, nullptr, &type, &text), platform::ERROR_SUCCESS);
    // The text comes back as stored, with its closing zero, so the expected string needs one too.
    EXPECT_EQ(text, std::string(row.name) + '\0');
    platform::RegCloseKey(key);
  }
}

// The C++ object behind ICalc and DCounter in the Invoke tests.
struct Calc {
  // The starting values are what the get cases expect: "calc" for Name and 4 for Count. The last
  // two fields record what Tint was given, as its result does not show the second argument.
  std::string name = "calc";
  // Held without a reference; the test that sets it keeps the object alive itself.
  platform::IDispatch* target = nullptr;
  int32_t count = 4;
  int32_t last_color = 0;
  platform::VARTYPE last_extra = 0;
};

// The instance travels through Invoke as an untyped pointer, so nothing checks it: whoever calls a
// handler using this must have passed a Calc.
Calc* Self(void* instance) { return static_cast<Calc*>(instance); }

// Binds handlers to members by IID, name and kind. The name ignores case, as "add" serves the
// library's Add. Internal, Backdoor and Reset get no handler, and calls to Internal and Reset are
// tested to fail for that reason. Each Invoke test calls this first, so it may run more than once
// in one process.
void RegisterCalc() {
  using platform::INVOKE_FUNC;
  using platform::INVOKE_PROPERTYGET;
  using platform::INVOKE_PROPERTYPUT;
  platform::RegisterInterfaceMembers(
      FixtureGuid(3),
      {
          {"add", INVOKE_FUNC,
           [](void*, VARIANT* args, VARIANT* result) {
             // Handlers get their arguments in the order of the declaration and already converted
             // to the declared types, so args[0] is a and can be read as a long without a look at
             // vt. The [out,retval] parameter is not among them; its value goes into result.
             result->vt = platform::VT_I4;
             result->lVal = args[0].lVal + args[1].lVal;
             return kOk;
           }},
          {"Split", INVOKE_FUNC,
           [](void*, VARIANT* args, VARIANT*) {
             *args[1].plVal = static_cast<int32_t>(std::floor(args[0].dblVal));
             *args[2].pdblVal = args[0].dblVal - std::floor(args[0].dblVal) + *args[2].pdblVal;
             // The incoming fraction is added so that a test can tell whether an in,out value
             // arrived: 2.75 with an incoming 1 gives 2 and 1.75.
             return kOk;
           }},
          {"Name", INVOKE_PROPERTYGET,
           [](void* self, VARIANT*, VARIANT* result) {
             result->vt = platform::VT_BSTR;
             // A new string that passes to the caller, which frees it by clearing the result.
             result->bstrVal = platform::BstrFromUtf8(Self(self)->name);
             return kOk;
           }},
          {"Name", INVOKE_PROPERTYPUT,
           [](void* self, VARIANT* args, VARIANT*) {
             Self(self)->name = platform::Utf8FromBstr(args[0].bstrVal);
             return kOk;
           }},
          {"Target", platform::INVOKE_PROPERTYPUTREF,
           [](void* self, VARIANT* args, VARIANT*) {
             Self(self)->target = args[0].pdispVal;
             return kOk;
           }},
          {"Sum", INVOKE_FUNC,
           [](void*, VARIANT* args, VARIANT* result) {
             // The loose arguments of the call arrive packed in one array. The parameter is a
             // pointer to an array, hence the extra step through pparray.
             platform::SAFEARRAY* items = *args[0].pparray;
             double sum = 0;
             for (uint32_t i = 0; i < items->rgsabound[0].cElements; ++i) {
               const VARIANT& item = static_cast<VARIANT*>(items->pvData)[i];
               // The elements are VARIANTs and keep the type they were passed with, so the type is
               // examined here. 1, 2.5 and 3 give 6.5; anything that is not a double is read as a
               // long.
               sum += item.vt == platform::VT_R8 ? item.dblVal : item.lVal;
             }
             result->vt = platform::VT_R8;
             result->dblVal = sum;
             return kOk;
           }},
          {"Ping", INVOKE_FUNC,
           [](void*, VARIANT*, VARIANT* result) {
             result->vt = platform::VT_I4;
             result->lVal = 7;
             return kOk;
           }},
          {"Fail", INVOKE_FUNC,
           [](void*, VARIANT*, VARIANT*) { return platform::ReportError(Hr(platform::E_FAIL), "calc", "broken"); }},
          {"Tint", INVOKE_FUNC,
           [](void* self, VARIANT* args, VARIANT* result) {
             // The parameter is an enumeration, and its value arrives as a long.
             Self(self)->last_color = args[0].lVal;
             Self(self)->last_extra = args[1].vt;
             result->vt = platform::VT_I4;
             result->lVal = args[0].lVal;
             return kOk;
           }},
      });
  // DCounter has its members as properties, and each takes one handler per kind. Limit gets no
  // put, which matches its readonly mark in the library.
  platform::RegisterInterfaceMembers(
      FixtureGuid(4), {
                          {"Count", INVOKE_PROPERTYGET,
                           [](void* self, VARIANT*, VARIANT* result) {
                             result->vt = platform::VT_I4;
                             result->lVal = Self(self)->count;
                             return kOk;
                           }},
                          {"Count", INVOKE_PROPERTYPUT,
                           [](void* self, VARIANT* args, VARIANT*) {
                             Self(self)->count = args[0].lVal;
                             return kOk;
                           }},
                          {"Limit", INVOKE_PROPERTYGET,
                           [](void*, VARIANT*, VARIANT* result) {
                             result->vt = platform::VT_I4;
                             result->lVal = 100;
                             return kOk;
                           }},
                      });
}

// An argument of an Invoke case, written leftmost first.
struct Arg {
  platform::VARTYPE vt;
  // One number field serves all numeric types; a double holds a long or an error code exactly.
  double number = 0;
  const char* text = nullptr;
};

// A text is newly allocated, so the result has to be cleared by the caller. The default case
// writes lVal and therefore suits VT_I4.
VARIANT MakeVariant(const Arg& arg) {
  VARIANT value;
  platform::VariantInit(&value);
  value.vt = arg.vt;
  switch (arg.vt) {
    case platform::VT_BSTR: value.bstrVal = platform::BstrFromUtf8(arg.text); break;
    case platform::VT_R8: value.dblVal = arg.number; break;
    // The table's -2147352572 is 0x80020004 read as a signed number, DISP_E_PARAMNOTFOUND, which
    // marks an argument as left out.
    case platform::VT_ERROR: value.scode = static_cast<int32_t>(arg.number); break;
    default: value.lVal = static_cast<int32_t>(arg.number); break;
  }
  return value;
}

// Puts the type in front of the value, so a right number of the wrong type does not match. Doubles
// are printed with six decimals: 6.5 becomes "R8 6.500000".
std::string Describe(const VARIANT& value) {
  switch (value.vt) {
    case platform::VT_EMPTY: return "empty";
    case platform::VT_I4: return "I4 " + std::to_string(value.lVal);
    case platform::VT_R8: return "R8 " + std::to_string(value.dblVal);
    case platform::VT_BSTR: return "BSTR " + platform::Utf8FromBstr(value.bstrVal);
    default: return "vt " + std::to_string(value.vt);
  }
}

TEST(TypeInfoInvokeTest, CallsReachTheRegisteredMembersWithConvertedArguments) {
  RegisterCalc();
  ComPtr<ITypeLib> library = LoadFixture();
  struct Row {
    const char* what;
    const char* type;
    platform::MEMBERID member;
    uint16_t flags;
    std::vector<Arg> args;
    std::vector<platform::DISPID> named;  // ids of the last arguments
    HRESULT result;
    std::string value;
    // 77 is no slot number of any case, so it stands for an index that was not written, as
    // expected whenever the failure is not about one argument.
    uint32_t arg_error = 77;
  };
  using platform::DISPATCH_METHOD;
  using platform::DISPATCH_PROPERTYGET;
  using platform::DISPATCH_PROPERTYPUT;
  using platform::VT_BSTR;
  using platform::VT_I4;
  using platform::VT_R8;
  // Both flags together let one call reach a method or a property get.
  const uint16_t call = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  const HRESULT mismatch = Hr(platform::DISP_E_TYPEMISMATCH);
  // Argument errors count slots from the right: with "x" first of two the slot is 1, with "y" last
  // it is 0. In "named argument" the 1 is the named one and its id 1 is the position of b, so a is
  // 5 and the sum 6. In the conversion case " 4 " becomes 4 and 1.4 becomes 1, giving 5. Add with
  // 2 alone takes the default 10 and gives 12.
  const std::vector<Row> rows = {
      {"both arguments", "ICalc", 1, call, {{VT_I4, 2}, {VT_I4, 3}}, {}, kOk, "I4 5"},
      {"missing optional takes its default", "ICalc", 1, call, {{VT_I4, 2}}, {}, kOk, "I4 12"},
      {"optional marked missing", "ICalc", 1, call, {{VT_I4, 2}, {platform::VT_ERROR, -2147352572.0}}, {}, kOk,
       "I4 12"},
      {"text converted to a number", "ICalc", 1, call, {{VT_BSTR, 0, " 4 "}, {VT_R8, 1.4}}, {}, kOk, "I4 5"},
      {"text that is no number, second slot", "ICalc", 1, call, {{VT_BSTR, 0, "x"}, {VT_I4, 1}}, {}, mismatch, "empty",
       1},
      {"text that is no number, first slot", "ICalc", 1, call, {{VT_I4, 1}, {VT_BSTR, 0, "y"}}, {}, mismatch, "empty",
       0},
      {"number too large for a long", "ICalc", 1, call, {{VT_R8, 1e12}}, {}, Hr(platform::DISP_E_OVERFLOW), "empty",
       0},
      {"too many arguments", "ICalc", 1, call, {{VT_I4, 1}, {VT_I4, 2}, {VT_I4, 3}}, {},
       Hr(platform::DISP_E_BADPARAMCOUNT), "empty"},
      {"required argument missing", "ICalc", 1, call, {}, {}, Hr(platform::DISP_E_PARAMNOTOPTIONAL), "empty"},
      {"named argument", "ICalc", 1, call, {{VT_I4, 5}, {VT_I4, 1}}, {1}, kOk, "I4 6"},
      {"unknown named argument", "ICalc", 1, call, {{VT_I4, 5}}, {9}, Hr(platform::DISP_E_PARAMNOTFOUND), "empty", 0},
      {"property get", "ICalc", 0, DISPATCH_PROPERTYGET, {}, {}, kOk, "BSTR calc"},
      {"property get of a method calls it", "ICalc", 5, DISPATCH_PROPERTYGET, {}, {}, kOk, "I4 7"},
      {"variable list", "ICalc", 4, call, {{VT_I4, 1}, {VT_R8, 2.5}, {VT_I4, 3}}, {}, kOk, "R8 6.500000"},
      {"empty variable list", "ICalc", 4, call, {}, {}, kOk, "R8 0.000000"},
      {"enumeration argument", "ICalc", 7, call, {{VT_BSTR, 0, "2"}}, {}, kOk, "I4 2"},
      {"member of a restricted base is not bound", "ICalc", 100, call, {}, {}, Hr(platform::DISP_E_MEMBERNOTFOUND),
       "empty"},
      {"unknown member", "ICalc", 42, call, {}, {}, Hr(platform::DISP_E_MEMBERNOTFOUND), "empty"},
      {"put where only a get exists", "ICalc", 5, DISPATCH_PROPERTYPUT, {{VT_I4, 1}}, {platform::DISPID_PROPERTYPUT},
       Hr(platform::DISP_E_MEMBERNOTFOUND), "empty"},
      {"inherited member", "IXMLThing", 1, call, {{VT_I4, 2}, {VT_I4, 2}}, {}, kOk, "I4 4"},
      {"dispatch property", "DCounter", 1, DISPATCH_PROPERTYGET, {}, {}, kOk, "I4 4"},
      {"read-only property", "DCounter", 2, DISPATCH_PROPERTYGET, {}, {}, kOk, "I4 100"},
      {"read-only property refuses a put", "DCounter", 2, DISPATCH_PROPERTYPUT, {{VT_I4, 1}},
       {platform::DISPID_PROPERTYPUT}, Hr(platform::DISP_E_MEMBERNOTFOUND), "empty"},
      {"property put converts", "DCounter", 1, DISPATCH_PROPERTYPUT, {{VT_BSTR, 0, "x"}},
       {platform::DISPID_PROPERTYPUT}, mismatch, "empty", 0},
      {"method without a bound member", "DCounter", 4, call, {}, {}, Hr(platform::DISP_E_MEMBERNOTFOUND), "empty"},
  };
  for (const Row& row : rows) {
    // A new object for each row, so that a put in one case cannot change what a later get returns.
    Calc calc;
    ComPtr<ITypeInfo> info = TypeNamed(library.get(), row.type);
    std::vector<VARIANT> args;
    // The table is written leftmost first while rgvarg wants the last argument first, so the list
    // is reversed.
    for (auto at = row.args.rbegin(); at != row.args.rend(); ++at) args.push_back(MakeVariant(*at));
    // Reversed like the arguments: named ones occupy the first slots of rgvarg, and an id must
    // have the same index as its argument.
    std::vector<platform::DISPID> named(row.named.rbegin(), row.named.rend());
    platform::DISPPARAMS params{args.data(), named.data(), static_cast<uint32_t>(args.size()),
                                static_cast<uint32_t>(named.size())};
    VARIANT result;
    platform::VariantInit(&result);
    platform::EXCEPINFO excep{};
    uint32_t arg_error = 77;
    EXPECT_EQ(info->Invoke(&calc, row.member, row.flags, &params, &result, &excep, &arg_error), row.result)
        << row.what;
    // Checked after failures as well, where the result has to be left empty.
    EXPECT_EQ(Describe(result), row.value) << row.what;
    EXPECT_EQ(arg_error, row.arg_error) << row.what;
    platform::VariantClear(&result);
    // The arguments stay the caller's, whether the call succeeded or not, so their texts are freed
    // here.
    for (VARIANT& arg : args) platform::VariantClear(&arg);
  }
}

TEST(TypeInfoInvokeTest, PutsOutParametersAndFailuresReachTheCaller) {
  RegisterCalc();
  ComPtr<ITypeLib> library = LoadFixture();
  ComPtr<ITypeInfo> calc_info = TypeNamed(library.get(), "ICalc");
  Calc calc;
  // A put passes the new value as a named argument with this special id.
  platform::DISPID put = platform::DISPID_PROPERTYPUT;

  // A put of a text property, then a put on a member that only has a
  // by-reference put.
  VARIANT value = MakeVariant({platform::VT_BSTR, 0, "renamed"});
  // Holds the address of value and not a copy, so changing value further down also changes the
  // argument of the second put.
  platform::DISPPARAMS one{&value, &put, 1, 1};
  ASSERT_EQ(calc_info->Invoke(&calc, 0, platform::DISPATCH_PROPERTYPUT, &one, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(calc.name, "renamed");
  // Frees the text before the same VARIANT is given an object.
  platform::VariantClear(&value);
  platform::Guid document_class;
  ASSERT_EQ(platform::CLSIDFromProgID(u"Msxml2.DOMDocument.6.0", &document_class), kOk);
  ComPtr<platform::IDispatch> document;
  ASSERT_EQ(platform::CoCreateInstance(document_class, nullptr, platform::CLSCTX_INPROC_SERVER,
                                       platform::IID_IDispatch, document.OutVoid()),
            kOk);
  // Borrowed from document, which lives until the end of the test. That is why value takes no
  // reference and is not cleared after the second put.
  platform::IDispatch* marker = document.get();
  value.vt = platform::VT_DISPATCH;
  value.pdispVal = marker;
  // The flag says plain put while Target has just a by-reference put, so the call has to fall back
  // to that one.
  ASSERT_EQ(calc_info->Invoke(&calc, 3, platform::DISPATCH_PROPERTYPUT, &one, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(calc.target, marker);

  // Out-parameters: a by-reference VARIANT takes the converted value, a
  // by-reference long is written directly.
  VARIANT whole_holder;
  platform::VariantInit(&whole_holder);
  // The parameter is in,out, so the text "1" must be converted to a double on the way in and
  // replaced by a double on the way out.
  VARIANT fraction_holder = MakeVariant({platform::VT_BSTR, 0, "1"});
  int32_t direct_whole = 0;
  VARIANT args[3];
  // The slots run from the right: args[2] is value, args[1] is whole and args[0] is fraction.
  args[2] = MakeVariant({platform::VT_R8, 2.75});
  args[1].vt = platform::VT_BYREF | platform::VT_VARIANT;
  args[1].pvarVal = &whole_holder;
  args[0].vt = platform::VT_BYREF | platform::VT_VARIANT;
  args[0].pvarVal = &fraction_holder;
  platform::DISPPARAMS three{args, nullptr, 3, 0};
  ASSERT_EQ(calc_info->Invoke(&calc, 2, platform::DISPATCH_METHOD, &three, nullptr, nullptr, nullptr), kOk);
  // The holder was empty and takes its type from the parameter: Handle* leads through the aliases
  // to long. The fraction is 0.75 from 2.75 plus the incoming 1.
  EXPECT_EQ(Describe(whole_holder), "I4 2");
  EXPECT_EQ(Describe(fraction_holder), "R8 1.750000");
  // The same arguments again with one slot changed. No holder stands between now: the number is
  // written into the caller's variable.
  args[1].vt = platform::VT_BYREF | platform::VT_I4;
  args[1].plVal = &direct_whole;
  ASSERT_EQ(calc_info->Invoke(&calc, 2, platform::DISPATCH_METHOD, &three, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(direct_whole, 2);
  platform::VariantClear(&fraction_holder);

  // A missing optional VARIANT parameter arrives as "not found".
  VARIANT color = MakeVariant({platform::VT_I4, 3});
  // Gives just the color, so extra is the missing argument; the return value is not counted as
  // one.
  platform::DISPPARAMS tint{&color, nullptr, 1, 0};
  VARIANT result;
  platform::VariantInit(&result);
  ASSERT_EQ(calc_info->Invoke(&calc, 7, platform::DISPATCH_METHOD, &tint, &result, nullptr, nullptr), kOk);
  EXPECT_EQ(calc.last_color, 3);
  // An omitted VARIANT has no default to take and reaches the handler as an error value, which it
  // can tell apart from an empty one.
  EXPECT_EQ(calc.last_extra, platform::VT_ERROR);

  // A failing member raises an exception with its code and texts.
  platform::EXCEPINFO excep{};
  // Fail takes nothing, so the arguments may be null. The code of the member itself does not come
  // back as the return value, which is DISP_E_EXCEPTION; it is found in scode.
  EXPECT_EQ(calc_info->Invoke(&calc, 6, platform::DISPATCH_METHOD, nullptr, nullptr, &excep, nullptr),
            Hr(platform::DISP_E_EXCEPTION));
  EXPECT_EQ(excep.scode, Hr(platform::E_FAIL));
  EXPECT_EQ(platform::Utf8FromBstr(excep.bstrSource), "calc");
  EXPECT_EQ(platform::Utf8FromBstr(excep.bstrDescription), "broken");
  // The texts of the record belong to the caller once the call has failed.
  platform::SysFreeString(excep.bstrSource);
  platform::SysFreeString(excep.bstrDescription);
}

TEST(TypeInfoTest, ClassTextsContextsAndRunningObjects) {
  testing_support::TempDir dir("fennor_typelib_cls_");
  const std::string registry = dir / "registry.reg";
  // Gives the fixture's class a ProgID in the registry file; the class looked up first is built in
  // and has no entry there.
  testing_support::WriteFile(registry,
                             "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\"
                             "{8A1D2E30-1111-4C5D-8E9F-000000000006}\\ProgID]\n@=\"Fixture.Calc.1\"\n");
  testing_support::ScopedEnv env("FENNOR_REGISTRY", registry);
  platform::Guid clsid;
  ASSERT_EQ(platform::CLSIDFromString(u"{6F3A2C10-5B7E-4D21-9A0C-31527E441003}", &clsid), kOk);
  char16_t* prog_id = nullptr;
  ASSERT_EQ(platform::ProgIDFromCLSID(clsid, &prog_id), kOk);
  EXPECT_EQ(std::u16string(prog_id), u"Msxml2.XSLTemplate.6.0");
  // The text is task memory that the caller must free. It has to happen before the pointer is used
  // for the next answer, or the first text would be lost.
  platform::CoTaskMemFree(prog_id);
  ASSERT_EQ(platform::ProgIDFromCLSID(FixtureGuid(6), &prog_id), kOk);
  EXPECT_EQ(std::u16string(prog_id), u"Fixture.Calc.1");
  platform::CoTaskMemFree(prog_id);
  // Well formed, but neither built in nor in the registry file.
  EXPECT_EQ(platform::ProgIDFromCLSID(FixtureGuid(7), &prog_id), Hr(platform::REGDB_E_CLASSNOTREG));
  // The call accepts a ProgID as well as a GUID in braces, and ignores its case. The two failures
  // after it show that a broken GUID and an unknown name get the same code.
  ASSERT_EQ(platform::CLSIDFromString(u"msxml2.domdocument.6.0", &clsid), kOk);
  EXPECT_EQ(platform::CLSIDFromString(u"{not a guid}", &clsid), Hr(platform::CO_E_CLASSSTRING));
  EXPECT_EQ(platform::CLSIDFromString(u"No.Such.Class", &clsid), Hr(platform::CO_E_CLASSSTRING));

  // Only in-process servers exist.
  platform::CLSIDFromString(u"Msxml2.DOMDocument.6.0", &clsid);
  struct Row {
    uint32_t context;
    HRESULT result;
  };
  // The context is a set of bits, and one of them being the in-process server is enough:
  // CLSCTX_SERVER contains it along with the local and remote ones. The last two rows lack it and
  // find no class.
  const Row rows[] = {
      {platform::CLSCTX_INPROC_SERVER, kOk},
      {platform::CLSCTX_SERVER, kOk},
      {platform::CLSCTX_LOCAL_SERVER, Hr(platform::REGDB_E_CLASSNOTREG)},
      {platform::CLSCTX_REMOTE_SERVER | platform::CLSCTX_INPROC_HANDLER, Hr(platform::REGDB_E_CLASSNOTREG)},
  };
  for (const Row& row : rows) {
    ComPtr<platform::IUnknown> object;
    EXPECT_EQ(platform::CoCreateInstance(clsid, nullptr, row.context, platform::IID_IUnknown, object.OutVoid()),
              row.result)
        << row.context;
    // A refused creation must leave the pointer empty as well as return the code.
    EXPECT_EQ(static_cast<bool>(object), row.result == kOk);
  }

  // The running-object table: nothing, then the registered object until
  // it is revoked; a strong registration holds a reference.
  ComPtr<platform::IUnknown> found;
  EXPECT_EQ(platform::GetActiveObject(clsid, nullptr, found.Out()), Hr(platform::MK_E_UNAVAILABLE));
  ComPtr<platform::IUnknown> document;
  ASSERT_EQ(platform::CoCreateInstance(clsid, nullptr, platform::CLSCTX_INPROC_SERVER, platform::IID_IUnknown,
                                       document.OutVoid()),
            kOk);
  uint32_t registration = 0;
  ASSERT_EQ(platform::RegisterActiveObject(document.get(), clsid, platform::ACTIVEOBJECT_STRONG, &registration), kOk);
  // Kept for the comparison of addresses only and holds no reference.
  platform::IUnknown* raw = document.get();
  // Gives up the test's own reference, so the registration alone keeps the object alive. Finding
  // it afterwards is what proves that a strong registration holds one.
  document.Reset();
  ASSERT_EQ(platform::GetActiveObject(clsid, nullptr, found.Out()), kOk);
  EXPECT_EQ(found.get(), raw);
  // Drops the reference that the lookup added, leaving the registration with the last one before
  // it is revoked.
  found.Reset();
  EXPECT_EQ(platform::RevokeActiveObject(registration, nullptr), kOk);
  // A registration number is used up by the first revocation, so the second is refused.
  EXPECT_EQ(platform::RevokeActiveObject(registration, nullptr), Hr(platform::E_INVALIDARG));
  EXPECT_EQ(platform::GetActiveObject(clsid, nullptr, found.Out()), Hr(platform::MK_E_UNAVAILABLE));
  platform::CoFreeUnusedLibraries();
}

}  // namespace

namespace {

// Type and member names of a library compare by the one fold of names,
// under each ANSI code page: "Ê" and "Ú" (whose second bytes the
// Windows-1252 table pairs as Š and š) stay two names, "Ä" and "ä" are one.
TEST(TypeNamesEachCodePageTest, TypesAndMembersDifferingBeyondAsciiStayApart) {
  const std::string xml = R"(<?xml version="1.0"?>
<typelib name="Letters" guid="{8A1D2E30-2222-4C5D-8E9F-000000000001}" version="1.0">
  <enum name="Ê"><const name="One" value="1"/></enum>
  <enum name="Ú"><const name="Two" value="2"/></enum>
  <dispinterface name="DLetters" iid="{8A1D2E30-2222-4C5D-8E9F-000000000002}">
    <property name="Ê" dispid="1" type="long"/>
    <property name="Ú" dispid="2" type="long"/>
    <property name="Äpfel" dispid="3" type="long"/>
  </dispinterface>
</typelib>
)";
  ComPtr<ITypeLib> library;
  ASSERT_EQ(platform::LoadTypeLibFromXml(xml, library.Out()), kOk);
  // Loading alone is part of the check: had the names of the two enumerations been taken as equal,
  // the library would have been refused as a name conflict. In UTF-8 they are C3 8A and C3 9A, and
  // it is 8A and 9A that a fold by single bytes would join.
  EXPECT_EQ(library->GetTypeInfoCount(), 3u);
  ComPtr<ITypeInfo> letters = TypeNamed(library.get(), "DLetters");
  ASSERT_TRUE(letters);
  // Asks for each property in both cases. The ids keep the two letters apart, while the last pair
  // changes the case of a whole word, its first letter included.
  const struct {
    std::u16string name;
    platform::MEMBERID id;
  } cases[] = {{u"Ê", 1}, {u"ê", 1}, {u"Ú", 2}, {u"ú", 2}, {u"äPFEL", 3}, {u"ÄPFEL", 3}};
  for (const auto& c : cases) {
    // A copy, since the lookup takes a pointer to writable characters and the table is const.
    std::u16string name = c.name;
    char16_t* names[] = {name.data()};
    // Starts as "no member", so an id that is not written cannot pass for a match.
    platform::MEMBERID id = platform::MEMBERID_NIL;
    EXPECT_EQ(letters->GetIDsOfNames(names, 1, &id), kOk) << c.id;
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
