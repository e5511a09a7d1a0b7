#include "app_lib/companion_core/desktop_semantics_uia_warming.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "base/text/utf8.hpp"
#include "platform/desktop/accessibility_tree.hpp"

namespace app_lib::companion_core::desktop_semantics_uia_warming {

using namespace std::chrono_literals;
using windows_ui_tree::UiTreeNode;

namespace {

constexpr auto kWarmingTime = 3s;
constexpr auto kPause = 150ms;

// The window classes browsers give their frames on X11 (WM_CLASS), compared in ASCII lower case.
constexpr std::array<std::string_view, 7> kBrowserWindowClasses = {
    "chromium", "chromium-browser", "google-chrome", "firefox", "firefox-esr", "navigator", "microsoft-edge"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool browser_class(const UiTreeNode& n) {
  if (!n.class_name) return false;
  const auto& c = *n.class_name;
  if (c.size() >= 7 && (c.starts_with("Chrome_") || c.starts_with("Mozilla"))) return true;
  return n.depth == 0 && std::ranges::find(kBrowserWindowClasses, ascii_lower(c)) != kBrowserWindowClasses.end();
}

// An empty render widget: Chromium's page host without children, or on X11 the browser frame
// itself, which stays childless until the browser turns its accessibility on.
bool empty_render_widget(const UiTreeNode& n) {
  if (!n.child_count || *n.child_count != 0 || !n.class_name) return false;
  return *n.class_name == "Chrome_RenderWidgetHostHWND" || (n.depth == 0 && browser_class(n));
}

}  // namespace

WarmUpList& WarmUpList::global() {
  static WarmUpList list;
  return list;
}

bool WarmUpList::contains(WindowHandle window) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(windows_, window) != windows_.end();
}

void WarmUpList::settle(WindowHandle window, bool warming) {
  std::lock_guard lock(mutex_);
  std::erase(windows_, window);
  if (!warming) return;
  if (windows_.size() >= kWarmUpListSize) windows_.pop_front();
  windows_.push_back(window);
}

std::size_t WarmUpList::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

bool is_browser_window(const std::vector<UiTreeNode>& rows) { return std::ranges::any_of(rows, browser_class); }

bool still_warming(const std::vector<UiTreeNode>& rows) {
  if (!is_browser_window(rows)) return false;
  const bool empty_widget = std::ranges::any_of(rows, empty_render_widget);
  const UiTreeNode* document = nullptr;
  for (const auto& n : rows) {
    if (n.control_type == "Document" && (document == nullptr || n.depth < document->depth)) document = &n;
  }
  if (document == nullptr) return empty_widget;
  if (!document->child_count || *document->child_count != 0 || !document->name) return false;
  const auto name = base::text::trim_white_space(*document->name);
  return !name.empty() && *document->name != "about:blank";
}

std::expected<WarmedRead, std::string> read_with_warming(platform::desktop::Desktop& desktop, WindowHandle window,
                                                         windows_ui_tree::ReadLimits limits,
                                                         const windows_ui_tree::StopDescending& stop, bool evidence,
                                                         WarmUpList& list) {
  const auto deadline = list.contains(window) ? desktop.now() : desktop.now() + kWarmingTime;
  bool asked = false;
  while (true) {
    auto read = windows_ui_tree::read_tree(desktop, window, limits, stop, evidence);
    if (!read) return std::unexpected(read.error());
    const bool warming = still_warming(read->nodes);
    if (warming && !asked) {
      asked = true;
      if (auto service = desktop.accessibility()) service->request_accessibility();
    }
    if (!warming || desktop.now() + kPause >= deadline) {
      list.settle(window, warming);
      return WarmedRead{std::move(*read), warming};
    }
    desktop.sleep_for(kPause);
  }
}

}  // namespace app_lib::companion_core::desktop_semantics_uia_warming
