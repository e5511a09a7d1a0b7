#include "app_lib/windows_desktop_control.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/text/echo.hpp"

namespace app_lib::windows_desktop_control {

using namespace std::chrono_literals;

namespace {

std::optional<std::uint32_t> parse_side(std::string_view side) {
  if (side.starts_with('+')) side.remove_prefix(1);
  if (side.empty()) return std::nullopt;
  for (char c : side) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(side.data(), side.data() + side.size(), value);
  if (error != std::errc() || end != side.data() + side.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> pid_of(Desktop& desktop, std::optional<WindowHandle> window) {
  if (!window) return std::nullopt;
  auto facts = desktop.window_facts(*window);
  if (!facts || facts->pid == 0) return std::nullopt;
  return facts->pid;
}

}  // namespace

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_window_id(std::string_view text) {
  auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    auto pid = parse_side(text.substr(0, colon));
    auto number = parse_side(text.substr(colon + 1));
    if (pid && number) return std::pair{*pid, *number};
  }
  return std::unexpected("malformed window id: " + base::text::echo_input(text));
}

std::string window_id_text(const ListedWindow& window) { return fmt::format("{}:{}", window.pid, window.window_number); }

std::expected<ListedWindow, std::string> find_window_by_id(Desktop& desktop, std::string_view id) {
  auto parsed = parse_window_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::unexpected(windows.error());
  for (auto& w : *windows) {
    if (w.pid == parsed->first && w.window_number == parsed->second) return std::move(w);
  }
  return std::unexpected("window " + std::string(id) + " is no longer open");
}

std::optional<std::string> window_id_of_handle(Desktop& desktop, WindowHandle window) {
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (w.hwnd == window) return window_id_text(w);
  }
  return std::nullopt;
}

std::expected<std::optional<WindowFrame>, std::string> window_frame_by_id(Desktop& desktop, std::string_view id) {
  auto parsed = parse_window_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::unexpected(windows.error());
  for (const auto& w : *windows) {
    if (w.pid == parsed->first && w.window_number == parsed->second) return frame_of(w);
  }
  return std::optional<WindowFrame>();
}

WindowFrame frame_of(const ListedWindow& w) {
  return WindowFrame{static_cast<double>(w.rect.left), static_cast<double>(w.rect.top),
                     static_cast<double>(w.rect.right) - w.rect.left, static_cast<double>(w.rect.bottom) - w.rect.top,
                     !w.is_minimized};
}

std::optional<std::string> refuse_own_window(const ListedWindow& window) {
  if (windows_desktop_windows::is_own_program(window.pid, window.app_name)) return std::string(kOwnWindowRefusal);
  return std::nullopt;
}

std::optional<std::string> refuse_own_capture(std::uint32_t pid, std::optional<std::string_view> app_name) {
  if (windows_desktop_windows::is_own_program(pid, app_name)) return std::string(kOwnCaptureRefusal);
  return std::nullopt;
}

bool force_foreground(Desktop& desktop, WindowHandle window) { return desktop.request_foreground(window); }

bool foreground_wait(Desktop& desktop, WindowHandle window) {
  const auto deadline = desktop.now() + 1200ms;
  while (true) {
    if (desktop.foreground_window() == window) {
      desktop.sleep_for(50ms);
      if (desktop.foreground_window() == window) return true;
    }
    if (desktop.now() >= deadline) return false;
    desktop.sleep_for(40ms);
  }
}

bool app_in_front(Desktop& desktop, const windows_desktop_windows::AppExecutableSpec& spec) {
  auto pid = pid_of(desktop, desktop.foreground_window());
  if (!pid) return false;
  auto image = desktop.process_image_path(*pid);
  return image && windows_desktop_windows::path_matches_spec(*image, spec);
}

bool wait_for_app_in_front(Desktop& desktop, const windows_desktop_windows::AppExecutableSpec& spec) {
  const auto deadline = desktop.now() + 1200ms;
  while (true) {
    if (app_in_front(desktop, spec)) {
      desktop.sleep_for(50ms);
      if (app_in_front(desktop, spec)) return true;
    }
    if (desktop.now() >= deadline) return false;
    desktop.sleep_for(40ms);
  }
}

bool wait_until_foreground(Desktop& desktop, WindowHandle window) {
  return force_foreground(desktop, window) && foreground_wait(desktop, window);
}

std::expected<void, std::string> restore_previous_foreground(Desktop& desktop, WindowHandle window) {
  if (wait_until_foreground(desktop, window)) return {};
  return std::unexpected(std::string("the previous window did not come back to the front"));
}

ActivationOutcome classify_failed_activation(Desktop& desktop, std::string_view id, WindowHandle window,
                                             std::string message) {
  auto current = window_id_of_handle(desktop, window);
  if (current && *current == id) return NotActivated{std::move(message)};
  return Renumbered{std::move(current), false};
}

namespace {

ActivationOutcome raise(Desktop& desktop, std::string_view id, WindowHandle main_window, WindowHandle raised,
                        std::string_view could_not, std::string_view did_not) {
  if (auto refusal = refuse_while_user_busy(desktop, id, main_window)) return Refused{std::move(*refusal)};
  if (!force_foreground(desktop, raised)) {
    return classify_failed_activation(desktop, id, main_window, fmt::format("{}{} to the front", could_not, id));
  }
  if (!foreground_wait(desktop, raised)) {
    return classify_failed_activation(
        desktop, id, main_window,
        fmt::format("{}{} did not come to the front; another application is holding focus", did_not, id));
  }
  auto current = window_id_of_handle(desktop, main_window);
  if (current && *current == id) return Activated{};
  return Renumbered{std::move(current), true};
}

}  // namespace

ActivationOutcome activate_window(Desktop& desktop, std::string_view id, WindowHandle window) {
  return raise(desktop, id, window, window, "could not bring window ", "window ");
}

ActivationOutcome raise_dialog(Desktop& desktop, std::string_view id, WindowHandle main_window, WindowHandle dialog) {
  return raise(desktop, id, main_window, dialog, "could not bring the dialog of window ", "the dialog of window ");
}

std::expected<std::string, std::string> focus_window_by_id(Desktop& desktop, std::string_view id) {
  auto window = find_window_by_id(desktop, id);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = refuse_own_window(*window)) return std::unexpected(*refusal);
  if (window->is_minimized) desktop.restore(window->hwnd);
  if (!force_foreground(desktop, window->hwnd)) {
    return std::unexpected(fmt::format("could not bring window {} to the front", id));
  }
  if (!foreground_wait(desktop, window->hwnd)) {
    return std::unexpected(fmt::format("window {} did not come to the front; another application is holding focus", id));
  }
  auto current = window_id_of_handle(desktop, window->hwnd);
  if (!current) return std::unexpected(fmt::format("window {} was focused but can no longer be identified", id));
  return *current;
}

