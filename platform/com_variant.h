// Automation values: BSTR (a length-prefixed UTF-16 text), VARIANT (a typed
// value with the Windows VT_ codes) and SAFEARRAY (here one-dimensional byte
// arrays). Clearing a VARIANT releases what it owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace platform {

// Texts: a pointer to the UTF-16 units, with the length in bytes stored in
// the 4 bytes before them and a terminating NUL after them. Null is an
// empty text.
using BSTR = char16_t*;

BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
BSTR SysAllocString(const char16_t* text);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
// A new BSTR of a UTF-8 text, and the UTF-8 form of a BSTR.
BSTR BstrFromUtf8(std::string_view text);
std::string Utf8FromBstr(const char16_t* text, size_t length);
inline std::string Utf8FromBstr(BSTR text) { return Utf8FromBstr(text, SysStringLen(text)); }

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

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;

// One dimension's bounds.
struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

// An array descriptor: one dimension of byte elements here.
struct SAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// A one-dimensional array of count elements of type vt with the lower bound
// given; null for any element type but VT_UI1 or when memory runs out.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lower_bound, uint32_t count);
// Frees an array and its data; E_FAIL while it is locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// Locks the array and gives its data.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// A typed value. The member read is the one vt names.
struct VARIANT {
  VARTYPE vt;
  union {
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    VARIANT* pvarVal;
    uint8_t bVal;
  };
};

void VariantInit(VARIANT* value);
// Frees what the value owns (text, array, reference) and makes it VT_EMPTY;
// a by-reference value owns nothing. E_INVALIDARG for a type it does not
// know, which is left as it is.
HRESULT VariantClear(VARIANT* value);

}  // namespace platform
