// Script values and automation values both ways: VARIANT types direct and
// by reference, currency, decimals, OLE dates, texts of the ANSI code page,
// SAFEARRAYs of one and two dimensions, and the refusals of bad shapes.
#include "common/com/combase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/base/comerror.h"
#include "common/base/datetime.h"
#include "common/base/zendata.h"
#include "common/com/comobj.h"
#include "tests/base/engine_fixture.h"
#include "tests/code_page_1252.h"
#include "tests/com/test_objects.h"

namespace {

using namespace platform;

using ComBaseTest = EngineTest;
// The cases whose texts are Windows-1252: CTest runs them with
// FENNOR_ACP=1252.
class ComBaseCp1252Test : public testing_support::CodePage1252<EngineTest> {};

// A VARIANT that clears itself.
struct Var {
  // VT_EMPTY is set at once, so the destructor has a valid VARIANT to clear even when a conversion
  // was refused and nothing was stored.
  Var() { VariantInit(&v); }
  // Whatever a test puts into v belongs to this object, so a BSTR, array or interface pointer
  // stored there must not be freed by the test as well.
  ~Var() { VariantClearDeep(&v); }
  VARIANT v;
};

// A list written as "(1,'a',(2,3))": numbers, quoted texts and lists.
refptr<ZenItem> ListOf(const char*& text) {
  // Enters with text on the opening parenthesis and leaves it just past the matching closing one.
  // The pointer is shared by reference, so a nested call moves its caller on too: in "(1,(2,3))"
  // the inner call returns with text on the last ")".
  refptr<ZenItem> list = ZenItem::List();
  ++text;
  while (*text && *text != ')') {
    if (*text == ',') {
      ++text;
    } else if (*text == '(') {
      list->ListAdd(*ListOf(text), GStr(), true);
    } else if (*text == '\'') {
      const char* end = std::strchr(text + 1, '\'');
      // The text runs from after the opening quote up to the next quote, with no escapes. For 'a'
      // the length is end - text - 1 = 1.
      list->ListAdd(*ZenItem::String(GStr(text + 1, end - text - 1)), GStr(), true);
      text = end + 1;
    } else {
      char* end = nullptr;
      // strtod leaves end on the first character past the number, here a comma or a closing
      // parenthesis, which the loop then handles.
      list->ListAdd(*ZenItem::Number(std::strtod(text, &end), 0), GStr(), true);
      text = end;
    }
  }
  ++text;
  return list;
}

// Takes the pointer by value so that ListOf moves this copy and the caller's case table keeps its
// text.
refptr<ZenItem> ParseValueForTest(const char* text) { return ListOf(text); }

std::string Typed(const refptr<ZenItemData>& data) {
  // A refused conversion gives a null pointer. Turning it into a text lets refusals stand in the
  // same expected column as real values.
  if (!data) return "<none>";
  const ZenItem item(data.get());
  return std::string(item.TypeName()) + ": " + item.GetCStr().c_str();
}

TEST_F(ComBaseCp1252Test, VariantsBecomeValuesDirectAndByReference) {
  struct Case {
    VARTYPE vt;
    // Sets only the union member; the loop has already set vt.
    void (*fill)(VARIANT&);
    const char* expected;
    // -9 marks rows whose precision is not compared.
    int precision;
  };
  const Case cases[] = {
      {VT_EMPTY, [](VARIANT&) {}, "undef: ", -9},
      {VT_NULL, [](VARIANT&) {}, "undef: ", -9},
      {VT_I2, [](VARIANT& v) { v.iVal = -2; }, "number: -2", 0},
      {VT_I4, [](VARIANT& v) { v.lVal = -70000; }, "number: -70000", 0},
      {VT_INT, [](VARIANT& v) { v.intVal = 7; }, "number: 7", 0},
      {VT_UI1, [](VARIANT& v) { v.bVal = 255; }, "number: 255", 0},
      {VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }, "number: 65535", 0},
      {VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; }, "number: 4000000000", 0},
      {VT_CY, [](VARIANT& v) { v.cyVal.int64 = 12345678; }, "number: 1234.5678", 4},
      {VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }, "bool: true", -9},
      {VT_BSTR, [](VARIANT& v) { v.bstrVal = BstrFromAnsi("caf\xE9"); }, "string: caf\xE9", -9},
      {VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }, "string: ", -9},
      {VT_ERROR, [](VARIANT& v) { v.scode = 5; }, "<none>", -9},
      {VT_I1, [](VARIANT& v) { v.cVal = 1; }, "<none>", -9},
      {VT_I8, [](VARIANT& v) { v.llVal = 1; }, "<none>", -9},
      {VT_UI8, [](VARIANT& v) { v.ullVal = 1; }, "<none>", -9},
      {VT_UINT, [](VARIANT& v) { v.uintVal = 1; }, "<none>", -9},
  };
  for (const Case& c : cases) {
    Var direct;
    direct.v.vt = c.vt;
    c.fill(direct.v);
    refptr<ZenItemData> value = VariantToValue(direct.v, false);
    EXPECT_EQ(Typed(value), c.expected) << "vt " << c.vt;
    if (value && c.precision != -9) {
      EXPECT_EQ(value->Precision(), c.precision) << "vt " << c.vt;
    }
    // The same value through a reference, except the empty types.
    VARIANT reference;
    // A plain VARIANT and not a Var, because it only borrows the storage of direct, which frees
    // the BSTR at the end of the pass.
    VariantInit(&reference);
    reference.vt = c.vt | VT_BYREF;
    // The union members share one address, so a pointer to llVal serves as the pointer to iVal,
    // bstrVal or whichever member vt names.
    reference.byref = &direct.v.llVal;
    // VT_EMPTY and VT_NULL have no storage to refer to: direct they become undef, by reference
    // they give no value.
    const bool empty = c.vt == VT_EMPTY || c.vt == VT_NULL;
    EXPECT_EQ(Typed(VariantToValue(reference, false)), empty ? "<none>" : c.expected) << "by reference " << c.vt;
  }
}

