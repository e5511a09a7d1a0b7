#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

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

std::mutex g_system_lock;
std::shared_ptr<Desktop> g_system;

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
