#pragma once
// What the tray icon shows: the value the web UI publishes (state, live flag, attention reason,
// language), its tooltip text, and the updater that keeps the icon "main" in line with it
// (animation, theme, retries). The updater's steps are a plain state machine driven by the
// caller's clock, so the timing is exact under a manual clock; one thread drives it for real.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app_lib/lib/visual_records.hpp"
#include "app_lib/tray/state_images.hpp"
#include "shell/app.hpp"

namespace app_lib::tray_state {

struct TrayVisual {
  lib::TrayVisualState state = lib::TrayVisualState::Idle;
  bool live = false;
  std::optional<std::string> reason;
  std::uint8_t language = 0;
  bool operator==(const TrayVisual&) const = default;
};

// The change-notifying cell between the publishers (commands, language changes) and the updater.
// Any thread. Only the latest value is kept; publishing the current value wakes nobody.
class TrayStateController {
 public:
  explicit TrayStateController(TrayVisual initial = {});
  // Stores the value; false when it equals the current one (nothing stored, nobody woken).
  bool publish(const TrayVisual& value);
  // Publishes state, live and reason with the current language.
  bool publish_state(lib::TrayVisualState state, bool live, std::optional<std::string> reason);
  bool publish_language(std::uint8_t language);
  TrayVisual current() const;
  // Takes the value when it changed since the last take (marks it seen).
  std::optional<TrayVisual> take_changed();
  // Waits until a change is pending, `deadline` passes or the controller closes; true on a change.
  bool wait_change_until(std::chrono::steady_clock::time_point deadline);
  void close();
  bool closed() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  TrayVisual value_;
  bool changed_ = true;
  bool closed_ = false;
};

// "Korvel" when idle, else "Korvel — " and the state's label in the language; for attention a
// cleaned reason (trimmed, control characters dropped, at most 110 UTF-16 units) replaces it.
std::string tooltip_text(lib::TrayVisualState state, const std::optional<std::string>& reason, std::uint8_t language);

// The taskbar's light theme: the DWORD SystemUsesLightTheme read and not 0; none when unreadable.
std::optional<bool> read_light_theme();

// The shell calls and readings the updater uses.
struct UpdaterPorts {
  std::function<std::expected<void, std::string>(const shell::Icon&)> set_icon;
  std::function<std::expected<void, std::string>(const std::string&)> set_tooltip;
  std::function<std::optional<bool>()> read_light;  // none: the read failed
  std::function<void(lib::TrayVisualState, const std::string&)> forward_to_taskbar;
};

class TrayStateUpdater {
 public:
  using Clock = std::chrono::steady_clock;
  TrayStateUpdater(UpdaterPorts ports, tray_state_images::ImageSet images);

  // The task's first poll: the current value, its tooltip, the theme; everything pending.
  void start(const TrayVisual& value, Clock::time_point now);
  // Sets what is pending; answers how long to sleep before on_sleep_end.
  Clock::duration apply(Clock::time_point now);
  // A new value arrived from the controller.
  void on_value(const TrayVisual& value);
  // The sleep chosen by apply ended.
  void on_sleep_end(Clock::time_point now);

  std::uint32_t frame() const { return frame_; }
  const std::string& tooltip() const { return tooltip_; }
  bool light() const { return light_; }

 private:
  UpdaterPorts ports_;
  tray_state_images::ImageSet images_;
  TrayVisual value_;
  std::string tooltip_;
  bool light_ = false;
  Clock::time_point last_theme_check_{};
  std::uint32_t frame_ = 0;
  bool tooltip_pending_ = false;
  bool icon_pending_ = false;
  bool retry_ = false;
  bool tooltip_failure_logged_ = false;
  bool icon_failure_logged_ = false;
};

// The icon "main" of the shell: a missing icon is a success that changes nothing.
std::expected<void, std::string> set_tray_icon(shell::App& app, const shell::Icon& icon);
std::expected<void, std::string> set_tray_tooltip(shell::App& app, const std::string& text);

// The logo tinted for the current theme (the tray's first picture).
shell::Icon tinted_logo();

// Registers the controller and starts the updater's thread once; later calls return the
// registered controller.
std::shared_ptr<TrayStateController> install(shell::App& app);

// Body of "set_tray_visual_state".
std::expected<void, std::string> set_tray_visual_state(shell::App& app, lib::TrayVisualState state, bool live,
                                                       std::optional<std::string> reason);

}  // namespace app_lib::tray_state
