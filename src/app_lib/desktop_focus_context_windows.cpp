#include "app_lib/desktop_focus_context_windows.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>

#include "app_lib/companion_core/desktop_browser_ready_windows.hpp"
#include "app_lib/windows_browser_tabs/tab_strip.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "app_lib/windows_ui_tree.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::desktop_focus_context_windows {

namespace pd = platform::desktop;
using namespace std::chrono_literals;
using desktop_focus_context::FocusContext;

namespace {

constexpr std::size_t kWalkUp = 16;
constexpr std::size_t kTexts = 60;
constexpr std::size_t kSelection = 60;
constexpr std::size_t kSearchElements = 4000;
constexpr int kSearchDepth = 48;
constexpr auto kSearchBudget = 1s;
constexpr int kButton = 50000, kComboBox = 50003, kEdit = 50004, kListItem = 50007, kList = 50008, kText = 50020,
              kTree = 50023, kTreeItem = 50024, kDataGrid = 50028, kDataItem = 50029, kWindow = 50032,
              kDocument = 50030, kHeaderItem = 50035, kTable = 50036;

// The programs counted as file managers, by their executable's name.
constexpr std::array<std::string_view, 7> kFileManagers = {"thunar", "pcmanfm", "pcmanfm-qt", "nautilus",
                                                           "nemo",   "caja",    "dolphin"};

struct Search {
  pd::Desktop& desktop;
  pd::AccessibilityReader& reader;
  std::chrono::steady_clock::time_point started;
  std::size_t visited = 0;
};

using Path = std::vector<pd::FetchedElement>;

// Visits the elements below `element` depth first, in document order and within the search's
// limits; `path` is the chain from below the root to the element visited. True once `visit` was.
bool walk(Search& s, const pd::FetchedElement& element, int depth, Path& path, const std::function<bool(const Path&)>& visit) {
  if (depth > kSearchDepth || s.visited >= kSearchElements || s.desktop.now() - s.started >= kSearchBudget) return false;
  auto kids = s.reader.children(element.ref);
  if (!kids) return false;
  for (auto& child : *kids) {
    if (!child) continue;
    ++s.visited;
    path.push_back(*child);
    if (visit(path) || walk(s, *child, depth + 1, path, visit)) return true;
    path.pop_back();
  }
  return false;
}

bool is_focused(const Path& path) { return path.back().properties.focused.value_or(false); }

// The names of the static texts below a dialog and, when asked, its default button's label.
void read_dialog(pd::AccessibilityReader& reader, std::uint64_t element, int depth, std::vector<std::string>& texts,
                 std::vector<std::string>* default_button) {
  if (depth > 12) return;
  auto kids = reader.children(element);
  if (!kids) return;
  std::size_t seen = 0;
  for (auto& child : *kids) {
    if (++seen > 512) return;
    if (!child) continue;
    const auto& p = child->properties;
    if (p.control_type == kText && texts.size() < kTexts) {
      if (windows_ui_automation::text_of(p.name)) texts.push_back(*p.name);
    }
    if (default_button && default_button->empty() && p.control_type == kButton && p.is_default.value_or(false)) {
      if (auto label = button_label(p.name.value_or("")); !label.empty()) default_button->push_back(std::move(label));
    }
    if (texts.size() >= kTexts && (!default_button || !default_button->empty())) return;
    read_dialog(reader, child->ref, depth + 1, texts, default_button);
  }
}

// An absolute path as a folder: lexically normal, without a trailing separator.
std::optional<std::string> folder_path(std::string_view text) {
  text = base::text::trim_white_space(text);
  if (!text.starts_with('/') || text.find('\n') != std::string_view::npos) return std::nullopt;
  std::string folder = std::filesystem::path(text).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The folder a location entry shows: a text field (never a password field) holding a path.
std::optional<std::string> location_of(const pd::ElementProperties& p) {
  if ((p.control_type != kEdit && p.control_type != kComboBox) || p.is_password.value_or(true) || !p.value)
    return std::nullopt;
  return folder_path(*p.value);
}

// A title that is a folder's path, alone or before the program's name ("/home/me - Files"): the
// first of the two readings that names an existing folder.
std::optional<std::string> folder_of_title(std::string_view title) {
  std::vector<std::string_view> readings{title};
  if (auto dash = title.rfind(" - "); dash != std::string_view::npos) readings.push_back(title.substr(0, dash));
  for (auto reading : readings) {
    auto folder = folder_path(reading);
    std::error_code error;
    if (folder && std::filesystem::is_directory(*folder, error)) return folder;
  }
  return std::nullopt;
}

bool is_item(std::optional<int> type) { return type == kListItem || type == kTreeItem || type == kDataItem; }
bool is_container(std::optional<int> type) { return type == kList || type == kTree || type == kDataGrid || type == kTable; }

// The view whose selection counts: a focused item's list (its nearest list, tree or table, else
// its parent), else the focused element itself.
const pd::FetchedElement& view_of(const Path& focus, const pd::FetchedElement& root) {
  if (!is_item(focus.back().properties.control_type)) return focus.back();
  for (std::size_t i = focus.size() - 1; i-- > 0;)
    if (is_container(focus[i].properties.control_type)) return focus[i];
  return focus.size() >= 2 ? focus[focus.size() - 2] : root;
}

// A table row's name: its first cell's, else that of the first named part of the cell (a column
// that shows an icon and a name).
std::optional<std::string> cell_name(pd::AccessibilityReader& reader, const pd::FetchedElement& cell) {
  if (auto name = windows_ui_automation::text_of(cell.properties.name)) return name;
  auto parts = reader.children(cell.ref);
  if (!parts) return std::nullopt;
  for (const auto& part : *parts)
    if (part)
      if (auto name = windows_ui_automation::text_of(part->properties.name)) return name;
  return std::nullopt;
}

// The names of the selected items of a view, in order. A table (its column headers first, then
// its cells row by row) gives one name per selected row. None when a child cannot be read, a
// selected item has no name, or more than 60 are selected.
std::optional<std::vector<std::string>> selected_names(pd::AccessibilityReader& reader, const pd::FetchedElement& view) {
  auto kids = reader.children(view.ref);
  if (!kids) return std::nullopt;
  std::size_t columns = 0;
  while (columns < kids->size() && (*kids)[columns] && (*kids)[columns]->properties.control_type == kHeaderItem) ++columns;
  std::vector<std::string> names;
  for (std::size_t i = columns; i < kids->size(); i += std::max<std::size_t>(columns, 1)) {
    const auto& item = (*kids)[i];
    if (!item) return std::nullopt;
    if (!item->properties.selected.value_or(false)) continue;
    if (names.size() == kSelection) return std::nullopt;
    auto name = columns > 0 ? cell_name(reader, *item) : windows_ui_automation::text_of(item->properties.name);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

std::string button_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if ((label[i] == '&' || label[i] == '_') && i + 1 < label.size()) {
      ++i;  // a mark: the next character stands for itself
    } else if (label[i] == '&' || label[i] == '_') {
      continue;
    }
    out.push_back(label[i]);
  }
  return std::string(base::text::trim_white_space(out));
}

bool is_file_manager_program(std::string_view image_path) {
  std::string name = std::filesystem::path(image_path).filename().string();
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::ranges::find(kFileManagers, name) != kFileManagers.end();
}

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
    if (auto root = (*reader)->window_element(*dialog_window))
      read_dialog(**reader, root->ref, 0, context.dialog_texts, &context.default_buttons);
  }

