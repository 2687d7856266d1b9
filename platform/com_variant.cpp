// BSTR, SAFEARRAY and VARIANT storage, and BSTR texts of the ANSI code page.
#include "platform/com_variant.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

namespace platform {
namespace {

// The length prefix before a BSTR's first unit.
uint32_t* Prefix(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

// Whether a base type is one a VARIANT may hold directly.
bool IsDirectType(VARTYPE vt) {
  // The codes have a gap: 0 to 14 and 16 to 23 pass, while 15 and everything from VT_VOID (24) up
  // fail. The flags VT_ARRAY and VT_BYREF also push a code out of range, so VariantClear handles
  // those two first.
  return vt <= VT_DECIMAL || (vt >= VT_I1 && vt <= VT_UINT);
}

// The ownership flag of an element type.
uint16_t ElementFeatures(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR;
    case VT_UNKNOWN:
      return FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_DISPATCH;
    case VT_VARIANT:
      return FADF_VARIANT;
    default:
      return 0;
  }
}

}  // namespace

BSTR SysAllocStringLen(const char16_t* text, uint32_t length) {
  // Room for the prefix, the units and the terminator: a text of 2 units takes 4 + 3 * 2 = 10
  // bytes.
  const size_t bytes = sizeof(uint32_t) + (static_cast<size_t>(length) + 1) * sizeof(char16_t);
  auto* block = static_cast<uint32_t*>(std::malloc(bytes));
  if (!block) return nullptr;
  // The prefix counts bytes without the terminator, so 2 units store 4.
  block[0] = length * sizeof(char16_t);
  auto* units = reinterpret_cast<char16_t*>(block + 1);
  // A null text with a length gives zeroed units; the converters below use this to get a buffer
  // they then fill. Embedded NULs are copied like other units.
  if (text && length) std::memcpy(units, text, length * sizeof(char16_t));
  else if (length) std::memset(units, 0, length * sizeof(char16_t));
  units[length] = u'\0';
  return units;
}

BSTR SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  // The length ends at the first NUL, so a text with embedded NULs has to go through
  // SysAllocStringLen.
  return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
  // The block begins at the prefix, not at the pointer callers hold, so that address goes to free.
  // A BSTR must therefore never be passed to free directly.
  if (text) std::free(Prefix(text));
}

uint32_t SysStringLen(BSTR text) { return text ? *Prefix(text) / sizeof(char16_t) : 0; }

namespace {

// ASCII, the most common text, reads the same in UTF-8, as UTF-16 units
// and in every ANSI code page that keeps ASCII: it converts by copying, in
// one pass.
bool IsAsciiText(std::string_view text) {
  // The cast matters where char is signed: byte 0xE9 would be negative there and pass as less than
  // 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool IsAsciiText(const char16_t* text, size_t length) {
  return std::all_of(text, text + length, [](char16_t unit) { return unit < 0x80; });
}
BSTR BstrOfAscii(std::string_view text) {
  BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(text.size()));
  if (result) std::copy(text.begin(), text.end(), result);
  return result;
}

}  // namespace

BSTR BstrFromUtf8(std::string_view text) {
  // An empty text still gets a block of its own, so a null result means that memory ran out.
  if (text.empty()) return SysAllocStringLen(nullptr, 0);
  if (IsAsciiText(text)) return BstrOfAscii(text);
  // The first call, without a buffer, counts the units and the second writes them. The two bytes
  // of a UTF-8 "é" become one unit.
  const size_t units = codepage::MultiByteToWideChar(codepage::kUtf8, text.data(), text.size(), nullptr, 0);
  BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(units));
  if (result) codepage::MultiByteToWideChar(codepage::kUtf8, text.data(), text.size(), result, units);
  return result;
}

std::string Utf8FromBstr(const char16_t* text, size_t length) {
  if (!text || length == 0) return {};
  // Narrowing unit by unit loses nothing here, since the check has shown each one to be below
  // 0x80.
  if (IsAsciiText(text, length)) return std::string(text, text + length);
  std::string result(codepage::WideCharToMultiByte(codepage::kUtf8, text, length, nullptr, 0), '\0');
  codepage::WideCharToMultiByte(codepage::kUtf8, text, length, result.data(), result.size());
  return result;
}

BSTR BstrFromAnsi(std::string_view text) {
  if (text.empty()) return SysAllocStringLen(nullptr, 0);
  // The shortcut also needs a code page that keeps ASCII; under another one the same bytes could
  // stand for other characters, so they take the table path.
  if (IsAsciiText(text) && codepage::KeepsAscii(codepage::kAnsi)) return BstrOfAscii(text);
  const size_t units = codepage::MultiByteToWideChar(codepage::kAnsi, text.data(), text.size(), nullptr, 0);
  BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(units));
  if (result) codepage::MultiByteToWideChar(codepage::kAnsi, text.data(), text.size(), result, units);
  return result;
}

std::string AnsiFromBstr(BSTR text) {
  const size_t length = SysStringLen(text);
  if (length == 0) return {};
  if (IsAsciiText(text, length) && codepage::KeepsAscii(codepage::kAnsi)) return std::string(text, text + length);
  std::string result(codepage::WideCharToMultiByte(codepage::kAnsi, text, length, nullptr, 0), '\0');
  codepage::WideCharToMultiByte(codepage::kAnsi, text, length, result.data(), result.size());
  return result;
}

