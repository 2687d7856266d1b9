// FreePtr: a unique_ptr that frees its object with a C library's own free
// function, for the libraries whose objects the platform layer owns.
#pragma once

#include <memory>

namespace platform {

// unique_ptr deleter calling the free function F.
template <class T, void (*F)(T*)>
struct CallFree {
  void operator()(T* object) const { F(object); }
};

template <class T, void (*F)(T*)>
using FreePtr = std::unique_ptr<T, CallFree<T, F>>;

}  // namespace platform
