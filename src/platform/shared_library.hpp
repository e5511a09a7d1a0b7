#pragma once
// Libraries of rarely used features (text recognition, video, JPEG) are loaded on their first use
// rather than linked: the program's start does not pay for loading and relocating them. A wrapper
// keeps a table of typed function pointers and binds every entry at once, so a missing library or
// symbol is one clear error at the first use, never a crash later.
//
// Threads: open() and bind() may run on any thread; a loaded library stays loaded for the
// process's life.
#include <expected>
#include <string>

namespace platform {

class SharedLibrary {
 public:
  // Loads `soname` (e.g. "libturbojpeg.so.0"). Error: what is missing, naming `what` (the feature)
  // and `package` (the Debian package that installs it), with the loader's own text.
  static std::expected<SharedLibrary, std::string> open(const char* soname, const char* what, const char* package);

  // Points `fn` at the library's `name`. Error: the missing symbol, as the text open() gives.
  template <typename F>
  std::expected<void, std::string> bind(F*& fn, const char* name) const {
    void* symbol = find(name);
    if (symbol == nullptr) return std::unexpected(missing(name));
    fn = reinterpret_cast<F*>(symbol);
    return {};
  }

  // The library's (or one of its dependencies') `name`, or null when there is none.
  void* find(const char* name) const;

  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname, std::string what, std::string package)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)), package_(std::move(package)) {}
  std::string missing(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_, what_, package_;
};

}  // namespace platform
