#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text/utf8.hpp"
#include "platform/desktop/accessibility_tree.hpp"
#include "platform/desktop/x11.hpp"

namespace platform::desktop {

std::optional<WindowFacts> Desktop::window_facts(WindowHandle window) {
  auto facts = window_facts(std::span<const WindowHandle>(&window, 1));
  return facts.empty() ? std::nullopt : std::move(facts.front());
}

std::chrono::steady_clock::time_point Desktop::now() { return std::chrono::steady_clock::now(); }

void Desktop::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<ScreenPixels, std::string> Desktop::grab_pixels(Rect) {
  return std::unexpected(std::string("the screen is not readable right now (no device context)"));
}

void Desktop::note_injected_input() {
  auto at = now();
  std::lock_guard lock(injected_mutex_);
  injected_at_ = at;
}

std::optional<std::chrono::milliseconds> Desktop::since_injected_input() {
  auto at = now();
  std::lock_guard lock(injected_mutex_);
  if (!injected_at_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - *injected_at_);
}

std::optional<std::string> clipboard_text_of(const std::vector<ClipboardItem>& items) {
  for (std::string_view format : {kClipboardText, std::string_view("UTF8_STRING"), std::string_view("text/plain;charset=UTF-8")}) {
    for (const auto& item : items) {
      if (item.format == format) return base::text::decode_utf8_lossy(item.data);
    }
  }
  for (const auto& item : items) {
    if (item.format == "STRING" || item.format == "TEXT" || item.format == "text/plain") {
      std::string out;
      for (unsigned char c : item.data) base::text::append_utf8(out, c);
      return out;
    }
  }
  return std::nullopt;
}

std::size_t Desktop::send_input(std::span<const InputEvent>) { return 0; }

namespace {
std::unexpected<std::string> no_clipboard() { return std::unexpected(std::string("the clipboard is not available (no desktop session)")); }
}  // namespace

std::expected<std::uint64_t, std::string> Desktop::clipboard_sequence() { return no_clipboard(); }
std::expected<std::vector<ClipboardItem>, std::string> Desktop::clipboard_items() { return no_clipboard(); }
std::expected<std::string, std::string> Desktop::clipboard_text() { return no_clipboard(); }
std::expected<std::uint64_t, std::string> Desktop::set_clipboard(std::vector<ClipboardItem>) { return no_clipboard(); }

std::expected<std::uint64_t, std::string> Desktop::set_clipboard_text(std::string text) {
  std::vector<ClipboardItem> items;
  items.push_back(ClipboardItem{std::string(kClipboardText), std::move(text)});
  return set_clipboard(std::move(items));
}

CallError not_supported() { return CallError{CallFault::Other, "not supported"}; }

std::expected<ElementProperties, CallError> AccessibilityReader::refresh(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<std::string, CallError> AccessibilityReader::identity(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<void, CallError> AccessibilityReader::act(std::uint64_t, ElementAction) { return std::unexpected(not_supported()); }
std::expected<void, CallError> AccessibilityReader::set_focus(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<Scrollable, CallError> AccessibilityReader::scrollable(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<void, CallError> AccessibilityReader::scroll(std::uint64_t, ScrollAmount, ScrollAmount) {
  return std::unexpected(not_supported());
}
std::expected<void, CallError> AccessibilityReader::scroll_into_view(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<std::string, CallError> AccessibilityReader::value(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<void, CallError> AccessibilityReader::set_value(std::uint64_t, const std::string&) {
  return std::unexpected(not_supported());
}
std::expected<std::string, CallError> AccessibilityReader::text(std::uint64_t, std::size_t) { return std::unexpected(not_supported()); }
std::expected<std::size_t, CallError> AccessibilityReader::text_length(std::uint64_t) { return std::unexpected(not_supported()); }
std::expected<std::vector<TextRange>, CallError> AccessibilityReader::text_selections(std::uint64_t) {
  return std::unexpected(not_supported());
}
std::expected<void, CallError> AccessibilityReader::select_text(std::uint64_t, TextRange) { return std::unexpected(not_supported()); }
std::expected<void, CallError> AccessibilityReader::replace_text(std::uint64_t, TextRange, const std::string&) {
  return std::unexpected(not_supported());
}

std::expected<std::vector<WindowHandle>, std::string> Unavailable::top_level_windows() {
  return std::unexpected(reason_);
}

std::vector<std::optional<WindowFacts>> Unavailable::window_facts(std::span<const WindowHandle> windows) {
  return std::vector<std::optional<WindowFacts>>(windows.size());
}

std::expected<std::string, std::string> Unavailable::process_image_path(std::uint32_t pid) {
  return proc_image_path(pid);
}

std::expected<std::unique_ptr<Element>, std::pair<Desktop::FocusError, std::string>> Unavailable::focused_element() {
  return std::unexpected(std::pair{FocusError::Unavailable, reason_});
}

std::expected<std::string, std::string> proc_image_path(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(std::string("process 0 has no image"));
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n < 0) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  path.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

namespace {

// Never destroyed: threads that poll the desktop for the life of the process may still ask for
// it while the process exits.
std::mutex& g_system_lock = *new std::mutex;
std::shared_ptr<Desktop>& g_system = *new std::shared_ptr<Desktop>;

std::shared_ptr<Desktop> open_system_desktop() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return std::make_shared<Unavailable>("no desktop session is available (DISPLAY is not set)");
  }
  auto real = open_x11(display);
  if (!real) return std::make_shared<Unavailable>(real.error());
  return std::move(*real);
}

}  // namespace

std::shared_ptr<Desktop> system_desktop() {
  std::lock_guard lock(g_system_lock);
  if (!g_system) g_system = open_system_desktop();
  return g_system;
}

std::shared_ptr<Desktop> set_system_desktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(g_system_lock);
  std::swap(g_system, desktop);
  return desktop;
}

}  // namespace platform::desktop
