#include "app_lib/desktop_focus_context_windows.hpp"

#include <array>
#include <chrono>

#include "app_lib/companion_core/desktop_browser_ready_windows.hpp"
#include "app_lib/windows_browser_tabs/tab_strip.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "app_lib/windows_ui_tree.hpp"

namespace app_lib::desktop_focus_context_windows {

namespace pd = platform::desktop;
using namespace std::chrono_literals;
using desktop_focus_context::FocusContext;

namespace {

constexpr std::size_t kWalkUp = 16;
constexpr std::size_t kTexts = 60;
constexpr std::size_t kSearchElements = 4000;
constexpr int kSearchDepth = 48;
constexpr auto kSearchBudget = 1s;
constexpr int kText = 50020, kWindow = 50032, kDocument = 50030;

struct Search {
  pd::Desktop& desktop;
  pd::AccessibilityReader& reader;
  std::chrono::steady_clock::time_point started;
  std::size_t visited = 0;
};

// The path from the root to the focused element (the root first), or empty.
bool find_focused(Search& s, const pd::FetchedElement& element, int depth, std::vector<pd::FetchedElement>& path) {
  if (depth > kSearchDepth || s.visited >= kSearchElements || s.desktop.now() - s.started >= kSearchBudget) return false;
  auto kids = s.reader.children(element.ref);
  if (!kids) return false;
  for (auto& child : *kids) {
    if (!child) continue;
    ++s.visited;
    path.push_back(*child);
    if (child->properties.focused.value_or(false)) return true;
    if (find_focused(s, *child, depth + 1, path)) return true;
    path.pop_back();
  }
  return false;
}

void texts_below(pd::AccessibilityReader& reader, std::uint64_t element, int depth, std::vector<std::string>& out) {
  if (depth > 12 || out.size() >= kTexts) return;
  auto kids = reader.children(element);
  if (!kids) return;
  std::size_t seen = 0;
  for (auto& child : *kids) {
    if (out.size() >= kTexts || ++seen > 512) return;
    if (!child) continue;
    if (child->properties.control_type == kText) {
      if (auto name = windows_ui_automation::text_of(child->properties.name)) out.push_back(*child->properties.name);
    }
    texts_below(reader, child->ref, depth + 1, out);
  }
}

}  // namespace

std::expected<FocusContext, std::string> read_focus_context(pd::Desktop& desktop, std::string_view window_id) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(window.error());
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (!reader) return std::unexpected(reader.error());
  FocusContext context;

  // A dialog window of the same program in front of it, or the window itself as a dialog.
  std::optional<pd::WindowHandle> dialog_window;
  if (auto front = desktop.foreground_window(); front && *front != window->hwnd) {
    auto facts = desktop.window_facts(*front);
    if (facts && facts->pid == window->pid && (facts->owner || facts->owned)) dialog_window = *front;
  }
  if (!dialog_window) {
    auto facts = desktop.window_facts(window->hwnd);
    if (facts && (facts->owner || facts->owned)) dialog_window = window->hwnd;
  }
  if (dialog_window) {
    if (auto root = (*reader)->window_element(*dialog_window)) texts_below(**reader, root->ref, 0, context.dialog_texts);
  }

  auto root = (*reader)->window_element(dialog_window.value_or(window->hwnd));
  if (!root) return context;
  std::vector<pd::FetchedElement> path;
  Search search{desktop, **reader, desktop.now()};
  if (!find_focused(search, *root, 0, path)) return context;
  const auto& focused = path.back().properties;

  if (!dialog_window) {
    for (std::size_t i = 0; i < kWalkUp && i < path.size(); ++i) {
      const auto& e = path[path.size() - 1 - i];
      if (e.properties.control_type == kWindow) {
        texts_below(**reader, e.ref, 0, context.dialog_texts);
        break;
      }
    }
  }
  if (auto image = desktop.process_image_path(window->pid); image && companion_core::desktop_browser_ready_windows::is_browser_program(*image)) {
    for (std::size_t i = 0; i < kWalkUp && i < path.size(); ++i) {
      const auto& e = path[path.size() - 1 - i].properties;
      if (e.control_type == kDocument) {
        context.page_url = windows_browser_tabs::tree_value(e);
        break;
      }
    }
  }
  desktop_focus_context::FocusedElementInfo info;
  for (const auto& text : {focused.name, focused.help_text}) {
    if (auto t = windows_ui_automation::text_of(text)) {
      std::string_view v = *t;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) v.remove_suffix(1);
      info.names.emplace_back(v);
    }
  }
  if (focused.control_type) info.role = windows_desktop_windows::control_type_name(*focused.control_type);
  context.focused = std::move(info);
  return context;
}

}  // namespace app_lib::desktop_focus_context_windows