  auto root = (*reader)->window_element(dialog_window.value_or(window->hwnd));
  if (!root) return context;
  Path path;
  Search search{desktop, **reader, desktop.now()};
  if (!walk(search, *root, 0, path, is_focused)) return context;
  const auto& focused = path.back().properties;

  if (!dialog_window) {
    for (std::size_t i = 0; i < kWalkUp && i < path.size(); ++i) {
      const auto& e = path[path.size() - 1 - i];
      if (e.properties.control_type == kWindow) {
        read_dialog(**reader, e.ref, 0, context.dialog_texts, nullptr);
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
    if (auto t = windows_ui_automation::text_of(text)) info.names.emplace_back(base::text::trim_white_space(*t));
  }
  if (focused.control_type) info.role = windows_desktop_windows::control_type_name(*focused.control_type);
  context.focused = std::move(info);
  return context;
}

FileManagerView read_explorer_view(pd::Desktop& desktop, std::string_view window_id, bool read_selection) {
  auto window = windows_desktop_control::find_window_by_id(desktop, window_id);
  if (!window) return std::unexpected(window.error());
  auto image = desktop.process_image_path(window->pid);
  if (!image || !is_file_manager_program(*image)) return desktop_focus_context::FileManagerState();
  auto reader = windows_ui_tree::create_automation(desktop, 500);
  if (!reader) return std::unexpected(reader.error());
  desktop_focus_context::FileManager view;

  auto root = (*reader)->window_element(window->hwnd);
  if (root) {
    // One walk finds the location entry and, when the selection is asked for, the focus.
    Path path, focus;
    Search search{desktop, **reader, desktop.now()};
    walk(search, *root, 0, path, [&](const Path& p) {
      if (!view.folder) view.folder = location_of(p.back().properties);
      if (read_selection && focus.empty() && is_focused(p)) focus = p;
      return view.folder && (!read_selection || !focus.empty());
    });
    if (read_selection && !focus.empty()) view.items = selected_names(**reader, view_of(focus, *root));
  }
  if (!view.folder) view.folder = folder_of_title(window->title);
  return desktop_focus_context::FileManagerState(std::move(view));
}

}  // namespace app_lib::desktop_focus_context_windows
