#include "app_lib/windows_browser_tabs/tab_strip.hpp"

#include "app_lib/windows_browser_tabs.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_browser_tabs {

namespace pd = platform::desktop;
using namespace std::chrono_literals;

namespace {
constexpr int kTab = 50018, kTabItem = 50019, kToolBar = 50021, kEdit = 50004, kDocument = 50030;
constexpr int kMaxDepth = 12;
constexpr std::size_t kMaxChildren = 512, kMaxTabs = 60;

void collect_documents(pd::AccessibilityReader& reader, std::uint64_t element, int depth, std::vector<std::string>& out) {
  if (depth > kMaxDepth) return;
  auto kids = reader.children_outline(element);
  if (!kids) return;
  std::size_t seen = 0;
  for (auto& child : *kids) {
    if (++seen > kMaxChildren) return;
    if (!child) continue;
    if (child->properties.control_type == kDocument) {
      out.push_back(tree_value(child->properties).value_or(""));
      continue;  // a document's own children are never walked
    }
    collect_documents(reader, child->ref, depth + 1, out);
  }
}

bool blank_free_with_dot(const std::string& text) {
  if (text.find('.') == std::string::npos) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (base::text::is_white_space(base::text::next_code_point(text, pos))) return false;
  }
  return true;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> active_url(pd::AccessibilityReader& reader, std::uint64_t window_element) {
  auto toolbar = find_descendant_of_type(reader, window_element, kToolBar);
  if (!toolbar) return std::nullopt;
  auto edit = find_descendant_of_type(reader, toolbar->ref, kEdit);
  if (!edit) return std::nullopt;
  if (edit->properties.focused.value_or(true)) return std::nullopt;  // the user may be typing there
  auto address = tree_value(edit->properties);
  if (!address || !blank_free_with_dot(*address)) return std::nullopt;
  for (const auto& value : document_values(reader, window_element)) {
    const auto at = value.find("://");
    if (at == std::string::npos) continue;
    const std::string rest = value.substr(at + 3);
    if (rest == *address || without_trailing_slashes(rest) == without_trailing_slashes(*address)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tree_value(const pd::ElementProperties& p) {
  if (p.is_password != false) return std::nullopt;
  auto value = windows_ui_automation::text_of(p.value);
  if (!value) return std::nullopt;
  return clip_text(*value);
}

// The search reads only the control types of what it passes; the element it finds is read in
// full once found.
std::optional<pd::FetchedElement> find_descendant_of_type(pd::AccessibilityReader& reader, std::uint64_t element,
                                                          int control_type, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  auto kids = reader.children_outline(element);
  if (!kids) return std::nullopt;
  std::size_t seen = 0;
  for (auto& child : *kids) {
    if (++seen > kMaxChildren) return std::nullopt;
    if (!child) continue;
    const auto type = child->properties.control_type;
    if (type == control_type) {
      auto properties = reader.refresh(child->ref);
      if (!properties) return std::nullopt;  // gone meanwhile
      return pd::FetchedElement{child->ref, std::move(*properties)};
    }
    if (type == kDocument) continue;
    if (auto found = find_descendant_of_type(reader, child->ref, control_type, depth + 1)) return found;
  }
  return std::nullopt;
}

std::pair<std::vector<TabItem>, bool> tab_items(pd::AccessibilityReader& reader, std::uint64_t strip) {
  std::vector<TabItem> items;
  auto kids = reader.children(strip);
  if (!kids) return {items, false};
  std::size_t seen = 0;
  for (auto& child : *kids) {
    if (++seen > kMaxChildren) return {items, true};
    if (!child || child->properties.control_type != kTabItem) continue;
    auto title = windows_ui_automation::text_of(child->properties.name);
    items.push_back(TabItem{title ? clip_text(*title) : std::string(), child->ref,
                            child->properties.selection_item.value_or(false) && child->properties.selected.value_or(false)});
    if (items.size() == kMaxTabs) return {items, true};
  }
  return {items, false};
}

bool is_tab_selected(pd::AccessibilityReader& reader, std::uint64_t item) {
  auto now = reader.refresh(item);
  return now && now->selection_item.value_or(false) && now->selected.value_or(false);
}

std::expected<void, std::string> select_tab_item(pd::AccessibilityReader& reader, std::uint64_t item) {
  if (reader.act(item, pd::ElementAction::Select)) return {};
  // Without selection, the element's default action.
  auto invoked = reader.act(item, pd::ElementAction::Invoke);
  if (invoked) return {};
  if (invoked.error().text == "not supported") {
    return std::unexpected("the browser offers no way to switch to that tab: " + invoked.error().text);
  }
  return std::unexpected("the browser refused to switch to that tab: " + invoked.error().text);
}

std::vector<std::string> document_values(pd::AccessibilityReader& reader, std::uint64_t window_element) {
  std::vector<std::string> out;
  collect_documents(reader, window_element, 0, out);
  return out;
}

std::expected<BrowserTabStrip, std::string> tab_strip(pd::AccessibilityReader& reader, pd::WindowHandle window) {
  auto root = reader.window_element(window);
  if (!root) return std::unexpected("browser window is not automatable: " + root.error().text);
  BrowserTabStrip strip;
  auto tabs = find_descendant_of_type(reader, root->ref, kTab);
  if (!tabs) return strip;
  auto [items, truncated] = tab_items(reader, tabs->ref);
  strip.truncated = truncated;
  std::optional<std::size_t> active;
  for (std::size_t i = 0; i < items.size(); ++i) {
    strip.tabs.push_back(BrowserTab{i + 1, items[i].title, false, ""});
    if (!active && items[i].selected) active = i;
  }
  if (!active) return strip;
  strip.tabs[*active].active = true;
  if (auto url = active_url(reader, root->ref)) strip.tabs[*active].url = *url;
  return strip;
}

std::expected<bool, std::string> switch_tab(pd::Desktop& desktop, pd::AccessibilityReader& reader, pd::WindowHandle window,
                                            std::uint64_t position, const std::string& expected_title) {
  auto root = reader.window_element(window);
  if (!root) return std::unexpected("browser window is not automatable: " + root.error().text);
  auto tabs = find_descendant_of_type(reader, root->ref, kTab);
  if (!tabs) return std::unexpected(std::string("tab_changed: the browser window no longer shows a tab strip; list tabs again"));
  auto [items, truncated] = tab_items(reader, tabs->ref);
  (void)truncated;
  if (position == 0) return std::unexpected(std::string("tab_changed: tab positions start at 1; list tabs again"));
  if (position > items.size()) return std::unexpected(std::string("tab_changed: that tab is no longer open; list tabs again"));
  const TabItem& item = items[position - 1];
  if (item.title != expected_title) {
    return std::unexpected(std::string("tab_changed: that tab now shows another page; list tabs again"));
  }
  if (item.selected) return false;
  if (auto selected = select_tab_item(reader, item.element); !selected) return std::unexpected(selected.error());
  const auto deadline = desktop.now() + 1s;
  while (true) {
    if (is_tab_selected(reader, item.element)) return true;
    if (desktop.now() >= deadline) break;
    desktop.sleep_for(40ms);
  }
  return std::unexpected(std::string("the browser did not switch to that tab; list tabs again"));
}

}  // namespace app_lib::windows_browser_tabs
