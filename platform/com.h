// The least of the component object model the engine needs: IUnknown-style
// reference counts with a stable identity, IDispatch (calls by member id
// with arguments last-first, named DISPID_PROPERTYPUT, exception records
// with deferred fill-in), task memory, the calling thread's error object,
// and a byte stream that collects what is written into it. Objects are in
// process only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/guid.h"
#include "platform/winerror.h"

namespace platform {

// A result code of the named numbers of winerror.h.
constexpr HRESULT Hr(unsigned code) { return static_cast<HRESULT>(code); }
constexpr bool Failed(HRESULT result) { return result < 0; }

// The interface identifiers of the base interfaces.
extern const Guid IID_IUnknown;
extern const Guid IID_IDispatch;
extern const Guid IID_IErrorInfo;
extern const Guid IID_ISequentialStream;

// The root of every interface: counting and asking for other interfaces.
// Asking any interface of an object for IID_IUnknown gives the same pointer.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Texts of the automation calls (see com_variant.h); null is the empty text.
using BSTR = char16_t*;
// A member id of IDispatch, and a locale id.
using DISPID = int32_t;
using LCID = uint32_t;

struct VARIANT;

inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
// The name of the one named argument of a property put: the new value.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

// The kinds of an Invoke call; a call may carry several.
inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;

// The identifier Invoke and GetIDsOfNames are called with.
extern const Guid IID_NULL;

// The arguments of an Invoke call: rgvarg holds them last-first (slot 0 is
// the rightmost argument); the first cNamedArgs slots are the named ones
// whose ids rgdispidNamedArgs lists.
struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
};

// What an object tells about an exception it raised in Invoke
// (DISP_E_EXCEPTION): a code of its own (wCode) or a result (scode), texts
// the caller frees, and optionally a function that fills the rest in when
// the caller asks.
struct EXCEPINFO {
  uint16_t wCode;
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO* info);
  HRESULT scode;
};

// The VT_ code of a value (see com_variant.h for the codes).
using VARTYPE = uint16_t;
// A member id in type information, and a reference to another type
// description of the same library.
using MEMBERID = int32_t;
using HREFTYPE = uint32_t;
inline constexpr MEMBERID MEMBERID_NIL = -1;

// What a type description describes.
enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};

struct ARRAYDESC;

// A type: vt is a VT_ code; VT_PTR and VT_SAFEARRAY point at the type they
// refer to (lptdesc), VT_USERDEFINED names another type description of the
// library (hreftype).
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    ARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};

// The interface-definition flags of a type or parameter (unused here).
struct IDLDESC {
  uintptr_t dwReserved;
  uint16_t wIDLFlags;
};

// The attributes of a type description: its GUID (an interface's IID, a
// class's CLSID), its kind, how many functions, variables and implemented
// or inherited types it has, its TYPEFLAG_ flags, and for an alias the
// type it stands for.
struct TYPEATTR {
  Guid guid;
  LCID lcid;
  uint32_t dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  char16_t* lpstrSchema;
  uint32_t cbSizeInstance;
  TYPEKIND typekind;
  uint16_t cFuncs;
  uint16_t cVars;
  uint16_t cImplTypes;
  uint16_t cbSizeVft;
  uint16_t cbAlignment;
  uint16_t wTypeFlags;
  uint16_t wMajorVerNum;
  uint16_t wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};

// Described in platform/typeinfo.h.
struct FUNCDESC;
struct VARDESC;
class ITypeLib;

