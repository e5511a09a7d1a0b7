#pragma once
#include <string>
#include <string_view>

namespace app_lib::companion_core::desktop_view_moved {

// The trimmed title without a leading unread counter such as "(3)" or "(99+)".
std::string title_without_counter(std::string_view title);

}  // namespace app_lib::companion_core::desktop_view_moved
