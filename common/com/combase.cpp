// VARIANT and SAFEARRAY conversion both ways, and VARTYPE texts.
#include "common/com/combase.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "common/base/comerror.h"
#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/sysutil.h"
#include "common/base/zendata.h"
#include "common/com/comclass.h"
#include "common/com/comobj.h"
#include "platform/saturate.h"

namespace {

using platform::VARIANT;
using platform::VARTYPE;

// The source name of this file's internal checks.
constexpr char kComBaseSource[] = "combase";
// The code a VARIANT carries until ValueToVariant has converted the value.
constexpr platform::SCODE kNotConvertedCode = static_cast<platform::SCODE>(0x80040011);
// Lists nest at most this deep in an array.
constexpr int kMaxListArrayDims = 2;

// The display names of the VARTYPEs 0 to 31 and of the enumeration type.
constexpr const char* kVarTypeNames[] = {
    "<empty>",  "null",          "short",          "long",          "real",      "double",
    "currency", "date",          "string",         "IDispatch",     "error",     "bool",
    "variant",  "IUnknown",      "decimal",        "<?>",           "char",      "unsigned char",
    "unsigned short", "unsigned long", "long long", "unsigned long long", "integer", "unsigned integer",
    "void",     "hresult",       "ptr",            "safearray",     "carray",    "userdef",
    "lpstr",    "lpwstr",        "enum",
};
// VarTypeName and ParamTypeName index the table by type number, so a row left out would shift the
// names of all rows after it; the count catches that.
static_assert(std::size(kVarTypeNames) == 33);

refptr<ZenItemData> NumberValue(double value, int precision) { return ZenItemData::NewNumber(value, precision); }

// A datetime of an OLE date: the whole days count from 30 December 1899
// and the fraction is the time of day from midnight, whatever the sign.
refptr<ZenItemData> OleDateValue(double date) {
  // In an OLE date the sign belongs to the days only. For -1.25, whole is -1 and the fraction
  // counts forward as 0.25, which gives 29 December 1899, 06:00, and not 28 December, 18:00.
  const double whole = std::trunc(date);
  GDateTime datetime;
  datetime.SetDays(whole + kOleDateEpochDay + std::fabs(date - whole), 0);
  return ZenItemData::NewDateTime(datetime);
}

// The OLE date of a datetime, the inverse of OleDateValue.
double OleDate(const GDateTime& datetime) {
  // Floor, not trunc, keeps the fraction a time of day from midnight before the epoch too. A
  // datetime 0.75 days before the epoch has offset -1 and fraction 0.25 and gives -1.25. The dates
  // -0.25 and 0.25 mean the same moment, which comes back as 0.25.
  const double days = datetime.ToDays();
  const double whole = std::floor(days);
  const double fraction = days - whole;
  const double offset = whole - kOleDateEpochDay;
  return offset < 0 ? offset - fraction : offset + fraction;
}

// The number of a 96-bit decimal.
double DecimalNumber(const platform::DECIMAL& decimal) {
  // The factor is 2^64, the weight of the high part. The scale counts decimal places: a low part
  // of 12345 with scale 2 gives 123.45. A double holds 53 bits, so long decimals lose their last
  // digits.
  double value = static_cast<double>(decimal.Hi32) * 18446744073709551616.0 + static_cast<double>(decimal.Lo64);
  if (decimal.sign != 0) value = -value;
  if (decimal.scale != 0) value /= std::pow(10.0, decimal.scale);
  return value;
}

// An object value over an automation pointer (one reference of its own);
// undef for null. With msxml, its class gets the MSXML flag.
refptr<ZenItemData> DispatchValue(platform::IDispatch* object, bool msxml) {
  if (!object) return new ZenItemData();
  // The caller's VARIANT or array keeps its own reference and may be cleared while the script
  // value lives on.
  object->AddRef();
  refptr<GComObjInstance> instance = new GComObjInstance(nullptr, platform::ComPtr<platform::IDispatch>(object));
  if (msxml) instance->GetClass()->SetMSXML();
  return ZenItemData::NewObject(instance.get());
}

refptr<ZenItemData> UnknownValue(platform::IUnknown* object, bool msxml) {
  if (!object) return new ZenItemData();
  // Unlike DispatchValue, this takes no reference itself and leaves the making of the instance to
  // FromUnknown.
  refptr<GComObjInstance> instance = GComObjInstance::FromUnknown(object, nullptr);
  if (msxml) instance->GetClass()->SetMSXML();
  return ZenItemData::NewObject(instance.get());
}

refptr<ZenItemData> TextValue(platform::BSTR text) {
  // The length is passed along, so that the end of the text does not depend on a terminating zero.
  const std::string narrow = platform::AnsiFromBstr(text);
  return ZenItemData::NewString(narrow.c_str(), static_cast<long>(narrow.size()));
}

// The binary value of a one-dimensional byte array; null otherwise.
refptr<ZenItemData> ByteArrayValue(platform::SAFEARRAY* array) {
  // VariantToValue hands the null on as "not convertible", so a null byte array is refused,
  // whereas a null array of another element type becomes an empty list in SafeArrayToValue.
  if (!array || array->cDims != 1) return nullptr;
  void* data = nullptr;
  if (platform::Failed(platform::SafeArrayAccessData(array, &data))) return nullptr;
  // The element count serves as the byte count, which holds because the caller comes here for
  // VT_UI1 only. The value is made while the data is still locked.
  refptr<ZenItemData> value =
      ZenItemData::NewBinary(data, static_cast<long>(platform::SafeArrayBounds(array)[0].cElements));
  platform::SafeArrayUnaccessData(array);
  return value;
}

// The element size an array of the element type must report.
uint32_t WantedElementSize(VARTYPE element) {
  // SafeArrayToValue compares this with the size the array itself reports before it steps through
  // the data. Pointer and VARIANT sizes depend on the platform and so are asked for. The 0 of the
  // default case stands for a type that is not read element by element.
  switch (element) {
    case platform::VT_I2:
    case platform::VT_UI2:
      return 2;
    case platform::VT_I4:
    case platform::VT_INT:
    case platform::VT_UI4:
      return 4;
    case platform::VT_BSTR:
    case platform::VT_DISPATCH:
    case platform::VT_UNKNOWN:
    case platform::VT_VARIANT:
      return platform::SafeArrayElementSize(element);
    default:
      return 0;
  }
}

// One array element as a script value.
refptr<ZenItemData> ElementValue(const void* cell, VARTYPE element) {
  switch (element) {
    case platform::VT_I2:
      return NumberValue(*static_cast<const int16_t*>(cell), 0);
    case platform::VT_UI2:
      return NumberValue(*static_cast<const uint16_t*>(cell), 0);
    case platform::VT_I4:
    case platform::VT_INT:
      return NumberValue(*static_cast<const int32_t*>(cell), 0);
    case platform::VT_UI4:
      return NumberValue(*static_cast<const uint32_t*>(cell), 0);
    case platform::VT_BSTR:
      return TextValue(*static_cast<platform::BSTR const*>(cell));
    case platform::VT_DISPATCH:
      return DispatchValue(*static_cast<platform::IDispatch* const*>(cell), false);
    case platform::VT_UNKNOWN:
      return UnknownValue(*static_cast<platform::IUnknown* const*>(cell), false);
    default: {
      // An element that cannot be converted becomes undef instead of being dropped, so the items
      // after it keep their positions.
      refptr<ZenItemData> value = VariantToValue(*static_cast<const VARIANT*>(cell), false);
      return value ? value : refptr<ZenItemData>(new ZenItemData());
    }
  }
}

void AppendItem(ZenItemData& list, ZenItemData* value) {
  const ZenItem item(value);
  list.ListAdd(item, GStr(), true);
}

// S014 for an array the engine refuses to make or to read.
[[noreturn]] void ThrowArrayRefused(const char* what) {
  // The result code is the out-of-memory one whatever the reason, also for an element total that
  // cannot be computed; only the text passed in tells the cases apart.
  ComRaiseError(platform::Hr(platform::E_OUTOFMEMORY), what);
}

// The script value kind a list array's items must have (-1: any).
int WantedItemType(VARTYPE element) {
  // Besides -1 for any kind there is -2, for an element type no list can be turned into;
  // ListToSafeArray refuses that one before it looks at the items.
  switch (element) {
    case platform::VT_I2:
    case platform::VT_I4:
    case platform::VT_UI2:
    case platform::VT_UI4:
    case platform::VT_INT:
      return ZEN_NUMBER;
    case platform::VT_BSTR:
      return ZEN_STRING;
    case platform::VT_DISPATCH:
    case platform::VT_UNKNOWN:
      return ZEN_OBJECT;
    case platform::VT_VARIANT:
      return -1;
    default:
      return -2;
  }
}

[[noreturn]] void ThrowListError(char category, int number) {
  refptr<GErrMsg> message = new GErrMsg(category, number);
  throw new GFuncExc(message.get());
}

// Checks one item of a list array against the wanted kind: S032.
void CheckItemType(const ZenItem& item, int wanted) {
  // Undef passes for each element type. StoreElement then writes its replacement, such as a null
  // pointer for the object types.
  if (wanted < 0 || item.Type() == ZEN_UNDEF || item.Type() == wanted) return;
  refptr<GErrMsg> message = new GErrMsg('S', 32);
  message->SetParam("instype", item.TypeName());
  message->SetParam("wanttype", ZenTypeName(wanted));
  throw new GFuncExc(message.get());
}

// Stores one item into an array element.
void StoreElement(void* cell, const ZenItem& item, VARTYPE element) {
  const ZenItemData* data = item.GetData();
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. A missing value counts as 0.
  const double number = std::trunc(data ? data->AsNumber() : 0);
  const int32_t whole = platform::SaturateToInt32(number);
  switch (element) {
    case platform::VT_I2:
    case platform::VT_UI2: {
      // Keeps the low 16 bits of the saturated number, with one pattern for the signed and the
      // unsigned type: 70000 is stored as 4464, and -1 as 0xFFFF, which reads as 65535 when
      // unsigned.
      const uint16_t low = static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFF);
      std::memcpy(cell, &low, sizeof low);
      break;
    }
    case platform::VT_I4:
    case platform::VT_INT:
      std::memcpy(cell, &whole, sizeof whole);
      break;
    case platform::VT_UI4: {
      // Goes through 64 bits rather than the saturated number, so that 3000000000 is stored whole;
      // -1 wraps to 4294967295. The bound lies just under 2^63, beyond which the conversion to
      // int64_t would be undefined. Larger numbers, infinities and NaN are stored as 0.
      const uint32_t value = std::isfinite(number) && std::fabs(number) < 9.2e18
                                 ? static_cast<uint32_t>(static_cast<int64_t>(number))
                                 : 0;
      std::memcpy(cell, &value, sizeof value);
      break;
    }
    case platform::VT_BSTR: {
      const GStr text = data ? data->AsString() : GStr();
      *static_cast<platform::BSTR*>(cell) = platform::BstrFromAnsi(text.view());
      break;
    }
    case platform::VT_DISPATCH: {
      auto* object = data ? dynamic_cast<GComObjInstance*>(data->GetObject()) : nullptr;
      platform::IDispatch* dispatch = object ? object->GetDispatch() : nullptr;
      // The array owns a reference for each pointer in it and releases it when destroyed. An
      // object that is not a GComObjInstance passes the type check but is stored as null.
      if (dispatch) dispatch->AddRef();
      *static_cast<platform::IDispatch**>(cell) = dispatch;
      break;
    }
    case platform::VT_UNKNOWN: {
      auto* object = data ? dynamic_cast<GComObjInstance*>(data->GetObject()) : nullptr;
      *static_cast<void**>(cell) = object ? object->QueryInterface(platform::IID_IUnknown) : nullptr;
      break;
    }
    default:
      // The result is not looked at: a value with no VARIANT form leaves the cell as
      // SafeArrayCreate made it, zeroed and so VT_EMPTY. An undef item becomes the "parameter not
      // found" error VARIANT.
      ValueToVariantAs(data, static_cast<VARIANT*>(cell), platform::VT_VARIANT);
      break;
  }
}