bool SafeArrayElementTotal(const SAFEARRAYBOUND* bounds, uint32_t count, uint64_t* total) {
  uint64_t product = 1;
  for (uint32_t i = 0; i < count; ++i) {
    // Checking after each step keeps the product from wrapping: it is at most 2^24 before a
    // multiplication by a 32-bit count, so it stays below 2^56. Counts of 4096 and 4096 just pass,
    // 4096 and 4097 fail, and a zero count makes the total 0.
    product *= bounds[i].cElements;
    if (product > kMaxSafeArrayElements) return false;
  }
  *total = product;
  return true;
}

uint32_t SafeArrayElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(IUnknown*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds) {
  const uint32_t size = SafeArrayElementSize(vt);
  uint64_t total = 0;
  // cDims has 16 bits, hence the limit on dims. Size 0 is how SafeArrayElementSize reports a type
  // that arrays cannot hold.
  if (size == 0 || dims == 0 || dims > 0xFFFF || !bounds || !SafeArrayElementTotal(bounds, dims, &total)) {
    return nullptr;
  }
  auto* array = static_cast<SAFEARRAY*>(
      std::calloc(1, offsetof(SAFEARRAY, rgsabound) + static_cast<size_t>(dims) * sizeof(SAFEARRAYBOUND)));
  if (!array) return nullptr;
  array->cDims = static_cast<uint16_t>(dims);
  array->fFeatures = ElementFeatures(vt);
  array->cbElements = size;
  SAFEARRAYBOUND* stored = SafeArrayBounds(array);
  // Callers list the leftmost dimension first and the descriptor keeps it last: with three
  // dimensions, bounds[0] goes to stored[2] and bounds[2] to stored[0].
  for (uint32_t i = 0; i < dims; ++i) stored[dims - 1 - i] = bounds[i];
  // An array without elements still gets room for one, so a null pvData means failure and not an
  // empty array.
  array->pvData = std::calloc(total ? total : 1, size);
  if (!array->pvData) {
    std::free(array);
    return nullptr;
  }
  return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lower_bound, uint32_t count) {
  const SAFEARRAYBOUND bound = {count, lower_bound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return kOk;
  // The lock check comes before anything is released, so a refused array is still whole.
  if (array->cLocks) return Hr(DISP_E_ARRAYISLOCKED);
  uint64_t total = 0;
  if (array->pvData && SafeArrayElementTotal(SafeArrayBounds(array), array->cDims, &total)) {
    for (uint64_t i = 0; i < total; ++i) {
      void* element = static_cast<char*>(array->pvData) + i * array->cbElements;
      // The feature flag set at creation tells how to release an element. Without one of these
      // flags the elements own nothing and the loop changes nothing.
      if (array->fFeatures & FADF_BSTR) {
        SysFreeString(*static_cast<BSTR*>(element));
      } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        if (IUnknown* object = *static_cast<IUnknown**>(element)) object->Release();
      } else if (array->fFeatures & FADF_VARIANT) {
        VariantClear(static_cast<VARIANT*>(element));
      }
    }
  }
  std::free(array->pvData);
  std::free(array);
  return kOk;
}

uint32_t SafeArrayGetDim(const SAFEARRAY* array) { return array ? array->cDims : 0; }

uint32_t SafeArrayGetElemsize(const SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) {
  if (!array || !bound) return Hr(E_INVALIDARG);
  // Dimension 1 is the leftmost and is stored last, so dim maps to index cDims - dim: of three
  // dimensions, 1 reads index 2 and 3 reads index 0.
  if (dim == 0 || dim > array->cDims) return Hr(DISP_E_BADINDEX);
  *bound = SafeArrayBounds(array)[array->cDims - dim].lLbound;
  return kOk;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) {
  if (!array || !bound) return Hr(E_INVALIDARG);
  if (dim == 0 || dim > array->cDims) return Hr(DISP_E_BADINDEX);
  // The sum below is made in 64 bits, because the count is unsigned and the lower bound may be
  // negative: -5 with 3 elements gives -3. An empty dimension gives its lower bound minus 1.
  const SAFEARRAYBOUND& stored = SafeArrayBounds(array)[array->cDims - dim];
  *bound = static_cast<int32_t>(static_cast<int64_t>(stored.lLbound) + stored.cElements - 1);
  return kOk;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return Hr(E_INVALIDARG);
  // Locks are counted, so SafeArrayDestroy refuses until SafeArrayUnaccessData has been called
  // once for each access.
  ++array->cLocks;
  *data = array->pvData;
  return kOk;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array || array->cLocks == 0) return Hr(E_FAIL);
  --array->cLocks;
  return kOk;
}

void VariantInit(VARIANT* value) {
  // The old content is overwritten without being released, so this suits new storage or a value
  // that owns nothing; VariantClear is for the rest.
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return Hr(E_INVALIDARG);
  // This test comes before the one for VT_ARRAY: with both flags set the value points at another
  // owner's array, which must not be destroyed here.
  if (value->vt & VT_BYREF) {
    VariantInit(value);
    return kOk;
  }
  if (value->vt & VT_ARRAY) {
    const HRESULT result = SafeArrayDestroy(value->parray);
    // A locked array stays in the value, so the caller can unlock it and clear again.
    if (Failed(result)) return result;
  } else if (!IsDirectType(value->vt)) {
    return Hr(E_INVALIDARG);
  } else if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if ((value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) && value->punkVal) {
    value->punkVal->Release();
  }
  // The reset drops the freed pointer, so clearing the value twice does not release it twice.
  VariantInit(value);
  return kOk;
}

}  // namespace platform
