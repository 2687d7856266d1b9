// Intrusive reference counting: RefBase_TS, the base of counted engine
// objects, and refptr<T>, the pointer through which each owner holds one
// reference. Failed checks name this header by its fixed source name.
#pragma once

#include <exception>

#include "common/base/gassert.h"

// The source name and lines that failed checks of this header report.
inline constexpr const char kRefptrSource[] = "refptr";
inline constexpr int kRefptrLineRefcount = 12;
inline constexpr int kRefptrLineArrow = 43;
inline constexpr int kRefptrLineDeref = 44;

// Base of shared engine objects: a virtual destructor and an atomic count.
// A new object starts unowned (count 0); the release that takes the count
// from 1 to 0 deletes it.
class RefBase_TS {
 public:
  RefBase_TS() noexcept = default;
  RefBase_TS(const RefBase_TS&) noexcept {}  // a copy is a new, unowned object
  RefBase_TS& operator=(const RefBase_TS&) noexcept { return *this; }

  // Destroying an object that is still referenced is a failed check; while
  // another exception unwinds the failure is only logged.
  virtual ~RefBase_TS() noexcept(false) {
    if (__atomic_load_n(&_refcount, __ATOMIC_ACQUIRE) == 0) return;
    if (std::uncaught_exceptions() > 0) {
      ReportAssertFailure("_refcount==0", kRefptrSource, kRefptrLineRefcount);
      return;
    }
    ThrowAssertFailure("_refcount==0", kRefptrSource, kRefptrLineRefcount);
  }

  void AddRef() const noexcept { __atomic_add_fetch(&_refcount, 1, __ATOMIC_RELAXED); }

  // Drops one reference; the last one deletes the object. A holder that
  // sees the count at 1 holds the only reference, which nobody else can copy,
  // so it deletes without the locked decrement.
  void Release() const {
    if (__atomic_load_n(&_refcount, __ATOMIC_ACQUIRE) == 1) {
      __atomic_store_n(&_refcount, 0, __ATOMIC_RELAXED);
      delete this;
      return;
    }
    if (__atomic_fetch_sub(&_refcount, 1, __ATOMIC_ACQ_REL) == 1) delete this;
  }

  // Read with acquire order: a holder that finds itself the only one (and
  // then changes the object in place) comes after everything the holders
  // that let go did with it.
  int RefCount() const noexcept { return __atomic_load_n(&_refcount, __ATOMIC_ACQUIRE); }

 private:
  mutable int _refcount = 0;
};

// Holds one reference on a RefBase_TS-derived object, or nothing.
template <class T>
class refptr {
 public:
  refptr() noexcept = default;
  refptr(T* p) noexcept : _ptr(p) {  // NOLINT: taking a raw pointer is the common case
    if (_ptr) _ptr->AddRef();
  }
  refptr(const refptr& other) noexcept : refptr(other._ptr) {}
  refptr(refptr&& other) noexcept : _ptr(other._ptr) { other._ptr = nullptr; }
  template <class U>
  refptr(const refptr<U>& other) noexcept : refptr(other.get()) {}  // NOLINT: upcast
  ~refptr() { reset(); }

  refptr& operator=(const refptr& other) { return *this = other._ptr; }
  refptr& operator=(refptr&& other) {
    if (this != &other) {
      T* old = _ptr;
      _ptr = other._ptr;
      other._ptr = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  refptr& operator=(T* p) {
    if (p != _ptr) {
      if (p) p->AddRef();
      T* old = _ptr;
      _ptr = p;
      if (old) old->Release();
    }
    return *this;
  }

  void reset() {
    T* old = _ptr;
    _ptr = nullptr;
    if (old) old->Release();
  }

  T* operator->() const {
    if (!_ptr) ThrowAssertFailure("(T*)_ptr!=NULL", kRefptrSource, kRefptrLineArrow);
    return _ptr;
  }
  T& operator*() const {
    if (!_ptr) ThrowAssertFailure("(T*)_ptr!=NULL", kRefptrSource, kRefptrLineDeref);
    return *_ptr;
  }

  // Raw access and the null test never fail.
  T* get() const noexcept { return _ptr; }
  explicit operator bool() const noexcept { return _ptr != nullptr; }
  friend bool operator==(const refptr& a, const refptr& b) noexcept { return a._ptr == b._ptr; }

 private:
  T* _ptr = nullptr;
};