// A type description: its attributes, its functions and variables by
// index, the names of a member and its parameters, the types it inherits
// or implements, and a generic Invoke that calls the members of an object
// of this interface (see platform/typeinfo.h for how an object's members
// are bound). Descriptions handed out are released through the matching
// Release call.
class ITypeInfo : public IUnknown {
 public:
  virtual HRESULT GetTypeAttr(TYPEATTR** attributes) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attributes) = 0;
  virtual HRESULT GetFuncDesc(uint32_t index, FUNCDESC** description) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* description) = 0;
  virtual HRESULT GetVarDesc(uint32_t index, VARDESC** description) = 0;
  virtual void ReleaseVarDesc(VARDESC* description) = 0;
  // The member's name, then its parameters' names, at most max_names.
  virtual HRESULT GetNames(MEMBERID member, BSTR* names, uint32_t max_names, uint32_t* count) = 0;
  // For MEMBERID_NIL the type's own name and text, else the member's;
  // each out-parameter may be null.
  virtual HRESULT GetDocumentation(MEMBERID member, BSTR* name, BSTR* doc, uint32_t* help_context,
                                   BSTR* help_file) = 0;
  virtual HRESULT GetRefTypeOfImplType(uint32_t index, HREFTYPE* reference) = 0;
  virtual HRESULT GetImplTypeFlags(uint32_t index, int32_t* flags) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** library, uint32_t* index) = 0;
  virtual HRESULT GetIDsOfNames(char16_t** names, uint32_t count, MEMBERID* ids) = 0;
  virtual HRESULT Invoke(void* instance, MEMBERID member, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep_info, uint32_t* arg_error) = 0;

 protected:
  ~ITypeInfo() = default;
};

// Objects that scripts may drive by member names: names become member ids
// (GetIDsOfNames), and Invoke reads or writes a property or calls a method
// by id. Results are written to result; out-parameters through by-reference
// arguments; an exception of the object fills excep_info and returns
// DISP_E_EXCEPTION; a refused argument sets *arg_error to its slot.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(const Guid& iid, char16_t** names, uint32_t count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID member, const Guid& iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep_info, uint32_t* arg_error) = 0;

 protected:
  ~IDispatch() = default;
};

// The IDispatch answers of an object that describes none of its members
// yet: no type information, no names, nothing to invoke.
class DispatchWithoutTypeInfo : public IDispatch {
 public:
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const Guid& iid, char16_t** names, uint32_t count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID member, const Guid& iid, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override;

 protected:
  ~DispatchWithoutTypeInfo() = default;
};

// Task memory: blocks handed between an object and its caller (freed by
// whoever the call's contract names). CoTaskMemAlloc gives null when memory
// runs out; CoTaskMemFree takes null.
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* block);

// The reference count of an object; the last Release deletes it.
class ComRefCount {
 public:
  uint32_t Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The count after the release; 0 means the caller deletes the object.
  uint32_t Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<uint32_t> count_{1};
};

// The QueryInterface answer of an object that offers IUnknown and the
// interfaces listed, all through the one pointer self: one reference and
// S_OK, or E_NOINTERFACE with *object null.
HRESULT AnswerInterface(IUnknown* self, const Guid& iid, std::initializer_list<const Guid*> offered, void** object);

// Release for an object counted by count: the last release deletes it.
template <class T>
uint32_t ReleaseCounted(T* self, ComRefCount& count) {
  const uint32_t left = count.Drop();
  if (left == 0) delete self;
  return left;
}

// An owning interface pointer: holds one reference and releases it.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* owned) : ptr_(owned) {}
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  void Reset() {
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }
  // The slot an out-parameter fills; releases what was held.
  T** Out() {
    Reset();
    return &ptr_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  // Gives up the reference to the caller.
  T* Detach() { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

// The error object a failing call leaves for its caller on this thread.
class IErrorInfo : public IUnknown {
 public:
  virtual HRESULT GetSource(std::u16string* source) = 0;
  virtual HRESULT GetDescription(std::u16string* description) = 0;

 protected:
  ~IErrorInfo() = default;
};

// Replaces the calling thread's error object (null clears it); the slot
// takes its own reference.
HRESULT SetErrorInfo(IErrorInfo* info);
// Hands the thread's error object to the caller and empties the slot:
// S_OK with *info set, or S_FALSE with *info null when there is none.
HRESULT GetErrorInfo(IErrorInfo** info);
// Stores a new error object with the source and description (UTF-8) as
// the thread's error object and returns result, for "return Fail(...)".
HRESULT ReportError(HRESULT result, const std::string& source, const std::string& description);

// A stream that takes bytes in order.
class ISequentialStream : public IUnknown {
 public:
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

// A stream that keeps every byte written into it in memory.
class ByteStream final : public ISequentialStream {
 public:
  // A new stream with one reference.
  static ByteStream* Create() { return new ByteStream; }

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override;
  HRESULT Write(const void* data, uint32_t size, uint32_t* written) override;

  const std::string& bytes() const { return bytes_; }

 private:
  ByteStream() = default;

  ComRefCount count_;
  std::string bytes_;
};

}  // namespace platform
