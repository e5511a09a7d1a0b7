#pragma once
// Libraries that the program calls directly but a start does not need (the secure connections'
// libssl and libcrypto, the session bus's libdbus, the public suffix list's libpsl, the keyboard
// layouts' libxkbcommon and libxkbcommon-x11) are linked as
// tables of jumps (cmake/lazy_library.cmake): the first call into one loads the library, binds
// every function the program uses and goes on as the call. A library that cannot be loaded, or
// lacks a function, ends the process with what is missing; a feature that can do without its
// library asks require_lazy_library() first and turns the same text into its own error.
//
// Threads: loading may start on any thread; the others wait for it.
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Loads the lazily linked library `soname` ("libdbus-1.so.3"). Error: what is missing.
std::expected<void, std::string> require_lazy_library(std::string_view soname);

// Runs once right after libcrypto is loaded, before the call that loaded it (keeps the library's
// clean-up at exit from running while threads still use it).
void on_crypto_loaded(void (*hook)());

}  // namespace platform