// A one-dimensional byte array of bytes; S014 when it cannot be made.
platform::SAFEARRAY* ByteArray(const GStr& bytes) {
  // The lower bound is 0 and the new array belongs to the caller. An empty string gives an array
  // without elements, for which the copy is left out.
  platform::SAFEARRAY* array =
      platform::SafeArrayCreateVector(platform::VT_UI1, 0, static_cast<uint32_t>(bytes.GetLength()));
  if (!array) ThrowArrayRefused("SafeArrayCreateVector");
  if (bytes.GetLength()) std::memcpy(array->pvData, bytes.c_str(), bytes.GetLength());
  return array;
}

// A task-memory cell holding an array, for a by-reference array argument.
void SetArrayReference(VARIANT* out, platform::SAFEARRAY* array) {
  // Takes over the array, which may be null. VariantClear does not free what a by-reference
  // VARIANT points to, so whoever receives it has to free both the array and the cell.
  auto** cell = static_cast<platform::SAFEARRAY**>(platform::CoTaskMemAlloc(sizeof(platform::SAFEARRAY*)));
  if (!cell) {
    // Nothing else refers to the array yet, so it would leak if it were not destroyed before the
    // throw.
    platform::SafeArrayDestroy(array);
    ThrowArrayRefused("CoTaskMemAlloc");
  }
  *cell = array;
  out->vt = platform::VT_BYREF | platform::VT_ARRAY | platform::VT_VARIANT;
  out->pparray = cell;
}

