#pragma once
// xcb replies and errors are malloc'ed: owned here and freed with free().
#include <cstdlib>
#include <memory>

namespace platform::desktop {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace platform::desktop
