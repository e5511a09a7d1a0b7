#include "app_lib/windows_desktop_windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "app_lib/companion_core/desktop_window_capture_windows.hpp"
#include "app_lib/windows_browser/one_line.hpp"
#include "base/text/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace app_lib::windows_desktop_windows {

namespace {

struct Kept {
  WindowHandle hwnd;
  std::uint32_t pid;
  Rect rect;
  bool minimized;
  std::string title;
};

// The application name of a process: its executable's description (the name the desktop gives
// the program), else the executable's file stem; "Unknown" when the image cannot be read.
std::string app_name_of(Desktop& desktop, std::uint32_t pid) {
  auto image = desktop.process_image_path(pid);
  if (!image) return "Unknown";
  auto described = desktop.process_app_name(pid);
  std::string name = described && !base::text::trim_white_space(*described).empty() ? *described : file_stem(*image);
  return windows_browser::one_line_text(name);
}

}  // namespace

std::vector<std::uint32_t> assign_window_numbers(platform::desktop::WindowNumbering& numbering,
                                                 const std::vector<std::pair<std::uint32_t, WindowHandle>>& current,
                                                 const std::function<bool(WindowHandle)>& exists) {
  std::set<std::pair<std::uint32_t, WindowHandle>> in_current(current.begin(), current.end());
  std::erase_if(numbering.numbers, [&](const auto& entry) {
    return !in_current.contains(entry.first) && !exists(entry.first.second);
  });
  std::erase_if(numbering.last_number, [&](const auto& entry) {
    auto pid = entry.first;
    bool numbered = std::ranges::any_of(numbering.numbers, [&](const auto& n) { return n.first.first == pid; });
    bool listed = std::ranges::any_of(current, [&](const auto& c) { return c.first == pid; });
    return !numbered && !listed;
  });
  std::vector<std::uint32_t> answers;
  answers.reserve(current.size());
  for (const auto& pair : current) {
    if (auto it = numbering.numbers.find(pair); it != numbering.numbers.end()) {
      answers.push_back(it->second);
      continue;
    }
    std::uint32_t number = numbering.last_number[pair.first] + 1;
    numbering.last_number[pair.first] = number;
    numbering.numbers[pair] = number;
    answers.push_back(number);
  }
  return answers;
}

std::expected<std::vector<ListedWindow>, std::string> list_windows(Desktop& desktop) {
  std::vector<Kept> kept;
  std::vector<std::uint32_t> numbers;
  std::optional<WindowHandle> foreground;
  {
    auto& numbering = desktop.numbering();
    std::lock_guard lock(numbering.lock);
    auto handles = desktop.top_level_windows();
    if (!handles) return std::unexpected("could not enumerate windows: " + handles.error());
    auto facts = desktop.window_facts(*handles);
    foreground = desktop.foreground_window();
    for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
      const auto& f = facts[i];
      if (!f || !companion_core::desktop_window_capture_windows::is_shown_app_window(*f)) continue;
      if (f->pid == 0) continue;
      std::optional<Rect> rect;
      if (f->iconic && f->restored && !f->restored->empty()) rect = f->restored;
      if (!rect && f->frame) rect = f->frame;
      if (!rect) continue;
      kept.push_back(Kept{(*handles)[i], f->pid, *rect, f->iconic, f->title});
    }
    std::vector<std::pair<std::uint32_t, WindowHandle>> pairs;
    pairs.reserve(kept.size());
    for (const auto& k : kept) pairs.emplace_back(k.pid, k.hwnd);
    numbers = assign_window_numbers(numbering, pairs, [&](WindowHandle h) { return desktop.window_exists(h); });
  }
  std::map<std::uint32_t, std::string> names;
  std::vector<ListedWindow> out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto& k = kept[i];
    auto name = names.find(k.pid);
    if (name == names.end()) name = names.emplace(k.pid, app_name_of(desktop, k.pid)).first;
    out.push_back(ListedWindow{name->second, windows_browser::one_line_text(k.title), k.hwnd, k.rect, k.pid, numbers[i],
                               foreground == k.hwnd, k.minimized});
  }
  return out;
}

std::string window_title(Desktop& desktop, WindowHandle window) {
  auto facts = desktop.window_facts(window);
  return facts ? facts->title : std::string();
}

bool is_own_app_name(std::string_view name) { return name == "korvel-desktop" || name.starts_with("Korvel"); }

bool is_own_program(std::uint32_t pid, std::optional<std::string_view> app_name) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  return app_name && is_own_app_name(*app_name);
}