// Number conversion of ValueToVariantAs.
int NumberToVariant(double x, VARIANT* out, VARTYPE wanted) {
  // The number is cut and saturated once, then narrowed for the wanted type. Comparing the stored
  // value with x tells whether anything was lost: 2.5 as VT_I4 stores 2, 70000 as VT_I2 stores
  // 4464 and 300 as VT_UI1 stores 44, and all three report a precision loss. The VARIANT is filled
  // in even then; whether to use it is up to the caller.
  const int32_t i = platform::SaturateToInt32(std::trunc(x));
  bool exact = true;
  switch (wanted) {
    case platform::VT_I2:
      out->vt = platform::VT_I2;
      out->iVal = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(i) & 0xFFFF));
      exact = x == out->iVal;
      break;
    case platform::VT_I4:
      out->vt = platform::VT_I4;
      out->lVal = i;
      exact = x == i;
      break;
    case platform::VT_R4:
      out->vt = platform::VT_R4;
      out->fltVal = static_cast<float>(x);
      // Compared as doubles: 0.5 survives the narrowing, 0.1 does not and counts as a loss.
      exact = x == out->fltVal;
      break;
    case platform::VT_R8:
    case platform::VT_VARIANT:
      out->vt = platform::VT_R8;
      out->dblVal = x;
      break;
    case platform::VT_UI1:
      out->vt = platform::VT_UI1;
      out->bVal = static_cast<uint8_t>(static_cast<uint32_t>(i) & 0xFF);
      exact = x == out->bVal;
      break;
    case platform::VT_UI2:
      out->vt = platform::VT_UI2;
      out->uiVal = static_cast<uint16_t>(static_cast<uint32_t>(i) & 0xFFFF);
      exact = x == out->uiVal;
      break;
    case platform::VT_UI4:
    case platform::VT_UINT:
      // The value is the signed one, so 2^31 and above never fit.
      out->vt = platform::VT_UI4;
      out->ulVal = static_cast<uint32_t>(i);
      // The sign test is needed because -1 equals i but is stored as 4294967295.
      exact = i >= 0 && x == i;
      break;
    case platform::VT_INT:
    case kVarTypeEnum:
      out->vt = platform::VT_INT;
      out->intVal = i;
      exact = x == i;
      break;
    default:
      // Leaves the VARIANT untouched.
      return kVariantRefused;
  }
  return exact ? kVariantConverted : kVariantPrecisionLost;
}

