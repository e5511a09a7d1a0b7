#pragma once
#include <string>
#include <string_view>

namespace app_lib::companion_core::desktop_browser_tabs {

// Appends two lower-case hexadecimal digits per byte to `out`.
void hex_encode(std::string_view bytes, std::string& out);
// The SHA-256 digest of `first` followed by `second`, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view first, std::string_view second);

}  // namespace app_lib::companion_core::desktop_browser_tabs
