#pragma once
// The hook's watchdog: every 5 seconds it asks whether the raw input stream is still alive. The
// stream counts as alive when it delivered any event since the last check; when the session saw
// input (its idle time says so) at least 51 ms after the last event the stream delivered, long
// enough ago (250 ms) to have arrived, and the stream stays silent, it is lost and is opened again, with warnings that quote the hook's own
// timing, and from the fourth failure in a row only every seventh check. No heartbeat is sent
// into the session: the desktop's idle time already tells whether the user did anything, so a
// user who is away never makes the watchdog fault the hook. While the input desktop is away (the
// session is locked) the check only forgets the keys held.
//
// Ticks are the desktop's 32-bit millisecond clock; every difference wraps.
//
// Thread contract: a Watchdog belongs to the hook thread; it reads HookHealth's atomics.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app_lib/hotkeys_windows/hook.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::hotkeys_windows_watchdog {

struct WatchdogServices {
  std::function<bool()> install;  // open the stream again; false when it cannot be
  std::function<void()> remove;
  std::function<void()> reset_key_state;
  std::function<bool()> input_desktop_available;
  std::function<std::optional<std::uint32_t>()> last_input_tick;  // the session's last input; none unknown
  std::function<std::uint32_t()> tick;
  // The diagnostics line when the diagnostics log is on; none: off.
  std::function<void(const std::string& line)> diag_log;
};

// Input at least 51 ms after the baseline, as a wrapping difference.
bool input_after(std::uint32_t last_input, std::uint32_t baseline);
// The session's last input came after the stream's last event and at least 250 ms before now.
bool input_missed(std::uint32_t last_input, std::uint32_t last_seen, std::uint32_t now);

// The foreground part of the diagnostics line: "fg=" and the foreground window's program (its
// executable's name, or "pid " and the process id) with "(this process)" or "(another process)",
// or "none"; then " input_age_ms=" and the time since the session's last input ("unknown").
std::string foreground_diagnostics(platform::desktop::Desktop& desktop);

class Watchdog {
 public:
  Watchdog(hotkeys_windows::HookHealth& health, WatchdogServices services);
  // The stream was opened: what came before it is not held against it.
  void installed();
  // One check (the 5 s timer). `hooks` is whether a stream is open; the check may change it.
  void check(bool& hooks);

  std::uint32_t failures() const { return failures_; }
  std::uint32_t skip() const { return skip_; }
  bool awaiting() const { return awaiting_; }

 private:
  bool start_heartbeat();

  hotkeys_windows::HookHealth& health_;
  WatchdogServices services_;
  bool awaiting_ = false;
  std::uint32_t failures_ = 0;
  std::uint32_t skip_ = 0;
  std::uint64_t last_callbacks_ = 0;
};

}  // namespace app_lib::hotkeys_windows_watchdog