TEST_F(ComBaseTest, DecimalsAndDatesConvertByTheirFormulas) {
  Var decimal;
  decimal.v.vt = VT_DECIMAL;
  // Scale 2 and the sign flag over a low part of 12345: 12345 / 10^2 = 123.45, negated. The scale
  // also becomes the precision of the number.
  decimal.v.decVal = {0, 2, DECIMAL_NEG, 0, 12345};
  refptr<ZenItemData> number = VariantToValue(decimal.v, false);
  ASSERT_TRUE(number);
  EXPECT_DOUBLE_EQ(number->AsNumber(), -123.45);
  EXPECT_EQ(number->Precision(), 2);
  // A 1 in the high part alone weighs 2^64, which shows that the high 32 bits are not dropped.
  decimal.v.decVal = {0, 0, 0, 1, 0};
  EXPECT_DOUBLE_EQ(VariantToValue(decimal.v, false)->AsNumber(), 18446744073709551616.0);

  // OLE dates count whole days from 30 December 1899; the fraction is the
  // time of day from midnight whatever the sign.
  struct DateCase {
    double ole;
    int day, month, year, seconds;
  };
  // In -1.25 the whole part -1 selects 29 December and the .25 is added to it as 6 hours, or 21600
  // seconds. Taking the value as a plain sum of days would give 28 December, 18:00.
  const DateCase dates[] = {
      {0.5, 30, 12, 1899, 12 * 3600},
      {36526, 1, 1, 2000, 0},
      {-1.25, 29, 12, 1899, 6 * 3600},
      {-1.75, 29, 12, 1899, 18 * 3600},
      {-2, 28, 12, 1899, 0},
      {45000.75, 15, 3, 2023, 18 * 3600},
  };
  for (const DateCase& c : dates) {
    Var date;
    date.v.vt = VT_DATE;
    date.v.date = c.ole;
    refptr<ZenItemData> value = VariantToValue(date.v, false);
    ASSERT_TRUE(value && value->GetDateTime()) << c.ole;
    const GDateTime& datetime = *value->GetDateTime();
    EXPECT_EQ(datetime.GetDayNumber(), DayNumber(c.day, c.month, c.year)) << c.ole;
    EXPECT_EQ(datetime.GetSeconds(), c.seconds) << c.ole;
    Var back;
    ASSERT_TRUE(ValueToVariant(value.get(), &back.v));
    EXPECT_EQ(back.v.vt, VT_DATE);
    // The way back must restore the split form too: 29 December 06:00 is -1.25, not -1 + 0.25 =
    // -0.75, which would mean 18:00 on 30 December.
    EXPECT_DOUBLE_EQ(back.v.date, c.ole) << "back to OLE";
  }
}

