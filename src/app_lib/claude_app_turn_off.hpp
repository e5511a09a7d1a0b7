#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::claude_app_turn_off {

// Atomic file write used across the program: creates the target's folder (and missing
// ancestors), writes the bytes to a new temporary sibling ".<uuid>.tmp", flushes it to disk and
// renames it over the target. A path without a parent folder fails with "no parent folder";
// other failures give the system's error text, leave the target as it was and remove the
// temporary file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

}  // namespace app_lib::claude_app_turn_off
