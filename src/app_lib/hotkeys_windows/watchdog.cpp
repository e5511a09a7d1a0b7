#include "app_lib/hotkeys_windows/watchdog.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace app_lib::hotkeys_windows_watchdog {

namespace {
constexpr std::string_view kLog = "app_lib::hotkeys_windows";
}

bool input_after(std::uint32_t last_input, std::uint32_t baseline) {
  const std::uint32_t d = last_input - baseline;
  return d >= 51 && d <= 2147483646u;
}

bool input_missed(std::uint32_t last_input, std::uint32_t last_seen, std::uint32_t now) {
  const std::uint32_t age = now - last_input;
  return input_after(last_input, last_seen) && age >= 250 && age <= 2147483646u;
}

Watchdog::Watchdog(hotkeys_windows::HookHealth& health, WatchdogServices services)
    : health_(health), services_(std::move(services)) {}

void Watchdog::installed() {
  health_.beat.store(false);
  health_.last_event_tick.store(services_.tick ? services_.tick() : 0);
}

bool Watchdog::start_heartbeat() {
  // The user's own input plays the heartbeat; with the idle time unknown nothing is awaited.
  const auto last = services_.last_input_tick ? services_.last_input_tick() : std::nullopt;
  if (!last || !services_.tick) return false;
  return input_missed(*last, health_.last_event_tick.load(), services_.tick());
}

void Watchdog::check(bool& hooks) {
  if (skip_ > 0) {
    --skip_;
    return;
  }
  if (!hooks) {
    if (services_.install && services_.install()) {
      hooks = true;
      installed();
      base::log::info(kLog, "hotkeys: the keyboard hook is back");
      awaiting_ = false;
      failures_ = 0;
      skip_ = 0;
    } else {
      skip_ = 6;
    }
    return;
  }
  if (services_.input_desktop_available && !services_.input_desktop_available()) {
    awaiting_ = false;
    if (services_.reset_key_state) services_.reset_key_state();
    skip_ = 0;
    return;
  }
  const bool beat = health_.beat.exchange(false);
  const std::uint64_t callbacks = health_.callbacks.load();
  const bool alive = beat || callbacks != last_callbacks_;
  awaiting_ = start_heartbeat();
  if (services_.diag_log)
    services_.diag_log(fmt::format("watchdog awaiting={} beat={} alive={} callbacks={} max_own_ms={} max_chain_ms={} slow={}",
                                   awaiting_, beat, alive, callbacks, health_.max_own_ms.load(),
                                   health_.max_chain_ms.load(), health_.slow_count.load()));
  if (!awaiting_ || alive) {
    if (alive && failures_ > 0) {
      if (failures_ > 3) base::log::info(kLog, "hotkeys: the keyboard hook is answering again");
      failures_ = 0;
    }
    skip_ = 0;
  } else {
    ++failures_;
    if (failures_ < 4) {
      const std::uint32_t slow = health_.slow_count.load();
      base::log::warn(kLog,
                      "hotkeys: keyboard hook stopped answering; reinstalling (attempt {}). {} callbacks so far; "
                      "slowest {}ms ours + {}ms in hooks installed before ours; {} over {}ms. {}.",
                      failures_, callbacks, health_.max_own_ms.load(), health_.max_chain_ms.load(), slow, 100,
                      slow == 0 ? "nothing was recorded as slow, so the timeout is not implicated; a starved thread or "
                                  "a beat the hook could not observe fits better"
                                : "a callback took 100 ms or more, long enough to hold up the desktop's input");
    } else if (failures_ == 4) {
      base::log::error(kLog,
                       "hotkeys: the keyboard hook will not stay installed; checking less often from now on. "
                       "Registered key combinations remain active; modifier gestures, speech stop, and voice key "
                       "forwarding are unavailable until recovery.");
    }
    if (services_.remove) services_.remove();
    const bool ok = services_.install && services_.install();
    skip_ = failures_ < 4 ? 0 : 6;
    if (!ok) {
      base::log::error(kLog,
                       "hotkeys: the keyboard hook could not be reinstalled; modifier gestures, speech stop, and voice "
                       "key forwards are unavailable until it comes back");
      hooks = false;
      return;
    }
    installed();
  }
  last_callbacks_ = health_.callbacks.load();
}

std::string foreground_diagnostics(platform::desktop::Desktop& desktop) {
  std::string fg = "none";
  if (const auto window = desktop.foreground_window()) {
    const auto facts = desktop.window_facts(*window);
    const std::uint32_t pid = facts ? facts->pid : 0;
    std::string name = fmt::format("pid {}", pid);
    if (pid != 0)
      if (const auto path = desktop.process_image_path(pid); path && !path->empty()) {
        const auto slash = path->find_last_of("\\/");
        name = slash == std::string::npos ? *path : path->substr(slash + 1);
      }
    fg = fmt::format("{} ({})", name, pid == static_cast<std::uint32_t>(::getpid()) ? "this process" : "another process");
  }
  const auto since = desktop.input_activity().since_any_input;
  return fmt::format("fg={} input_age_ms={}", fg, since ? std::to_string(since->count()) : std::string("unknown"));
}

}  // namespace app_lib::hotkeys_windows_watchdog