TEST_F(ComBaseTest, ValuesBecomeVariantsOfTheWantedType) {
  struct Case {
    refptr<ZenItemData> value;
    VARTYPE wanted;
    // A lossy conversion still stores its result and reports kVariantPrecisionLost; a refusal
    // leaves the output VT_EMPTY.
    int result;
    VARTYPE vt;
    double stored;
  };
  // Fractions are cut towards zero, so -3.5 gives -3. Numbers too large keep their low bits: 70000
  // as VT_I2 is 4464 and 256 as VT_UI1 is 0. True is stored as -1, the value of VARIANT_TRUE. An
  // undefined value wanted as a text becomes VT_ERROR with DISP_E_PARAMNOTFOUND, COM's sign for an
  // omitted optional argument.
  const Case cases[] = {
      {ZenItemData::NewNumber(3.5), VT_I4, kVariantPrecisionLost, VT_I4, 3},
      {ZenItemData::NewNumber(-3.5), VT_I4, kVariantPrecisionLost, VT_I4, -3},
      {ZenItemData::NewNumber(70000), VT_I2, kVariantPrecisionLost, VT_I2, 70000 - 65536},
      {ZenItemData::NewNumber(-2), VT_I2, kVariantConverted, VT_I2, -2},
      {ZenItemData::NewNumber(2147483648.0), VT_UI4, kVariantPrecisionLost, VT_UI4, 2147483648.0},
      {ZenItemData::NewNumber(4000), VT_UI4, kVariantConverted, VT_UI4, 4000},
      {ZenItemData::NewNumber(7), kVarTypeEnum, kVariantConverted, VT_INT, 7},
      {ZenItemData::NewNumber(256), VT_UI1, kVariantPrecisionLost, VT_UI1, 0},
      {ZenItemData::NewNumber(65535), VT_UI2, kVariantConverted, VT_UI2, 65535},
      {ZenItemData::NewNumber(0.1), VT_R4, kVariantPrecisionLost, VT_R4, 0.1f},
      {ZenItemData::NewNumber(0.1), VT_VARIANT, kVariantConverted, VT_R8, 0.1},
      {ZenItemData::NewNumber(1), VT_BSTR, kVariantRefused, VT_EMPTY, 0},
      {ZenItemData::NewBool(true), VT_VARIANT, kVariantConverted, VT_BOOL, -1},
      {ZenItemData::NewBool(true), VT_I4, kVariantRefused, VT_EMPTY, 0},
      {new ZenItemData(), VT_BSTR, kVariantConverted, VT_ERROR, static_cast<int32_t>(DISP_E_PARAMNOTFOUND)},
      {new ZenItemData(), VT_EMPTY, kVariantRefused, VT_EMPTY, 0},
      {new ZenItemData(), VT_NULL, kVariantConverted, VT_NULL, 0},
      {new ZenItemData(), VT_DISPATCH, kVariantConverted, VT_DISPATCH, 0},
      {ZenItemData::NewString("x"), VT_I4, kVariantRefused, VT_EMPTY, 0},
      {ZenItemData::NewHash(), VT_VARIANT, kVariantRefused, VT_EMPTY, 0},
  };
  for (const Case& c : cases) {
    Var out;
    EXPECT_EQ(ValueToVariantAs(c.value.get(), &out.v, c.wanted), c.result) << ZenItem(c.value.get()).GetCStr().c_str() << " as " << c.wanted;
    EXPECT_EQ(out.v.vt, c.vt) << c.wanted;
    // Stays 0 for types without a case below, such as VT_EMPTY, VT_NULL and VT_DISPATCH, which is
    // why their rows expect 0.
    double stored = 0;
    switch (out.v.vt) {
      case VT_I2: stored = out.v.iVal; break;
      case VT_I4: stored = out.v.lVal; break;
      case VT_INT: stored = out.v.intVal; break;
      case VT_UI1: stored = out.v.bVal; break;
      case VT_UI2: stored = out.v.uiVal; break;
      case VT_UI4: stored = out.v.ulVal; break;
      // Widening the float keeps its rounding error, so the row expects 0.1f; comparing with 0.1
      // would fail.
      case VT_R4: stored = out.v.fltVal; break;
      case VT_R8: stored = out.v.dblVal; break;
      case VT_BOOL: stored = out.v.boolVal; break;
      case VT_ERROR: stored = out.v.scode; break;
      default: break;
    }
    EXPECT_EQ(stored, c.stored) << c.wanted;
  }
}

