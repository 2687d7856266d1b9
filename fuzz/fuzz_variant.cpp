// Fuzzes the automation value conversion: the bytes describe a VARIANT
// (any type code, direct, by reference or as an array) or a SAFEARRAY of
// any element type, number of dimensions and bounds, which goes through
// VariantToValue and back through ValueToVariant. Each input must give a
// value or an engine error, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/comerror.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/com/combase.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "platform/com.h"
#include "platform/com_variant.h"

namespace {

using namespace platform;

// An object that offers IDispatch and nothing else.
class FuzzObject final : public DispatchWithoutTypeInfo {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(this, iid, {&IID_IDispatch}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

 private:
  ComRefCount count_;
};

// Reads the input byte by byte; zeros past its end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() { return Byte() | (Byte() << 8) | (Byte() << 16) | (static_cast<uint32_t>(Byte()) << 24); }
};

// Fills an element or a direct value of type vt from the input.
void FillCell(void* cell, VARTYPE vt, Reader& in) {
  switch (vt) {
    case VT_BSTR: {
      char text[8];
      const size_t length = in.Byte() % sizeof text;
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(in.Byte());
      *static_cast<BSTR*>(cell) = BstrFromAnsi(std::string_view(text, length));
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      *static_cast<IUnknown**>(cell) = in.Byte() & 1 ? new FuzzObject : nullptr;
      break;
    case VT_VARIANT: {
      auto* element = static_cast<VARIANT*>(cell);
      const VARTYPE types[] = {VT_EMPTY, VT_I4, VT_R8, VT_BSTR, VT_BOOL, VT_DATE, VT_CY, VT_ERROR, VT_DISPATCH};
      element->vt = types[in.Byte() % std::size(types)];
      if (element->vt == VT_BSTR || element->vt == VT_DISPATCH) {
        FillCell(&element->llVal, element->vt, in);
      } else {
        element->ullVal = static_cast<uint64_t>(in.Word()) << 32 | in.Word();
      }
      break;
    }
    default: {
      const uint32_t size = SafeArrayElementSize(vt);
      for (uint32_t i = 0; i < size && i < 16; ++i) static_cast<uint8_t*>(cell)[i] = in.Byte();
      break;
    }
  }
}

// An array of an element type the input picks, with up to 8 dimensions of
// up to 4 elements each, or none when it cannot be made.
SAFEARRAY* FuzzArray(VARTYPE element, Reader& in) {
  const uint32_t dims = 1 + in.Byte() % 8;
  SAFEARRAYBOUND bounds[8];
  for (uint32_t i = 0; i < dims; ++i) bounds[i] = {static_cast<uint32_t>(in.Byte() % 5), static_cast<int8_t>(in.Byte())};
  SAFEARRAY* array = SafeArrayCreate(element, dims, bounds);
  if (!array) return nullptr;
  uint64_t total = 0;
  SafeArrayElementTotal(SafeArrayBounds(array), dims, &total);
  for (uint64_t i = 0; i < total; ++i) FillCell(static_cast<char*>(array->pvData) + i * array->cbElements, element, in);
  return array;
}

// A number element type an array is claimed to have. An array whose
// elements are texts or pointers of the claimed size would be read as such
// (the conversion trusts the object, as COM does), so claims stay numbers.
VARTYPE ClaimedType(Reader& in) {
  const VARTYPE numbers[] = {VT_I2, VT_I4, VT_UI2, VT_UI4, VT_INT, VT_UI1};
  return numbers[in.Byte() % std::size(numbers)];
}

// Converts one VARIANT to a value and the value back; errors are expected.
void RoundTrip(const VARIANT& value, bool msxml) {
  try {
    refptr<ZenItemData> converted = VariantToValue(value, msxml);
    if (!converted) return;
    VARIANT back;
    VariantInit(&back);
    ValueToVariant(converted.get(), &back);
    VariantClearDeep(&back);
    VariantInit(&back);
    ValueToVariantAs(converted.get(), &back, VT_VARIANT);
    VariantClearDeep(&back);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  Reader in{data, size};
  VARIANT value;
  VariantInit(&value);
  const uint8_t mode = in.Byte();
  const VARTYPE base = in.Byte() % 40;
  if (mode % 3 == 0) {
    // A direct value of any type code, known or not.
    value.vt = base;
    if (SafeArrayElementSize(base) != 0 && base != VT_VARIANT) FillCell(&value.llVal, base, in);
    RoundTrip(value, mode & 0x10);
    if (SafeArrayElementSize(base) != 0 && base != VT_VARIANT) VariantClear(&value);
    return 0;
  }
  const VARTYPE array_type = SafeArrayElementSize(base) ? base : VT_I4;
  SAFEARRAY* array = FuzzArray(array_type, in);
  if (!array) return 0;
  if (mode % 3 == 1) {
    // An array as the VARIANT's value, of its own type or of a claimed
    // number type whose element size may differ from the array's.
    value.vt = VT_ARRAY | (in.Byte() & 1 ? array_type : ClaimedType(in));
    value.parray = array;
    RoundTrip(value, false);
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = value.vt | VT_BYREF;
    reference.pparray = &array;
    RoundTrip(reference, false);
  } else {
    try {
      refptr<ZenItemData> list = SafeArrayToValue(array, in.Byte() & 1 ? array_type : ClaimedType(in));
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
    }
  }
  SafeArrayDestroy(array);
  return 0;
}
