#pragma once
// Moving a file or folder into another folder, or renaming it in place, for an agent: one
// rename of the file system, never a copy. The move never replaces anything by accident: the
// rename itself refuses an existing destination, an existing file is replaced only when asked
// (set aside first, and put back when the move fails), and a move to another file system is
// refused before anything changes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::desktop_files {

// The result object (keys sorted): cross_volume, item_type ("file"/"folder"), new_path,
// old_path, operation (the verb), overwritten, status ("ok"); or an error text.
std::expected<nlohmann::json, std::string> file_operation(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          bool allow_overwrite, std::string_view verb);

}  // namespace app_lib::desktop_files