TEST_F(ComBaseCp1252Test, NumbersAndTextsRoundTrip) {
  struct Case {
    VARTYPE vt;
    double value;
  };
  // These values must convert without loss. VT_UI4 stops at 2147483647 because 2147483648 is
  // reported as lost precision in the previous test.
  const Case cases[] = {{VT_I2, -32768}, {VT_I2, 32767}, {VT_I4, -2147483647.0}, {VT_UI1, 200},
                        {VT_UI2, 65535}, {VT_UI4, 2147483647.0}, {VT_INT, -5}};
  for (const Case& c : cases) {
    refptr<ZenItemData> number = ZenItemData::NewNumber(c.value);
    Var out;
    ASSERT_EQ(ValueToVariantAs(number.get(), &out.v, c.vt), kVariantConverted) << c.vt;
    refptr<ZenItemData> back = VariantToValue(out.v, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->AsNumber(), c.value) << c.vt;
    EXPECT_EQ(back->Precision(), 0);
  }
  // Every Windows-1252 byte survives the trip through UTF-16.
  std::string bytes;
  for (int c = 1; c < 256; ++c) {
    // These five bytes have no character assigned in Windows-1252, so they are left out of the
    // round trip.
    if (c != 0x81 && c != 0x8D && c != 0x8F && c != 0x90 && c != 0x9D) bytes += static_cast<char>(c);
  }
  refptr<ZenItemData> text = ZenItemData::NewString(bytes.c_str(), static_cast<long>(bytes.size()));
  Var out;
  ASSERT_TRUE(ValueToVariant(text.get(), &out.v));
  EXPECT_EQ(out.v.vt, VT_BSTR);
  // The bytes start at 1 and the first gap is 0x81, so byte 0x80 still sits at index 0x7F.
  EXPECT_EQ(out.v.bstrVal[0x80 - 1], u'\u20AC') << "0x80 is the euro sign";
  EXPECT_EQ(VariantToValue(out.v, false)->AsString(), GStr(bytes.c_str(), bytes.size()));
}

// A two-dimensional SAFEARRAY of longs: element (i, j) = 10 * i + j.
SAFEARRAY* Grid(uint32_t rows, uint32_t columns, int32_t lower) {
  // The caller owns the array. lower shifts only the declared bounds; the stored values number
  // rows and columns from 1 whatever it is.
  const SAFEARRAYBOUND bounds[2] = {{rows, lower}, {columns, lower}};
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  int32_t* data = static_cast<int32_t*>(array->pvData);
  for (uint32_t i = 0; i < rows; ++i) {
    // The first index varies fastest in memory: a grid of 2 by 3 is laid out as 11, 21, 12, 22,
    // 13, 23.
    for (uint32_t j = 0; j < columns; ++j) data[i + j * rows] = static_cast<int32_t>(10 * (i + 1) + (j + 1));
  }
  return array;
}

