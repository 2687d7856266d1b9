// BSTR, SAFEARRAY and VARIANT storage.
#include "platform/com_variant.h"

#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

namespace platform {
namespace {

// The length prefix before a BSTR's first unit.
uint32_t* Prefix(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

BSTR SysAllocStringLen(const char16_t* text, uint32_t length) {
  const size_t bytes = sizeof(uint32_t) + (static_cast<size_t>(length) + 1) * sizeof(char16_t);
  auto* block = static_cast<uint32_t*>(std::malloc(bytes));
  if (!block) return nullptr;
  block[0] = length * sizeof(char16_t);
  auto* units = reinterpret_cast<char16_t*>(block + 1);
  if (text && length) std::memcpy(units, text, length * sizeof(char16_t));
  else if (length) std::memset(units, 0, length * sizeof(char16_t));
  units[length] = u'\0';
  return units;
}

BSTR SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(Prefix(text));
}

uint32_t SysStringLen(BSTR text) { return text ? *Prefix(text) / sizeof(char16_t) : 0; }

BSTR BstrFromUtf8(std::string_view text) {
  if (text.empty()) return SysAllocStringLen(nullptr, 0);
  const size_t units = codepage::MultiByteToWideChar(codepage::kUtf8, text.data(), text.size(), nullptr, 0);
  BSTR result = SysAllocStringLen(nullptr, static_cast<uint32_t>(units));
  if (result) codepage::MultiByteToWideChar(codepage::kUtf8, text.data(), text.size(), result, units);
  return result;
}

std::string Utf8FromBstr(const char16_t* text, size_t length) {
  if (!text || length == 0) return {};
  std::string result(codepage::WideCharToMultiByte(codepage::kUtf8, text, length, nullptr, 0), '\0');
  codepage::WideCharToMultiByte(codepage::kUtf8, text, length, result.data(), result.size());
  return result;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lower_bound, uint32_t count) {
  if (vt != VT_UI1) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!array) return nullptr;
  array->cDims = 1;
  array->cbElements = 1;
  array->rgsabound[0] = {count, lower_bound};
  array->pvData = std::malloc(count ? count : 1);
  if (!array->pvData) {
    std::free(array);
    return nullptr;
  }
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return kOk;
  if (array->cLocks) return Hr(E_FAIL);
  std::free(array->pvData);
  std::free(array);
  return kOk;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return Hr(E_INVALIDARG);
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
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return Hr(E_INVALIDARG);
  if (value->vt & VT_BYREF) {
    VariantInit(value);
    return kOk;
  }
  switch (value->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BOOL:
    case VT_UI1:
      break;
    case VT_BSTR:
      SysFreeString(value->bstrVal);
      break;
    case VT_DISPATCH:
      if (value->pdispVal) value->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (value->punkVal) value->punkVal->Release();
      break;
    case VT_ARRAY | VT_UI1: {
      const HRESULT result = SafeArrayDestroy(value->parray);
      if (Failed(result)) return result;
      break;
    }
    default:
      return Hr(E_INVALIDARG);
  }
  VariantInit(value);
  return kOk;
}

}  // namespace platform
