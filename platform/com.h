// The least of the component object model the engine needs: IUnknown-style
// reference counts with a stable identity, the IDispatch marker interface,
// the calling thread's error object, and a byte stream that collects what
// is written into it. Objects are in process only.
#pragma once

#include <atomic>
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

// Objects that scripts may drive by member names. Calls by name come with
// the automation bridge; here it marks an object as automation-capable.
class IDispatch : public IUnknown {
 protected:
  ~IDispatch() = default;
};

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