// Throws S<number> for a failed COM call with the given description.
[[noreturn]] void ThrowComResultWithDescription(int number, const char* name_param, const GStr& name,
                                                platform::HRESULT result, const GStr& description) {
  refptr<GErrMsg> message = new GErrMsg('S', number);
  message->SetParam(name_param, name);
  message->SetParam("resultcode", GStr::Printf("0x%X", static_cast<unsigned>(result)));
  message->SetParam("description", description);
  throw new GFuncExc(message.get());
}

}  // namespace

// Two results must be kept apart: a null pointer means that the VARIANT cannot be converted, while
// an undef value is the proper result for VT_EMPTY, VT_NULL and null object pointers. Arrays are
// dealt with first, since their type bits name the element and not the value.
refptr<ZenItemData> VariantToValue(const VARIANT& value, bool msxml) {
  const bool by_reference = (value.vt & platform::VT_BYREF) != 0;
  const VARTYPE type = value.vt & static_cast<VARTYPE>(~platform::VT_BYREF);
  if (type & platform::VT_ARRAY) {
    platform::SAFEARRAY* array = by_reference ? (value.pparray ? *value.pparray : nullptr) : value.parray;
    const VARTYPE element = type & platform::VT_TYPEMASK;
    switch (element) {
      case platform::VT_UI1:
        return ByteArrayValue(array);
      case platform::VT_INT:
        // Read as VT_I4, which has the same four-byte signed elements.
        return SafeArrayToValue(array, platform::VT_I4);
      case platform::VT_I2:
      case platform::VT_I4:
      case platform::VT_BSTR:
      case platform::VT_DISPATCH:
      case platform::VT_VARIANT:
      case platform::VT_UNKNOWN:
      case platform::VT_UI2:
      case platform::VT_UI4:
        return SafeArrayToValue(array, element);
      default:
        return nullptr;
    }
  }
  if (!by_reference) {
    if (type == platform::VT_EMPTY || type == platform::VT_NULL) return new ZenItemData();
    // A VARIANT inside a VARIANT exists by reference only; that form is followed further down.
    if (type == platform::VT_VARIANT) return nullptr;
  } else if (!value.byref || type == platform::VT_EMPTY || type == platform::VT_NULL) {
    return nullptr;
  }
  // A direct value sits at the start of the union, where a reference points.
  const void* cell = by_reference ? value.byref : static_cast<const void*>(&value.llVal);
  switch (type) {
    case platform::VT_I2:
      return NumberValue(*static_cast<const int16_t*>(cell), 0);
    case platform::VT_I4:
    case platform::VT_INT:
      return NumberValue(*static_cast<const int32_t*>(cell), 0);
    case platform::VT_UI1:
      return NumberValue(*static_cast<const uint8_t*>(cell), 0);
    case platform::VT_UI2:
      return NumberValue(*static_cast<const uint16_t*>(cell), 0);
    case platform::VT_UI4:
      return NumberValue(*static_cast<const uint32_t*>(cell), 0);
    case platform::VT_R4:
      return NumberValue(*static_cast<const float*>(cell), ZenItemData::kDefaultPrecision);
    case platform::VT_R8:
      return NumberValue(*static_cast<const double*>(cell), ZenItemData::kDefaultPrecision);
    case platform::VT_CY:
      // A currency value is an integer of ten-thousandths: 12345678 gives 1234.5678, hence the
      // precision of 4.
      return NumberValue(static_cast<double>(static_cast<const platform::CY*>(cell)->int64) / 10000.0, 4);
    case platform::VT_DECIMAL: {
      const auto* decimal = static_cast<const platform::DECIMAL*>(cell);
      return NumberValue(DecimalNumber(*decimal), decimal->scale);
    }
    case platform::VT_DATE:
      return OleDateValue(*static_cast<const double*>(cell));
    case platform::VT_BSTR:
      return TextValue(*static_cast<platform::BSTR const*>(cell));
    case platform::VT_BOOL:
      // Any non-zero value is true, not just VARIANT_TRUE, which is -1.
      return ZenItemData::NewBool(*static_cast<const platform::VARIANT_BOOL*>(cell) != 0);
    case platform::VT_DISPATCH:
      // The MSXML flag reaches a class only through a direct value; behind a reference it is
      // dropped.
      return DispatchValue(*static_cast<platform::IDispatch* const*>(cell), msxml && !by_reference);
    case platform::VT_UNKNOWN:
      return UnknownValue(*static_cast<platform::IUnknown* const*>(cell), msxml && !by_reference);
    case platform::VT_VARIANT:
      return VariantToValue(*static_cast<const VARIANT*>(cell), false);
    default:
      return nullptr;
  }
}

