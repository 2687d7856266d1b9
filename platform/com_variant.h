// Automation values: BSTR (a length-prefixed UTF-16 text), VARIANT (a typed
// value with the Windows VT_ codes, direct, by reference or as an array),
// DECIMAL, CY, DATE, and SAFEARRAY of any number of dimensions with the
// bounds stored last dimension first, as Windows keeps them. Clearing a
// VARIANT or destroying an array releases what it owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace platform {

// Texts: a pointer to the UTF-16 units, with the length in bytes stored in
// the 4 bytes before them and a terminating NUL after them. Null is an
// empty text.
BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
BSTR SysAllocString(const char16_t* text);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
// A new BSTR of a UTF-8 text, and the UTF-8 form of a BSTR.
BSTR BstrFromUtf8(std::string_view text);
std::string Utf8FromBstr(const char16_t* text, size_t length);
inline std::string Utf8FromBstr(BSTR text) { return Utf8FromBstr(text, SysStringLen(text)); }
// A new BSTR of a narrow text of the ANSI code page and the narrow
// form of a BSTR (units the code page lacks become "?"; null gives "").
BSTR BstrFromAnsi(std::string_view text);
std::string AnsiFromBstr(BSTR text);

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : text_(BstrFromUtf8(utf8)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }

  BSTR get() const { return text_; }
  BSTR* Out() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  std::string Utf8() const { return Utf8FromBstr(text_); }

 private:
  BSTR text_ = nullptr;
};

using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
// Days since 30 December 1899, the time of day as the fraction.
using DATE = double;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_DECIMAL = 14;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_VOID = 24;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_PTR = 26;
inline constexpr VARTYPE VT_SAFEARRAY = 27;
inline constexpr VARTYPE VT_CARRAY = 28;
inline constexpr VARTYPE VT_USERDEFINED = 29;
inline constexpr VARTYPE VT_LPSTR = 30;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// Currency: a 64-bit integer counting ten-thousandths.
struct CY {
  int64_t int64;
};

// A 96-bit unsigned mantissa (Hi32, Lo64) with a sign byte (0x80 negative)
// and a power-of-ten scale (0 to 28): value = mantissa / 10^scale.
struct DECIMAL {
  uint16_t wReserved;
  uint8_t scale;
  uint8_t sign;
  uint32_t Hi32;
  uint64_t Lo64;
};
inline constexpr uint8_t DECIMAL_NEG = 0x80;

// One dimension's bounds.
struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

// What the elements of an array own, for SafeArrayDestroy.
inline constexpr uint16_t FADF_BSTR = 0x0100;
inline constexpr uint16_t FADF_UNKNOWN = 0x0200;
inline constexpr uint16_t FADF_DISPATCH = 0x0400;
inline constexpr uint16_t FADF_VARIANT = 0x0800;

// An array descriptor, allocated with cDims bounds. rgsabound holds the
// bounds reversed: rgsabound[0] is the rightmost (last declared) dimension,
// rgsabound[cDims - 1] the leftmost. Elements lie with the leftmost index
// moving fastest.
struct SAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// The most elements an array may have (16 M); creations beyond fail.
inline constexpr uint64_t kMaxSafeArrayElements = uint64_t{1} << 24;

// The stored bounds of an array (stored order: last declared dimension first).
inline SAFEARRAYBOUND* SafeArrayBounds(SAFEARRAY* array) { return array->rgsabound; }
inline const SAFEARRAYBOUND* SafeArrayBounds(const SAFEARRAY* array) { return array->rgsabound; }

// The product of the element counts of count bounds: false when it
// overflows or passes kMaxSafeArrayElements.
bool SafeArrayElementTotal(const SAFEARRAYBOUND* bounds, uint32_t count, uint64_t* total);

// The size of one element of type vt (0 for a type no array holds).
uint32_t SafeArrayElementSize(VARTYPE vt);

// A new array of element type vt with dims dimensions; bounds lists them
// leftmost first. Null for an element type no array holds, no dimension,
// too many elements (see kMaxSafeArrayElements) or no memory. Elements
// start zeroed (null texts and pointers, VT_EMPTY variants).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds);
// A new one-dimensional array of count elements of type vt.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lower_bound, uint32_t count);
// Frees an array, the texts, references and variants its elements hold, and
// its data; DISP_E_ARRAYISLOCKED while it is locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
uint32_t SafeArrayGetDim(const SAFEARRAY* array);
uint32_t SafeArrayGetElemsize(const SAFEARRAY* array);
// The bounds of dimension dim, counted from 1 for the leftmost;
// DISP_E_BADINDEX for another number.
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound);
// Locks the array and gives its data.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// A typed value. The member read is the one vt names: the value itself, a
// pointer to it with VT_BYREF, an array with VT_ARRAY.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    DECIMAL decVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    int64_t* pllVal;
    uint64_t* pullVal;
    int32_t* plVal;
    uint32_t* pulVal;
    int32_t* pintVal;
    uint32_t* puintVal;
    int16_t* piVal;
    uint16_t* puiVal;
    int8_t* pcVal;
    uint8_t* pbVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    DECIMAL* pdecVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
  };
};

void VariantInit(VARIANT* value);
// Frees what the value owns (text, array, reference) and makes it VT_EMPTY;
// a by-reference value owns nothing. E_INVALIDARG for a type it does not
// know, which is left as it is.
HRESULT VariantClear(VARIANT* value);

}  // namespace platform
