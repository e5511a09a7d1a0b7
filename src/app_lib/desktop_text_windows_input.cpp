#include "app_lib/desktop_text_windows_input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app_lib/companion_core/desktop_input_windows.hpp"
#include "app_lib/windows_desktop_control_input.hpp"

namespace app_lib::desktop_text_windows {

namespace {

namespace keysym = platform::desktop::keysym;
using platform::desktop::InputEvent;
using platform::desktop::KeyInput;
using platform::desktop::WheelInput;

constexpr std::uint32_t kWatched[] = {keysym::kShiftL, keysym::kShiftR, keysym::kAltL, keysym::kAltR,
                                      keysym::kMetaL, keysym::kMetaR, keysym::kLevel3Shift, keysym::kSuperL,
                                      keysym::kSuperR};

std::uint32_t letter_of(Keystroke kind) {
  switch (kind) {
    case Keystroke::copy: return 'c';
    case Keystroke::paste: return 'v';
    case Keystroke::select_all: break;
  }
  return 'a';
}

}  // namespace

std::vector<std::uint32_t> held_watched_modifiers(platform::desktop::Desktop& desktop) {
  std::vector<std::uint32_t> out;
  const auto held = desktop.held_keys();
  if (!held) return out;
  for (auto key : kWatched) {
    if (std::ranges::find(*held, key) != held->end()) out.push_back(key);
  }
  return out;
}

std::expected<void, std::string> send_key_chord(platform::desktop::Desktop& desktop, std::span<const std::uint32_t> modifiers,
                                                std::uint32_t key) {
  const auto held = held_watched_modifiers(desktop);
  std::vector<InputEvent> events;
  for (auto k : held) events.emplace_back(KeyInput{k, false});
  for (auto m : modifiers) events.emplace_back(KeyInput{m, true});
  events.emplace_back(KeyInput{key, true});
  events.emplace_back(KeyInput{key, false});
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) events.emplace_back(KeyInput{*m, false});
  for (auto k : held) events.emplace_back(KeyInput{k, true});
  auto sent = windows_desktop_control::send_input(desktop, events);
  if (sent) return {};
  std::vector<InputEvent> release{KeyInput{key, false}};
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) release.emplace_back(KeyInput{*m, false});
  for (auto k : held) release.emplace_back(KeyInput{k, true});
  (void)windows_desktop_control::send_input(desktop, release);
  return sent;
}

std::expected<void, std::string> paste_keystroke(platform::desktop::Desktop& desktop, Keystroke kind) {
  const std::uint32_t control = keysym::kControlL;
  return send_key_chord(desktop, std::span(&control, 1), letter_of(kind));
}

std::int32_t wheel_amount(double delta) {
  const double amount = std::round(delta / 120.0 * 120.0);
  const double clamped = std::clamp(amount, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                    static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  auto out = static_cast<std::int32_t>(clamped);
  if (out == 0 && delta != 0) out = delta > 0 ? 1 : -1;
  return out;
}

std::expected<void, std::string> wheel_scroll_at_point(platform::desktop::Desktop& desktop, double x, double y,
                                                       std::int32_t delta_x, std::int32_t delta_y) {
  if (delta_x == 0 && delta_y == 0) return std::unexpected(std::string("scroll requires a non-zero delta"));
  auto point = companion_core::desktop_input_windows::to_screen_point(desktop, x, y);
  if (!point) return std::unexpected(point.error());
  std::vector<InputEvent> events{platform::desktop::PointerMove{*point}};
  if (delta_y != 0) events.emplace_back(WheelInput{wheel_amount(delta_y), 0});
  if (delta_x != 0) events.emplace_back(WheelInput{0, wheel_amount(-static_cast<double>(delta_x))});
  return windows_desktop_control::send_input(desktop, events);
}

std::expected<void, std::string> stage_text_on_clipboard(platform::desktop::Desktop& desktop, std::string_view text) {
  if (auto written = desktop.set_clipboard_text(std::string(text)); !written) {
    return std::unexpected("failed to write clipboard: " + written.error());
  }
  auto back = desktop.clipboard_text();
  if (!back) return std::unexpected("failed to verify clipboard after write: " + back.error());
  if (*back != text) return std::unexpected(std::string("clipboard verification failed after write"));
  return {};
}

std::expected<void, std::string> keep_text_on_clipboard(platform::desktop::Desktop& desktop, std::string_view text) {
  if (auto now = desktop.clipboard_text(); now && *now == text) return {};
  if (auto written = desktop.set_clipboard_text(std::string(text)); !written) {
    return std::unexpected("failed to restore clipboard for retry: " + written.error());
  }
  auto back = desktop.clipboard_text();
  if (!back) return std::unexpected("failed to verify restored clipboard: " + back.error());
  if (*back != text) return std::unexpected(std::string("clipboard did not retain requested text after paste"));
  return {};
}

}  // namespace app_lib::desktop_text_windows