// Turns an array of any number of dimensions into nested lists, without recursion. One counter per
// dimension works like an odometer, and open[k] is the list being filled at level k, where level 0
// takes the elements themselves. A null or empty array gives one empty list, whatever its
// dimensions.
refptr<ZenItemData> SafeArrayToValue(const platform::SAFEARRAY* array, VARTYPE element) {
  refptr<ZenItemData> empty = ZenItemData::NewList();
  if (!array) return empty;
  const uint32_t wanted = WantedElementSize(element);
  const uint32_t size = platform::SafeArrayGetElemsize(array);
  // A wrong element size would make the index arithmetic below read at wrong addresses, so it
  // stops here.
  if (size != wanted) ThrowAssertFailure("esize==wsize", kComBaseSource, __LINE__);
  const uint32_t dims = array->cDims;
  const platform::SAFEARRAYBOUND* bounds = platform::SafeArrayBounds(array);
  uint64_t total = 0;
  if (!platform::SafeArrayElementTotal(bounds, dims, &total)) ThrowArrayRefused("SafeArrayToValue");
  // The loop below reads an element before it tests any bound, so each dimension must have at
  // least one.
  if (dims == 0 || total == 0 || !array->pvData) return empty;
  // Accessing the data changes the array's lock count, although its contents are only read.
  auto* writable = const_cast<platform::SAFEARRAY*>(array);
  void* data = nullptr;
  platform::SafeArrayAccessData(writable, &data);
  std::vector<uint32_t> counters(dims, 0);
  std::vector<refptr<ZenItemData>> open(dims);
  for (refptr<ZenItemData>& list : open) list = ZenItemData::NewList();
  refptr<ZenItemData> result;
  try {
    while (!result) {
      uint64_t index = 0;
      // Counter 0 moves first but has the widest stride. With bounds 3 and 2, the first inner list
      // takes the cells 0, 2 and 4 and the second one 1, 3 and 5. This is the layout
      // ListToSafeArray writes.
      for (uint32_t k = 0; k < dims; ++k) index = index * bounds[k].cElements + counters[k];
      AppendItem(*open[0], ElementValue(static_cast<const char*>(data) + index * size, element).get());
      for (uint32_t k = 0;; ++k) {
        // While the counter stays within its bound, the list of this level is unfinished. When it
        // wraps, the list is complete: it goes into the list one level up and a new one is opened,
        // or it is the result if this was the last level.
        if (++counters[k] < bounds[k].cElements) break;
        counters[k] = 0;
        if (k + 1 == dims) {
          result = open[k];
          break;
        }
        AppendItem(*open[k + 1], open[k].get());
        open[k] = ZenItemData::NewList();
      }
    }
  } catch (...) {
    // Converting an element can throw. An array left locked could not be destroyed by its owner.
    platform::SafeArrayUnaccessData(writable);
    throw;
  }
  platform::SafeArrayUnaccessData(writable);
  return result;
}