TEST_F(ComBaseTest, TwoDimensionalArraysKeepTheirElementsBothWays) {
  Var grid;
  grid.v.vt = VT_ARRAY | VT_I4;
  grid.v.parray = Grid(2, 3, 1);
  EXPECT_EQ(SafeArrayGetDim(grid.v.parray), 2u);
  EXPECT_EQ(grid.v.parray->rgsabound[0].cElements, 3u) << "the last dimension is stored first";
  int32_t bound = 0;
  // Dimensions are numbered from 1 in the declared order, unlike rgsabound. The upper bound is
  // inclusive: lower 1 with 2 rows gives 2.
  EXPECT_EQ(SafeArrayGetUBound(grid.v.parray, 1, &bound), kOk);
  EXPECT_EQ(bound, 2);
  EXPECT_EQ(SafeArrayGetUBound(grid.v.parray, 2, &bound), kOk);
  EXPECT_EQ(bound, 3);
  EXPECT_EQ(SafeArrayGetLBound(grid.v.parray, 3, &bound), Hr(DISP_E_BADINDEX));
  refptr<ZenItemData> list = VariantToValue(grid.v, false);
  ASSERT_TRUE(list);
  // The outer list holds the rows, although memory runs down the columns. Swapped indexes would
  // show here as 11, 21 in the first list.
  EXPECT_EQ(ZenItem(list.get()).GetCStr(), "((list)((number)11, (number)12, (number)13), (list)((number)21, (number)22, (number)23))");

  Var back;
  ASSERT_EQ(ValueToVariantAs(list.get(), &back.v, VT_ARRAY | VT_I4), kVariantConverted);
  SAFEARRAY* array = back.v.parray;
  ASSERT_EQ(SafeArrayGetDim(array), 2u);
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &bound), kOk);
  // A list keeps no lower bound, so the 1 of the source is lost and the new array counts from 0;
  // its three columns end at 2.
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(SafeArrayGetUBound(array, 2, &bound), kOk);
  EXPECT_EQ(bound, 2);
  // Bounds do not affect the element layout, so both arrays must match byte for byte.
  EXPECT_EQ(std::memcmp(array->pvData, grid.v.parray->pvData, 6 * sizeof(int32_t)), 0);

  // Variants, texts and byte arrays.
  refptr<ZenItemData> mixed = ZenItemData::NewList();
  mixed->ListAdd(ZenItem(ZenItemData::NewString("a")), GStr(), true);
  mixed->ListAdd(ZenItem(ZenItemData::NewNumber(2)), GStr(), true);
  Var variants;
  ASSERT_EQ(ValueToVariantAs(mixed.get(), &variants.v, VT_VARIANT), kVariantConverted);
  // A list wanted as a plain VT_VARIANT becomes an array of variants, which lets texts and numbers
  // stand side by side.
  EXPECT_EQ(variants.v.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(ZenItem(VariantToValue(variants.v, false).get()).GetCStr(), "((string)a, (number)2.000000000)");
  Var bytes;
  refptr<ZenItemData> text = ZenItemData::NewString("hi");
  ASSERT_EQ(ValueToVariantAs(text.get(), &bytes.v, VT_ARRAY | VT_UI1), kVariantConverted);
  refptr<ZenItemData> binary = VariantToValue(bytes.v, false);
  // The trip changes the type: a string goes in, but a byte array always comes back as binary with
  // the same bytes.
  EXPECT_EQ(binary->Type(), ZEN_BINARY);
  EXPECT_EQ(binary->AsString(), "hi");
  Var square;
  square.v.vt = VT_ARRAY | VT_UI1;
  const SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  square.v.parray = SafeArrayCreate(VT_UI1, 2, two);
  EXPECT_FALSE(VariantToValue(square.v, false)) << "a two-dimensional byte array has no value";
}

