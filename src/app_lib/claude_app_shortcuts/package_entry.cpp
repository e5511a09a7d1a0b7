#include "app_lib/claude_app_shortcuts/package_entry.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::claude_app_shortcuts {

bool is_claude_package_entry(const std::filesystem::directory_entry& entry) {
  auto name = base::text::decode_utf8_lossy(entry.path().filename().native());
  return name.starts_with("Claude_");
}

}  // namespace app_lib::claude_app_shortcuts