// Picks the VARIANT type by the value's own kind. The old contents of out are overwritten without
// being cleared, so it must own nothing on entry. Lists, binaries and objects that are not
// GComObjInstance return false and leave the error code set here, which needs no freeing.
bool ValueToVariant(const ZenItemData* value, VARIANT* out) {
  out->vt = platform::VT_ERROR;
  out->scode = kNotConvertedCode;
  switch (value ? value->Type() : ZEN_UNDEF) {
    case ZEN_UNDEF:
      out->vt = platform::VT_EMPTY;
      return true;
    case ZEN_BOOL:
      out->vt = platform::VT_BOOL;
      out->boolVal = value->AsBool() ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
      return true;
    case ZEN_NUMBER:
      out->vt = platform::VT_R8;
      out->dblVal = value->AsNumber();
      return true;
    case ZEN_STRING:
      out->vt = platform::VT_BSTR;
      out->bstrVal = platform::BstrFromAnsi(value->AsString().view());
      return true;
    case ZEN_DATETIME:
      out->vt = platform::VT_DATE;
      out->date = OleDate(*value->GetDateTime());
      return true;
    case ZEN_OBJECT: {
      auto* object = dynamic_cast<GComObjInstance*>(value->GetObject());
      if (!object) return false;
      out->vt = platform::VT_DISPATCH;
      out->pdispVal = object->GetDispatch();
      // Clearing the VARIANT releases this reference. GetDispatch may give null, and then a null
      // VT_DISPATCH still counts as converted.
      if (out->pdispVal) out->pdispVal->AddRef();
      return true;
    }
    default:
      return false;
  }
}

