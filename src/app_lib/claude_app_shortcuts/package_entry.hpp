#pragma once
#include <filesystem>

namespace app_lib::claude_app_shortcuts {

// Whether a folder-listing entry's own name begins with "Claude_" (byte for byte; case counts).
bool is_claude_package_entry(const std::filesystem::directory_entry& entry);

}  // namespace app_lib::claude_app_shortcuts
