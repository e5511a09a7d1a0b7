#include "app_lib/user_input_idle.hpp"

#include <algorithm>
#include <limits>

#include "app_lib/hotkeys_windows/input_stamps.hpp"

namespace app_lib::user_input_idle {

nlohmann::ordered_json to_json(const IdleReport& report) {
  nlohmann::ordered_json out;
  out["idleMs"] = report.idle_ms;
  out["keyMs"] = report.key_ms ? nlohmann::ordered_json(*report.key_ms) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<std::uint64_t> last_key_input_ms() {
  const auto at = hotkeys_windows_worker::last_key_input();
  if (!at) return std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - *at;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

IdleReport user_input_idle(platform::desktop::Desktop& desktop) {
  IdleReport report;
  // The session's own idle time (the screen saver's count). The program sends no heartbeat into
  // the session here, so nothing of its own needs taking out.
  if (const auto since = desktop.input_activity().since_any_input) {
    // A 32-bit millisecond count, wrapping as the system's tick does.
    report.idle_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(since->count(), 0)));
  }
  report.key_ms = last_key_input_ms();
  return report;
}

}  // namespace app_lib::user_input_idle

namespace app_lib::cursor_input_presence {

nlohmann::ordered_json presence_payload(std::string_view window_label, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  double at = 0;
  if (since_epoch.count() > 0) at = std::chrono::duration<double, std::milli>(since_epoch).count();
  nlohmann::ordered_json payload;
  payload["windowLabel"] = std::string(window_label);
  payload["show"] = false;
  payload["at"] = at;
  return payload;
}

std::expected<void, std::string> emit_presence(shell::App& app, std::string_view window_label) {
  return app.emit(kPresenceEvent, presence_payload(window_label));
}

}  // namespace app_lib::cursor_input_presence
