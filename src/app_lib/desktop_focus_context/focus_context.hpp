#pragma once
// What has the keyboard focus in a window, as the focus_context action answers it: the focused
// element's names and role, the texts of an open dialog and its default button, and the site a
// browser window shows.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::desktop_focus_context {

struct FocusedElementInfo {
  std::vector<std::string> names;  // its name, then its help text, each trimmed and not blank
  std::optional<std::string> role;
  friend bool operator==(const FocusedElementInfo&, const FocusedElementInfo&) = default;
};

struct FocusContext {
  std::vector<std::string> default_buttons;
  std::vector<std::string> dialog_texts;
  std::optional<std::string> page_url;
  std::optional<FocusedElementInfo> focused;
  friend bool operator==(const FocusContext&, const FocusContext&) = default;
};

// {page_host, focused, default_button, dialog_text}: the page's host in ASCII lower case (null
// without one), the dialog texts with white space collapsed, joined and cut to 400 characters.
nlohmann::json focus_context(const FocusContext& context);

}  // namespace app_lib::desktop_focus_context
