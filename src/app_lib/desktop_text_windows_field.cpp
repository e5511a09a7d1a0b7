#include "app_lib/desktop_text_windows_field.hpp"

#include "app_lib/desktop_text_windows.hpp"
#include "app_lib/windows_ui_tree.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::desktop_text_windows {
namespace {

constexpr std::size_t kMaxValueUnits = 32768;
constexpr std::size_t kMaxNameUnits = 240;

std::size_t utf16_units(std::string_view text) { return base::text::utf8_to_utf16(text).size(); }

// The UTF-16 offset of a character offset of the text; none past its end.
std::optional<std::size_t> utf16_offset(const std::string& text, std::size_t chars) {
  std::size_t pos = 0, units = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    if (pos >= text.size()) return std::nullopt;
    units += base::text::next_code_point(text, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

}  // namespace

std::optional<std::pair<std::uint32_t, platform::desktop::WindowHandle>> foreground_window_process(
    platform::desktop::Desktop& desktop) {
  auto front = desktop.foreground_window();
  if (!front) return std::nullopt;
  auto facts = desktop.window_facts(*front);
  if (!facts || facts->pid == 0) return std::nullopt;
  return std::make_pair(facts->pid, *front);
}

std::optional<std::pair<std::size_t, std::size_t>> selection_offsets(platform::desktop::Element& element,
                                                                     const std::string& text) {
  auto spans = element.selection_spans();
  if (!spans || spans->size() != 1) return std::nullopt;
  auto start = utf16_offset(text, spans->front().start);
  auto end = utf16_offset(text, spans->front().end);
  if (!start || !end || *start > kMaxValueUnits || *end > kMaxValueUnits || *end < *start) return std::nullopt;
  return std::make_pair(*start, *end - *start);
}

std::optional<FocusedFieldText> read_focused_text_target(platform::desktop::Desktop& desktop, std::uint32_t process_id,
                                                         std::uint32_t window) {
  auto in_front = [&] {
    auto front = foreground_window_process(desktop);
    return front && front->first == process_id && static_cast<std::uint32_t>(front->second) == window;
  };
  if (!in_front()) return std::nullopt;
  const auto started = desktop.now();
  auto focused = desktop.focused_element();
  if (!focused) return std::nullopt;
  auto& e = **focused;
  const auto type = e.control_type();
  if (type != 50003 && type != 50004 && type != 50030) return std::nullopt;
  if (e.process_id() != process_id) return std::nullopt;
  if (e.is_password() != false) return std::nullopt;
  if (e.enabled() != true) return std::nullopt;
  for (auto text : {e.class_name(), e.automation_id()}) {
    // An absent name reads as empty; a secret or an overlong one ends the reading.
    const std::string name = text.value_or("");
    if (utf16_units(name) > kMaxNameUnits || is_secret_field("Edit", name)) return std::nullopt;
  }
  auto runtime_id = e.runtime_id();
  if (!runtime_id || runtime_id->size() > 64) return std::nullopt;
  FocusedFieldText out;
  out.runtime_id = *runtime_id;
  out.process_id = process_id;
  out.window = window;
  if (e.has_value()) {
    if (e.value_read_only() != false) return std::nullopt;
    auto value = e.value();
    if (!value) return std::nullopt;
    out.value = std::move(*value);
  } else if (e.has_text()) {
    if (e.text_read_only() != false) return std::nullopt;
    auto text = e.document_text(kMaxValueUnits + 1);
    if (!text) return std::nullopt;
    out.value = std::move(*text);
  } else {
    return std::nullopt;
  }
  if (utf16_units(out.value) > kMaxValueUnits) return std::nullopt;
  out.selection = selection_offsets(e, out.value);
  out.caret_at_end = out.selection && out.selection->second == 0 && out.selection->first == utf16_units(out.value);
  auto again = desktop.focused_element();
  if (!again || (*again)->runtime_id() != out.runtime_id || (*again)->has_keyboard_focus() != true) return std::nullopt;
  if (!in_front()) return std::nullopt;
  if (desktop.now() - started > std::chrono::seconds(2)) return std::nullopt;
  return out;
}

}  // namespace app_lib::desktop_text_windows
