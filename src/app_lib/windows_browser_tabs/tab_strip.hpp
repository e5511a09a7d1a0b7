#pragma once
// A browser window's tab strip read from its accessibility tree (a Tab element holding TabItem
// elements), the address of its active tab (the address bar's text paired with the full address
// of the window's document), and switching the strip to one tab. Knows nothing of agents or JSON.
//
// Limits: searches look at most 12 levels below their start, at most 512 children of any
// element, and never into a Document; a strip yields at most 60 tabs.
//
// Threads: blocking, on the caller's thread, with the caller's reader (its calls bounded).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/accessibility_tree.hpp"

namespace app_lib::windows_browser_tabs {

struct BrowserTab {
  std::uint64_t index = 0;  // from 1 among the strip's tab items
  std::string title;        // at most 300 characters; empty when unreadable
  bool active = false;
  std::string url;          // the active tab's full address when found; else empty
  friend bool operator==(const BrowserTab&, const BrowserTab&) = default;
};

struct BrowserTabStrip {
  std::vector<BrowserTab> tabs;
  bool truncated = false;
};

struct TabItem {
  std::string title;
  std::uint64_t element = 0;
  bool selected = false;
};

std::expected<BrowserTabStrip, std::string> tab_strip(platform::desktop::AccessibilityReader& reader,
                                                      platform::desktop::WindowHandle window);
// True when the strip was switched, false when that tab was already selected. Waits on the
// desktop's clock for the selection to show (1 s, polled every 40 ms).
std::expected<bool, std::string> switch_tab(platform::desktop::Desktop& desktop, platform::desktop::AccessibilityReader& reader,
                                            platform::desktop::WindowHandle window, std::uint64_t position,
                                            const std::string& expected_title);

std::optional<platform::desktop::FetchedElement> find_descendant_of_type(platform::desktop::AccessibilityReader& reader,
                                                                         std::uint64_t element, int control_type,
                                                                         int depth = 0);
std::pair<std::vector<TabItem>, bool> tab_items(platform::desktop::AccessibilityReader& reader, std::uint64_t strip);
bool is_tab_selected(platform::desktop::AccessibilityReader& reader, std::uint64_t item);
std::expected<void, std::string> select_tab_item(platform::desktop::AccessibilityReader& reader, std::uint64_t item);
// The values of every Document element of the window in tree order (an unreadable one empty).
std::vector<std::string> document_values(platform::desktop::AccessibilityReader& reader, std::uint64_t window_element);
// An element's value as agents may see it: none for a password field (or an unknown secrecy),
// none when blank; at most 300 characters.
std::optional<std::string> tree_value(const platform::desktop::ElementProperties& properties);

}  // namespace app_lib::windows_browser_tabs
