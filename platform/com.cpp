// Base interface identifiers, task memory, the IDispatch answers of objects
// without type information, the per-thread error object and the memory
// byte stream.
#include "platform/com.h"

#include <cstdlib>

#include "platform/codepage.h"

namespace platform {

// Implements the shared plumbing of reference-counted interface objects. QueryInterface calls of
// the error object and the byte stream go through AnswerInterface, which adds the reference that
// the caller must later release. Error details travel beside the result code: ReportError or
// SetErrorInfo fills a thread-local slot, and GetErrorInfo empties it, so it must run on the same
// thread as the failing call.
const Guid IID_NULL = {};
const Guid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const Guid IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

namespace {

// UTF-8 to UTF-16; invalid sequences become replacement characters.
std::u16string Utf16(const std::string& text) {
  // Empty input would make the conversion return 0 and set the last error to 87, so it never gets
  // that far.
  if (text.empty()) return {};
  // With capacity 0 the first call only counts units, so the second has exactly enough room: the
  // two bytes C3 A9 give a one-unit string.
  std::u16string wide(codepage::MultiByteToWideChar(codepage::kUtf8, text.data(), text.size(), nullptr, 0), u'\0');
  codepage::MultiByteToWideChar(codepage::kUtf8, text.data(), text.size(), wide.data(), wide.size());
  return wide;
}

// The error object of ReportError: a source and a description.
class ErrorInfo final : public IErrorInfo {
 public:
  ErrorInfo(std::u16string source, std::u16string description)
      : source_(std::move(source)), description_(std::move(description)) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(this, iid, {&IID_IErrorInfo}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  // Passes the concrete type, because the interfaces' destructors are protected and not virtual.
  uint32_t Release() override { return ReleaseCounted(this, count_); }
  HRESULT GetSource(std::u16string* source) override {
    *source = source_;
    return kOk;
  }
  HRESULT GetDescription(std::u16string* description) override {
    *description = description_;
    return kOk;
  }

 private:
  ComRefCount count_;
  std::u16string source_;
  std::u16string description_;
};

thread_local ComPtr<IErrorInfo> t_error_info;

}  // namespace

HRESULT SetErrorInfo(IErrorInfo* info) {
  // The reference is taken before the old object is released, so setting the object already in the
  // slot cannot destroy it.
  if (info) info->AddRef();
  t_error_info = ComPtr<IErrorInfo>(info);
  return kOk;
}

HRESULT GetErrorInfo(IErrorInfo** info) {
  *info = t_error_info.Detach();
  return *info ? kOk : Hr(S_FALSE);
}

HRESULT ReportError(HRESULT result, const std::string& source, const std::string& description) {
  // A new ErrorInfo starts with a count of 1, which ComPtr takes over; an AddRef here would leak
  // it.
  t_error_info = ComPtr<IErrorInfo>(new ErrorInfo(Utf16(source), Utf16(description)));
  return result;
}

// malloc(0) may return null, which callers would read as out of memory.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(void* block) { std::free(block); }

HRESULT DispatchWithoutTypeInfo::GetTypeInfoCount(uint32_t* count) {
  if (!count) return Hr(E_INVALIDARG);
  *count = 0;
  return kOk;
}

HRESULT DispatchWithoutTypeInfo::GetTypeInfo(uint32_t, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return Hr(DISP_E_BADINDEX);
}

HRESULT DispatchWithoutTypeInfo::GetIDsOfNames(const Guid&, char16_t**, uint32_t count, LCID, DISPID* ids) {
  // Every requested id is set to -1, so a caller that ignores the result holds no stray id; a null
  // ids skips the loop.
  for (uint32_t i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return Hr(DISP_E_UNKNOWNNAME);
}

HRESULT DispatchWithoutTypeInfo::Invoke(DISPID, const Guid&, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                        uint32_t*) {
  return Hr(DISP_E_MEMBERNOTFOUND);
}

HRESULT AnswerInterface(IUnknown* self, const Guid& iid, std::initializer_list<const Guid*> offered, void** object) {
  if (!object) return Hr(E_POINTER);
  bool found = iid == IID_IUnknown;
  for (const Guid* one : offered) found = found || iid == *one;
  if (!found) {
    *object = nullptr;
    return Hr(E_NOINTERFACE);
  }
  // The same pointer serves all offered interfaces, so they must lie on self's single inheritance
  // chain.
  self->AddRef();
  *object = self;
  return kOk;
}

HRESULT ByteStream::QueryInterface(const Guid& iid, void** object) {
  return AnswerInterface(this, iid, {&IID_ISequentialStream}, object);
}

uint32_t ByteStream::Release() { return ReleaseCounted(this, count_); }

HRESULT ByteStream::Write(const void* data, uint32_t size, uint32_t* written) {
  // A null data pointer is accepted only with size 0.
  if (!data && size) return Hr(E_POINTER);
  bytes_.append(static_cast<const char*>(data), size);
  if (written) *written = size;
  return kOk;
}

}  // namespace platform