// Converts to the type a parameter asks for. Cases that do not fit just break out and leave out as
// it was, and the last line takes a type still VT_EMPTY as a refusal; out must therefore come in
// as VT_EMPTY. Numbers return early because only they can also report a loss of precision.
int ValueToVariantAs(const ZenItemData* value, VARIANT* out, VARTYPE wanted) {
  constexpr VARTYPE kVariantArray = platform::VT_ARRAY | platform::VT_VARIANT;
  constexpr VARTYPE kVariantArrayReference = platform::VT_BYREF | kVariantArray;
  const VARTYPE base = wanted & platform::VT_TYPEMASK;
  switch (value ? value->Type() : ZEN_UNDEF) {
    case ZEN_UNDEF:
      if (wanted == platform::VT_EMPTY || wanted == platform::VT_NULL) {
        out->vt = wanted;
      } else if (wanted == platform::VT_DISPATCH) {
        out->vt = platform::VT_DISPATCH;
        out->pdispVal = nullptr;
      } else if (wanted == kVariantArrayReference) {
        // The cell holds a null array, so that the called object has a place to put one of its
        // own.
        SetArrayReference(out, nullptr);
      } else if (wanted == kVariantArray) {
        // The array is made before vt is set. If ListToSafeArray throws, the VARIANT is still
        // VT_EMPTY and clearing it frees nothing. The other array cases keep the same order.
        out->parray = ListToSafeArray(value, platform::VT_VARIANT);
        out->vt = kVariantArray;
      } else {
        out->vt = platform::VT_ERROR;
        // This is how automation marks an optional argument that was left out. ValueToVariant
        // gives VT_EMPTY for undef instead.
        out->scode = static_cast<platform::SCODE>(platform::DISP_E_PARAMNOTFOUND);
      }
      break;
    case ZEN_BOOL:
      if (wanted != platform::VT_BOOL && wanted != platform::VT_VARIANT) break;
      out->vt = platform::VT_BOOL;
      out->boolVal = value->AsBool() ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
      break;
    case ZEN_NUMBER:
      return NumberToVariant(value->AsNumber(), out, wanted);
    case ZEN_STRING:
      if (wanted == platform::VT_BSTR || wanted == platform::VT_VARIANT) {
        out->vt = platform::VT_BSTR;
        out->bstrVal = platform::BstrFromAnsi(value->AsString().view());
      } else if (wanted == (platform::VT_ARRAY | platform::VT_UI1)) {
        out->parray = ByteArray(value->AsString());
        out->vt = wanted;
      }
      break;
    case ZEN_DATETIME:
      if (wanted != platform::VT_DATE && wanted != platform::VT_VARIANT) break;
      out->vt = platform::VT_DATE;
      out->date = OleDate(*value->GetDateTime());
      break;
    case ZEN_LIST:
      // Only a plain array of these integer types passes; with VT_BYREF set as well, the masked
      // flags are no longer equal to VT_ARRAY.
      if ((wanted & ~platform::VT_TYPEMASK) == platform::VT_ARRAY &&
          (base == platform::VT_I2 || base == platform::VT_I4 || base == platform::VT_UI2 ||
           base == platform::VT_UI4 || base == platform::VT_INT)) {
        out->parray = ListToSafeArray(value, base);
        out->vt = wanted;
      } else if (wanted == platform::VT_VARIANT) {
        out->parray = ListToSafeArray(value, platform::VT_VARIANT);
        out->vt = kVariantArray;
      } else if (wanted == kVariantArrayReference) {
        // The new array passes straight into the hands of SetArrayReference, which also destroys
        // it on failure.
        SetArrayReference(out, ListToSafeArray(value, platform::VT_VARIANT));
      }
      break;
    case ZEN_BINARY:
      if (wanted == platform::VT_VARIANT || wanted == (platform::VT_ARRAY | platform::VT_UI1)) {
        out->parray = ByteArray(value->AsString());
        out->vt = platform::VT_ARRAY | platform::VT_UI1;
      }
      break;
    case ZEN_OBJECT: {
      auto* object = dynamic_cast<GComObjInstance*>(value->GetObject());
      if (!object || (wanted != platform::VT_DISPATCH && wanted != platform::VT_VARIANT)) break;
      out->vt = platform::VT_DISPATCH;
      out->pdispVal = object->GetDispatch();
      if (out->pdispVal) out->pdispVal->AddRef();
      break;
    }
    default:
      break;
  }
  return out->vt == platform::VT_EMPTY ? kVariantRefused : kVariantConverted;
}

