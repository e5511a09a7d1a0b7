#include "app_lib/companion_core/desktop_element_at_point_chain.hpp"

#include <algorithm>
#include <array>

#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_element_at_point_chain {

std::optional<std::string> short_label(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  // Cut at the 81st scalar value.
  std::size_t count = 0, at = 0;
  while (at < t.size()) {
    if (count == 80) return std::string(t.substr(0, at)) + "\u2026";
    const unsigned char c = static_cast<unsigned char>(t[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(t);
}

PointElement describe_element(const platform::desktop::ElementProperties& p) {
  PointElement e;
  if (p.control_type) e.control_type = windows_desktop_windows::control_type_name(*p.control_type);
  static constexpr std::array<std::string_view, 7> kPressable = {"Button",    "SplitButton", "RadioButton", "CheckBox",
                                                                 "MenuItem", "Hyperlink",   "TabItem"};
  const std::string role = e.control_type.value_or("");
  e.actionable = p.invoke.value_or(false) || std::find(kPressable.begin(), kPressable.end(), role) != kPressable.end();
  e.label_like = role == "Image" || role == "Text";
  // A settable value makes an element editable; a text field that reports no settable value is
  // read-only (the accessibility bus tells the two apart), and only an unreadable answer falls
  // back on the role.
  if (!e.actionable) e.editable = p.value_pattern ? *p.value_pattern : role == "Edit";
  e.name = short_label(windows_ui_automation::text_of(p.name));
  return e;
}

std::vector<std::string> merge_labels(const std::vector<std::optional<std::string>>& first,
                                      const std::vector<std::optional<std::string>>& siblings) {
  std::vector<std::string> out;
  for (const auto* list : {&first, &siblings}) {
    for (const auto& label : *list) {
      if (label && std::find(out.begin(), out.end(), *label) == out.end()) out.push_back(*label);
    }
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_element_at_point_chain