TEST_F(ComBaseTest, ListShapesAreCheckedBeforeAnArrayIsMade) {
  struct Case {
    const char* list;
    VARTYPE element;
    const char* code;
    const char* param;
    const char* value;
  };
  // S032 reports an element of the wrong type, S031 rows of unequal length or a mix of lists and
  // single values in either order, W016 nesting deeper than two, and W015 an unsupported element
  // type. The last row uses VT_VARIANT, which accepts the mixed elements, so only the lengths 2
  // and 1 can fail.
  const Case cases[] = {
      {"(1,'a')", VT_I4, "S032", "instype", "string"},
      {"((1,2),(3))", VT_I4, "S031", nullptr, nullptr},
      {"(1,(2,3))", VT_I4, "S031", nullptr, nullptr},
      {"((2,3),1)", VT_I4, "S031", nullptr, nullptr},
      {"(((1)))", VT_I4, "W016", "maxdim", "2"},
      {"(((1)),((2)))", VT_I4, "W016", "maxdim", "2"},
      {"(1)", VT_R8, "W015", "typename", "double"},
      {"((1,'a'),(2))", VT_VARIANT, "S031", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    refptr<ZenItem> list = ParseValueForTest(c.list);
    // The returned array is ignored because every row is expected to end in an exception, whose
    // message CaughtMessage hands back.
    refptr<GErrMsg> message = CaughtMessage([&] { ListToSafeArray(list->GetData(), c.element); });
    ASSERT_TRUE(message) << c.list;
    EXPECT_EQ(message->GetCode(), c.code) << c.list;
    if (c.param) {
      EXPECT_EQ(message->GetParam(c.param)->GetCStr(), c.value) << c.list;
    }
  }
  // An empty list is a valid shape: one dimension with no elements, not a null array.
  refptr<ZenItemData> empty = ZenItemData::NewList();
  SAFEARRAY* array = ListToSafeArray(empty.get(), VT_I4);
  ASSERT_TRUE(array);
  EXPECT_EQ(SafeArrayGetDim(array), 1u);
  EXPECT_EQ(array->rgsabound[0].cElements, 0u);
  SafeArrayDestroy(array);
}

TEST_F(ComBaseTest, HugeAndBadArraysAreRefusedBeforeAnyAllocation) {
  // 4096 * 4097 = 16781312, just over the limit of 16777216, though each dimension is small by
  // itself.
  const SAFEARRAYBOUND over[2] = {{1u << 12, 0}, {(1u << 12) + 1, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, over), nullptr) << "past 16 M elements";
  // Multiplied in 32 bits, these counts would wrap to 1 and look like a tiny array.
  const SAFEARRAYBOUND wrap[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, wrap), nullptr) << "a product that overflows";
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, wrap), nullptr);
  EXPECT_EQ(SafeArrayCreate(static_cast<VARTYPE>(36), 1, wrap), nullptr);

  // An object hands back an array of 60 dimensions of two elements each.
  SAFEARRAY* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY) + 60 * sizeof(SAFEARRAYBOUND)));
  array->cDims = 60;
  array->cbElements = 4;
  // Only one element stands behind a header that claims 2^60, so the refusal has to come before
  // elements are read.
  int32_t cell = 0;
  array->pvData = &cell;
  for (int i = 0; i < 60; ++i) SafeArrayBounds(array)[i] = {2, 0};
  refptr<GErrMsg> message = CaughtMessage([&] { SafeArrayToValue(array, VT_I4); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S014");
  // 0x8007000E is E_OUTOFMEMORY.
  EXPECT_EQ(message->GetParam("code")->GetCStr(), "0x8007000E");
  // The 60 dimensions remain, yet the code changes to W001, so the element size is checked before
  // the element count.
  array->cbElements = 2;
  message = CaughtMessage([&] { SafeArrayToValue(array, VT_I4); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W001") << "element size differs from the type's";
  // Plain free matches the calloc above; SafeArrayDestroy would also try to release pvData, which
  // points at a local variable.
  std::free(array);
}

TEST_F(ComBaseTest, ArraysReleaseWhatTheirElementsHold) {
  comtest::TestAutomation* object = comtest::TestAutomation::Create();
  refptr<ZenItemData> list = ZenItemData::NewList();
  {
    // ComPtr takes over a reference without adding one, so this AddRef supplies it and the test
    // keeps the one from Create.
    object->AddRef();
    refptr<GComObjInstance> instance = new GComObjInstance(nullptr, ComPtr<IDispatch>(object));
    list->ListAdd(ZenItem(ZenItemData::NewObject(instance.get())), GStr(), true);
  }
  SAFEARRAY* array = ListToSafeArray(list.get(), VT_DISPATCH);
  // Drops the list and with it the instance's reference, leaving only the test's and the array's
  // to be counted.
  list = nullptr;
  // AddRef returns the new count, which makes it a way to read the counter; the Release below
  // undoes it.
  EXPECT_EQ(object->AddRef(), 3u) << "the test's, the array's and this one";
  object->Release();
  Var held;
  held.v.vt = VT_ARRAY | VT_DISPATCH;
  held.v.parray = array;
  refptr<ZenItemData> back = VariantToValue(held.v, false);
  ASSERT_TRUE(back);
  // Destroys the array while back is still alive, so the element survives only if the conversion
  // took its own reference. The VARIANT is left empty and the destructor of held has nothing more
  // to free.
  EXPECT_EQ(VariantClear(&held.v), kOk);
  refptr<ZenItem> first = back->GetListItem(0);
  EXPECT_EQ(first->Type(), ZEN_OBJECT) << "the element outlives the array";
  // Both back and first keep the instance alive, so both must go before the test's reference can
  // be the last one.
  back = nullptr;
  first = nullptr;
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ComBaseTest, ObjectsFromVariantsCarryTheMsxmlMarkOfTheirSource) {
  for (const bool msxml : {false, true}) {
    Var object;
    object.v.vt = VT_DISPATCH;
    object.v.pdispVal = comtest::TestAutomation::Create();
    refptr<ZenItemData> value = VariantToValue(object.v, msxml);
    ASSERT_TRUE(value && value->GetObject());
    auto* instance = dynamic_cast<GComObjInstance*>(value->GetObject());
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->GetClass()->IsMSXML(), msxml);
    Var reference;
    reference.v.vt = VT_BYREF | VT_DISPATCH;
    // Points into object, which keeps ownership of the interface and outlives reference because it
    // is declared first.
    reference.v.ppdispVal = &object.v.pdispVal;
    refptr<ZenItemData> referenced = VariantToValue(reference.v, msxml);
    // Expected in both passes: even with msxml true, the flag does not reach an object read
    // through VT_BYREF.
    EXPECT_FALSE(dynamic_cast<GComObjInstance*>(referenced->GetObject())->GetClass()->IsMSXML())
        << "a referenced object is not marked";
  }
  Var unknown;
  unknown.v.vt = VT_UNKNOWN;
  unknown.v.punkVal = ByteStream::Create();
  refptr<GErrMsg> message = CaughtMessage([&] { VariantToValue(unknown.v, false); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S010");
  EXPECT_EQ(message->GetParam("name")->GetCStr(), "(unknown)");
  // 0x80004002 is E_NOINTERFACE: a VT_UNKNOWN value becomes an object only if it also offers
  // IDispatch, which the byte stream does not.
  EXPECT_EQ(message->GetParam("resultcode")->GetCStr(), "0x80004002");
}

TEST_F(ComBaseTest, TypeNamesFollowTheTable) {
  struct Case {
    VARTYPE type;
    const char* name;
  };
  // 0x2000 is the array flag and 0x4000 the reference flag. With both set, as in 0x600C, the "&"
  // is written before the "[]".
  const Case cases[] = {{0x200C, "variant[]"}, {0x4003, "long&"},      {0x600C, "variant&[]"},
                        {40, "???"},          {0x2011, "unsigned char[]"}, {32, "enum"},
                        {15, "<?>"},          {6, "currency"}};
  for (const Case& c : cases) EXPECT_EQ(VarTypeName(c.type), c.name) << c.type;
  GComParam param;
  EXPECT_EQ(ParamTypeName(nullptr), "<?>");
  param.vartype = VT_I4 | VT_BYREF;
  // The "&" of VT_BYREF accounts for one of the two levels, so a single "*" follows. Without the
  // flag, as in the next case, each level gives a "*".
  param.indirection = 2;
  EXPECT_EQ(ParamTypeName(&param), "long&*");
  param.vartype = VT_DISPATCH;
  param.indirection = 1;
  param.component_class = new GComClass("Some.Class");
  // The interface name takes the place of the VARTYPE's own name; the class name "Some.Class" does
  // not appear.
  param.component_class->SetInterfaceName("ISome");
  EXPECT_EQ(ParamTypeName(&param), "ISome*");
}

}  // namespace
