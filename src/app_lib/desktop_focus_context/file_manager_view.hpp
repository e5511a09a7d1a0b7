#pragma once
// What an agent is told about a focused file manager: whether the folder and item in view could
// be made out, and what the path description says about the first item that describes.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::desktop_focus_context {

// A focused file manager: its folder (unknown when it could not be read) and the item names in
// view (absent when they could not be read).
struct FileManager {
  std::optional<std::string> folder;
  std::optional<std::vector<std::string>> items;
};
// The file-manager state of the focused element; none when it is not a file manager.
using FileManagerState = std::optional<FileManager>;

// The path description of the desktop paths: an error text, nothing, or a text about the item
// (`folder`, `item name`).
using DescribePath =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view, std::string_view)>;

// {"file_manager": false}
// {"file_manager": true, "resolved": false}           no folder, no item to try, or a description failed
// {"file_manager": true, "reason": text|null, "resolved": true}
// A given `item_name` is tried instead of the state's list. Never fails.
nlohmann::json file_manager_view(const FileManagerState& state, const std::optional<std::string>& item_name,
                                 const DescribePath& describe_path);

}  // namespace app_lib::desktop_focus_context