std::expected<std::string, std::string> minimize_window_by_id(Desktop& desktop, std::string_view id) {
  auto window = find_window_by_id(desktop, id);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = refuse_own_window(*window)) return std::unexpected(*refusal);
  desktop.minimize(window->hwnd);
  auto current = window_id_of_handle(desktop, window->hwnd);
  if (!current) return std::unexpected(fmt::format("window {} was minimized but can no longer be identified", id));
  return *current;
}

std::expected<std::string, std::string> move_window_by_id(Desktop& desktop, std::string_view id,
                                                          platform::desktop::Rect rect) {
  auto window = find_window_by_id(desktop, id);
  if (!window) return std::unexpected(window.error());
  if (auto refusal = refuse_own_window(*window)) return std::unexpected(*refusal);
  if (window->is_minimized) (void)restore_without_activating(desktop, window->hwnd);
  if (rect.empty()) return std::unexpected(std::string("could not move the window: the frame is empty"));
  if (!desktop.set_frame(window->hwnd, rect))
    return std::unexpected(fmt::format("could not move the window: the window manager did not take the request (window {})", id));
  auto current = window_id_of_handle(desktop, window->hwnd);
  if (!current) return std::unexpected(fmt::format("window {} was moved but can no longer be identified", id));
  return *current;
}

bool restore_without_activating(Desktop& desktop, WindowHandle window) {
  auto iconic = [&] {
    auto facts = desktop.window_facts(window);
    return facts && facts->iconic;
  };
  if (!iconic()) return true;
  const auto started = desktop.now();
  desktop.restore(window);
  while (true) {
    if (!iconic()) return true;
    if (desktop.now() - started >= 500ms) return false;
    desktop.sleep_for(40ms);
  }
}

bool user_is_idle(Desktop& desktop, Situation situation) {
  auto activity = desktop.input_activity();
  auto seen_within = [&](std::chrono::milliseconds window) {
    return activity.since_user_input && *activity.since_user_input < window;
  };
  if (situation != Situation::OtherProgramInFront) return !seen_within(1000ms);
  if (seen_within(1500ms)) return false;
  // The system's last input of any kind; unknown counts as just now.
  auto idle = activity.since_any_input.value_or(0ms);
  if (idle.count() > 1499) return true;
  auto injected = desktop.since_injected_input();
  return injected && idle + 50ms >= *injected;
}

std::optional<std::string> refuse_while_user_busy(Desktop& desktop, std::string_view id, WindowHandle window) {
  auto foreground = desktop.foreground_window();
  auto front_pid = pid_of(desktop, foreground);
  auto target_pid = pid_of(desktop, window);
  if (!target_pid || front_pid == target_pid) return std::nullopt;
  Situation situation = Situation::OtherProgramInFront;
  if (!front_pid) {
    situation = Situation::NoForeground;
  } else if (*front_pid == static_cast<std::uint32_t>(::getpid())) {
    situation = Situation::OwnWindowInFront;
  } else if (auto name = desktop.process_app_name(*front_pid); name && windows_desktop_windows::is_own_app_name(*name)) {
    situation = Situation::OwnWindowInFront;
  }
  if (user_is_idle(desktop, situation)) return std::nullopt;
  return fmt::format(
      "the user is typing or clicking right now, so window {} was not brought to the front and nothing was done. "
      "Wait a few seconds and send the same call again; do not ask the user to bring it forward",
      id);
}

}  // namespace app_lib::windows_desktop_control
