#include "app_lib/companion_core/desktop_semantics_uiadesktop.hpp"

namespace app_lib::companion_core::desktop_semantics_uiadesktop {

std::expected<windows_desktop_windows::ListedWindow, std::string> find_desktop_icon_list(platform::desktop::Desktop&) {
  return std::unexpected(std::string(kNoIconList));
}

}  // namespace app_lib::companion_core::desktop_semantics_uiadesktop
