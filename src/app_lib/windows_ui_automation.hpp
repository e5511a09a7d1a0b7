#pragma once
// The element that has keyboard focus, read for text delivery and dictation without ever reading
// a secret: when the element is a password field, or its secrecy cannot be read, no text is read.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"

namespace app_lib::windows_ui_automation {

struct FocusedField {
  std::optional<std::string> control_type;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> selected_text;
  std::optional<std::string> class_name;
  std::optional<std::string> automation_id;
  bool is_text_input = false;
  bool is_password = false;
  std::optional<bool> read_only;
  friend bool operator==(const FocusedField&, const FocusedField&) = default;
};

// A text read from an element: none when absent, empty or white space only.
std::optional<std::string> text_of(std::optional<std::string> text);

// "UI Automation is unavailable: ..." without an accessibility service; "nothing has keyboard
// focus: ..." when no element has focus.
std::expected<FocusedField, std::string> read_focused_field(platform::desktop::Desktop& desktop);

nlohmann::ordered_json to_json(const FocusedField& field);

}  // namespace app_lib::windows_ui_automation
