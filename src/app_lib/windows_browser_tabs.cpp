#include "app_lib/windows_browser_tabs.hpp"

#include "app_lib/windows_ui_automation.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_browser_tabs {

using windows_ui_automation::text_of;

std::optional<std::string> read_value(platform::desktop::Element& element) {
  if (element.is_password() != false) return std::nullopt;
  if (!element.has_value()) return std::nullopt;
  auto value = text_of(element.value());
  if (!value) return std::nullopt;
  return clip_text(*value);
}

std::string clip_text(std::string_view text) { return std::string(base::text::first_chars(text, 300)); }

std::expected<std::string, std::string> read_field_text(platform::desktop::Element& element) {
  if (element.is_password() != false) {
    return std::unexpected(std::string("field_text_secret: this field holds a secret; its text stays in the app"));
  }
  if (element.has_value()) return text_of(element.value()).value_or("");
  if (element.has_text()) {
    auto document = element.document_text(65537);
    if (!document) return std::unexpected("field_text_unavailable: its text could not be read (" + document.error() + ")");
    return text_of(*document).value_or("");
  }
  return std::unexpected(std::string("field_text_unavailable: that control does not expose its text to UI Automation"));
}

std::optional<std::string> budgeted_value(const WalkBudget& budget, std::chrono::steady_clock::time_point now,
                                          platform::desktop::Element& element) {
  auto open = [&] { return now - budget.started < std::chrono::milliseconds(900); };
  if (!open() || budget.visited >= 96) return std::nullopt;
  if (element.is_password() != false) return std::nullopt;
  if (!open() || !element.has_value()) return std::nullopt;
  if (!open()) return std::nullopt;
  auto value = text_of(element.value());
  if (!value || value->size() > 4096) return std::nullopt;
  return value;
}

}  // namespace app_lib::windows_browser_tabs
