#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname, const char* what,
                                                              const char* package) {
  // Bound now, so a library whose own dependencies are missing fails here. Kept local: its
  // symbols are reached only through the table of the wrapper that loaded it.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* detail = ::dlerror();
    return std::unexpected(std::string(what) + " is not available: " + soname + " could not be loaded (install " +
                           package + ")" + (detail != nullptr ? std::string(": ") + detail : std::string()));
  }
  return SharedLibrary(handle, soname, what, package);
}

void* SharedLibrary::find(const char* name) const { return ::dlsym(handle_, name); }

std::string SharedLibrary::missing(const char* name) const {
  return what_ + " is not available: " + soname_ + " has no " + name + " (install a matching " + package_ + ")";
}

}  // namespace platform
