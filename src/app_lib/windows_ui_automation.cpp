#include "app_lib/windows_ui_automation.hpp"

#include "app_lib/windows_desktop_windows.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_ui_automation {

namespace {
constexpr std::size_t kFieldChars = 2000;
}

std::optional<std::string> text_of(std::optional<std::string> text) {
  if (!text || base::text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::expected<FocusedField, std::string> read_focused_field(platform::desktop::Desktop& desktop) {
  auto element = desktop.focused_element();
  if (!element) {
    const auto& [kind, text] = element.error();
    if (kind == platform::desktop::Desktop::FocusError::Unavailable) return std::unexpected("UI Automation is unavailable: " + text);
    return std::unexpected("nothing has keyboard focus: " + text);
  }
  auto& e = **element;
  FocusedField field;
  auto type = e.control_type();
  field.name = text_of(e.name());
  auto password = e.is_password();
  field.is_password = password.value_or(false);
  if (password == false) {
    if (e.has_value()) {
      if (auto v = text_of(e.value())) field.value = std::string(base::text::first_chars(*v, kFieldChars));
    }
    if (!field.value && e.has_text()) {
      auto ranges = e.selections(kFieldChars);
      if (ranges && !ranges->empty()) {
        field.value = text_of(ranges->front());
      } else if (auto document = e.document_text(kFieldChars)) {
        field.value = text_of(*document);
      }
    }
    if (e.has_text()) {
      auto ranges = e.selections(kFieldChars);
      if (ranges && !ranges->empty()) field.selected_text = text_of(ranges->front());
    }
  }
  field.class_name = text_of(e.class_name());
  field.automation_id = text_of(e.automation_id());
  if (type) field.control_type = windows_desktop_windows::control_type_name(*type);
  field.read_only = e.has_value() ? e.value_read_only() : std::nullopt;
  const bool text_type = type && (*type == 50003 || *type == 50004 || *type == 50020 || *type == 50030);
  field.is_text_input = text_type || field.value || field.selected_text;
  return field;
}

nlohmann::ordered_json to_json(const FocusedField& f) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return nlohmann::ordered_json{{"control_type", opt(f.control_type)}, {"name", opt(f.name)},
                                {"value", opt(f.value)},              {"selected_text", opt(f.selected_text)},
                                {"class_name", opt(f.class_name)},    {"automation_id", opt(f.automation_id)},
                                {"is_text_input", f.is_text_input},   {"is_password", f.is_password},
                                {"read_only", opt(f.read_only)}};
}

}  // namespace app_lib::windows_ui_automation