// Makes a one-dimensional array of a flat list and a two-dimensional one of a list of equally long
// lists. Shape, depth and item types are all checked before the array is created, so that these
// errors leave nothing to free. A null value or one without a list gives an array with no
// elements. The caller owns the result.
platform::SAFEARRAY* ListToSafeArray(const ZenItemData* list, VARTYPE element) {
  const int wanted = WantedItemType(element);
  if (wanted == -2) {
    refptr<GErrMsg> message = new GErrMsg('W', 15);
    message->SetParam("type", GStr::Printf("%d/0x%X", element, element));
    message->SetParam("typename", VarTypeName(element));
    throw new GFuncExc(message.get());
  }
  const ZenList* items = list ? list->GetList() : nullptr;
  const int n = items ? items->Count() : 0;
  // The shape first: all lists of one length, or no list at all.
  int lists = 0;
  int m = -1;
  for (int i = 0; i < n; ++i) {
    const ZenList* inner = items->At(i)->GetList();
    if (!inner) continue;
    ++lists;
    // [[1,2],[3]] fails here, as the lengths 2 and 1 differ; [1,[2]] passes this test and fails
    // after the loop, with one list among two items.
    if (m >= 0 && inner->Count() != m) ThrowListError('S', 31);
    m = inner->Count();
  }
  if (lists != 0 && lists != n) ThrowListError('S', 31);
  // An empty list has no inner lists either, so it needs the test of n to count as
  // one-dimensional.
  const bool two = n > 0 && lists == n;
  for (int i = 0; two && i < n; ++i) {
    const ZenList* inner = items->At(i)->GetList();
    for (int j = 0; j < m; ++j) {
      // A third level of lists is refused, even when the element type is VT_VARIANT.
      if (inner->At(j)->GetList()) {
        refptr<GErrMsg> message = new GErrMsg('W', 16);
        message->SetParamInt("maxdim", kMaxListArrayDims);
        throw new GFuncExc(message.get());
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!two) {
      CheckItemType(*items->At(i), wanted);
      continue;
    }
    const ZenList* inner = items->At(i)->GetList();
    for (int j = 0; j < m; ++j) CheckItemType(*inner->At(j), wanted);
  }
  // Each pair is an element count and a lower bound of 0. For a flat list the second pair is not
  // used. [[],[]] gives a 2 by 0 array, and nothing is stored.
  const platform::SAFEARRAYBOUND bounds[2] = {{static_cast<uint32_t>(n), 0}, {static_cast<uint32_t>(two ? m : 0), 0}};
  platform::SAFEARRAY* array = platform::SafeArrayCreate(element, two ? 2 : 1, bounds);
  if (!array) ThrowArrayRefused("SafeArrayCreate");
  void* data = nullptr;
  platform::SafeArrayAccessData(array, &data);
  const uint32_t size = platform::SafeArrayGetElemsize(array);
  for (int i = 0; i < n; ++i) {
    if (!two) {
      StoreElement(static_cast<char*>(data) + static_cast<size_t>(i) * size, *items->At(i), element);
      continue;
    }
    const ZenList* inner = items->At(i)->GetList();
    for (int j = 0; j < m; ++j) {
      // A SAFEARRAY lets its leftmost index run fastest. With 2 lists of 3 items, item 0 of the
      // second list goes to cell 1 and its item 2 to cell 1 + 2 * 2 = 5.
      const size_t index = static_cast<size_t>(i) + static_cast<size_t>(j) * n;
      StoreElement(static_cast<char*>(data) + index * size, *inner->At(j), element);
    }
  }
  platform::SafeArrayUnaccessData(array);
  return array;
}

void ThrowComResultError(int number, const char* name_param, const GStr& name, platform::HRESULT result) {
  // The description is the system's text for the code, whereas ThrowComResultErrorWithInfo takes
  // the one DescribeComFailure finds.
  ThrowComResultWithDescription(number, name_param, name, result, Win32ErrorText(static_cast<unsigned>(result)));
}

void ThrowComResultErrorWithInfo(int number, const char* name_param, const GStr& name, platform::HRESULT result) {
  ThrowComResultWithDescription(number, name_param, name, result, DescribeComFailure(result).description);
}

GStr VarTypeName(VARTYPE type) {
  const unsigned row = type & platform::VT_TYPEMASK;
  GStr name = row < std::size(kVarTypeNames) ? kVarTypeNames[row] : "???";
  if (type & platform::VT_BYREF) name += "&";
  if (type & platform::VT_ARRAY) name += "[]";
  return name;
}

GStr ParamTypeName(const GComParam* param) {
  if (!param) return "<?>";
  const unsigned row = param->vartype & platform::VT_TYPEMASK;
  GStr name = row < std::size(kVarTypeNames) ? kVarTypeNames[row] : "???";
  // For a parameter with a component class, the interface name replaces the type text, or the
  // class name when the interface has none. The suffixes are added afterwards and so apply to
  // either.
  if (param->component_class) {
    name = param->component_class->GetInterfaceName();
    if (name.IsEmpty()) name = param->component_class->GetName();
  }
  if (param->vartype & platform::VT_BYREF) name += "&";
  if (param->vartype & platform::VT_ARRAY) name += "[]";
  // One star, however high the indirection is.
  if (param->indirection != 0) name += "*";
  return name;
}