std::string file_stem(std::string_view path) {
  // Both separators count, so a Windows path sent by a peer names its file too.
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string control_type_name(int id) {
  static constexpr std::array<const char*, 41> kNames = {
      "Button", "Calendar", "CheckBox", "ComboBox", "Edit", "Hyperlink", "Image", "ListItem", "List", "Menu",
      "MenuBar", "MenuItem", "ProgressBar", "RadioButton", "ScrollBar", "Slider", "Spinner", "StatusBar", "Tab",
      "TabItem", "Text", "ToolBar", "ToolTip", "Tree", "TreeItem", "Custom", "Group", "Thumb", "DataGrid",
      "DataItem", "Document", "SplitButton", "Window", "Pane", "Header", "HeaderItem", "Table", "TitleBar",
      "Separator", "SemanticZoom", "AppBar"};
  if (id >= 50000 && id <= 50040) return kNames[static_cast<std::size_t>(id - 50000)];
  return "ControlType" + std::to_string(id);
}

std::string app_target_word(std::optional<std::string_view> text) {
  std::string word(base::text::trim_white_space(text.value_or("frontmost")));
  std::ranges::transform(word, word.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (word.empty() || word == "current app") return "frontmost";
  return word;
}

std::vector<ProcessEntry> processes_of_windows(Desktop& desktop, const std::vector<ListedWindow>& windows) {
  std::vector<ProcessEntry> out;
  std::set<std::uint32_t> seen;
  for (const auto& w : windows) {
    if (!seen.insert(w.pid).second) continue;
    auto image = desktop.process_image_path(w.pid);
    if (!image) continue;
    out.push_back(ProcessEntry{w.app_name, *image, w.pid});
  }
  return out;
}

std::optional<ProcessEntry> first_external_app(const std::vector<ProcessEntry>& entries) {
  for (const auto& e : entries) {
    if (!is_own_program(e.pid, e.app_name)) return e;
  }
  return std::nullopt;
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last component of a path, either separator counting; empty when there is none.
std::string_view last_component(std::string_view path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return {};
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<WindowHandle> window_at(Desktop& desktop, std::int32_t x, std::int32_t y) {
  auto handles = desktop.top_level_windows();
  if (!handles) return std::nullopt;
  auto facts = desktop.window_facts(*handles);
  for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
    const auto& f = facts[i];
    if (!f || !f->visible || f->iconic || f->cloaked.value_or(false) || !f->frame) continue;
    if (f->frame->left <= x && x < f->frame->right && f->frame->top <= y && y < f->frame->bottom) return (*handles)[i];
  }
  return std::nullopt;
}

std::expected<WindowUnderPoint, std::string> process_under_point(Desktop& desktop, std::int32_t x, std::int32_t y) {
  auto window = window_at(desktop, x, y);
  if (!window) return std::unexpected(std::string("no window is under that point"));
  auto facts = desktop.window_facts(*window);
  if (!facts || facts->pid == 0) return std::unexpected(std::string("the window under that point has no process"));
  return WindowUnderPoint{*window, facts->pid};
}

std::optional<std::string> covering_app_at(Desktop& desktop, std::uint32_t target_pid, double x, double y, double width,
                                           double height) {
  const double cx = x + width / 2, cy = y + height / 2;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return std::nullopt;
  auto clamp = [](double v) {
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
  };
  auto window = window_at(desktop, clamp(cx), clamp(cy));
  if (!window) return std::nullopt;
  auto facts = desktop.window_facts(*window);
  if (!facts || facts->pid == 0 || facts->pid == target_pid) return std::nullopt;
  if (!desktop.process_image_path(facts->pid)) return "another window";
  auto name = desktop.process_app_name(facts->pid);
  return name && !name->empty() ? *name : "another window";
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> earliest_process_of_image(std::string_view file_name,
                                                                                 std::string_view image_path,
                                                                                 const std::string& proc_root) {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> best;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code ignored;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored).string();
    if (ignored) continue;
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (last_component(exe) != file_name || !base::text::equals_ignoring_ascii_case(exe, image_path)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The fields after the command (which may hold blanks) begin after its closing parenthesis;
    // the start time is the 22nd field, the 20th after it.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::uint64_t start = 0;
    bool read = false;
    for (int i = 3; i <= 22 && (rest >> field); ++i) {
      if (i == 22) read = std::from_chars(field.data(), field.data() + field.size(), start).ec == std::errc();
    }
    if (!read) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (!best || start < best->first) best = std::pair{start, pid};
  }
  return best;
}

bool app_matches_process(const AppShortcutTarget& target, const ProcessFacts& facts) {
  auto same_id = [&](const std::optional<std::string>& id) {
    return id && base::text::equals_ignoring_ascii_case(*id, target.app_id);
  };
  if (same_id(facts.window_app_id) || same_id(facts.process_app_id)) return true;
  if (!target.exe_path || !facts.image_path) return false;
  const std::string_view exe = *target.exe_path;
  auto exe_name = last_component(exe);
  auto image_name = last_component(*facts.image_path);
  if (exe_name.empty() || image_name.empty() || !base::text::equals_ignoring_ascii_case(exe_name, image_name)) return false;
  auto slash = exe.find_last_of("/\\");
  if (slash == std::string_view::npos) return false;
  // Full lower-casing of the paths' texts.
  auto lower = [](std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string out;
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    // Either separator names the same folder (C:/Apps/Tool is C:\\Apps\\Tool).
    std::ranges::replace(out, '\\', '/');
    return out;
  };
  const std::string folder = lower(exe.substr(0, slash));
  const std::string image = lower(*facts.image_path);
  if (image == lower(exe)) return true;
  return image.size() > folder.size() && image.starts_with(folder) && image[folder.size()] == '/';
}

bool path_matches_spec(std::string_view image_path, const AppExecutableSpec& spec) {
  std::string path(image_path);
  std::ranges::replace(path, '/', '\\');
  path = ascii_lower(path);
  if (!path.starts_with(spec.folder_prefix)) return false;
  auto slash = path.rfind('\\');
  return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1) == spec.file_name;
}

bool is_not_firefox(std::string_view path) { return ascii_lower(file_stem(path)) != "firefox"; }

}  // namespace app_lib::windows_desktop_windows
