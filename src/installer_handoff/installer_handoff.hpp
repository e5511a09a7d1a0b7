#pragma once
// The installer hand-off's shared state and the launch actions that later launches carry.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class App;
}

namespace app_lib::installer_handoff {

// The argument that introduces a launch action; the action name follows as its own argument.
inline constexpr std::string_view kLaunchActionArg = "--korvel-action";

// The launch actions: the ids of the tray menu items of the same name, in catalogue order.
inline constexpr std::array<std::string_view, 14> kLaunchActions = {
    "toggle_workspace", "tray_text_chat",    "tray_voice_chat", "settings",
    "tray_about",       "check_updates",     "send_feedback",   "restart_onboarding",
    "skip_onboarding",  "perm_agent_control", "perm_windows_microphone", "perm_windows_speech",
    "sign_out",         "quit"};

// The value after the first argument that is exactly "--korvel-action", when it is one of the
// catalogue's names (byte for byte). Nothing when there is no such argument, when it is the last
// one or when the value is not in the catalogue; later occurrences are not looked at.
std::optional<std::string> action_from_args(const std::vector<std::string>& args);

// A parsed installer hand-off: where the installer waits for its receipt and what it installed.
struct InstallerHandoffContext {
  std::string nonce;
  std::string channel;
  std::string version;
  std::uint16_t port = 0;
  bool operator==(const InstallerHandoffContext&) const = default;
};

// The shared state of the installer hand-off: created empty at start-up and kept for the life of
// the process. Every field is read and changed under `mutex`, held for one step at a time.
struct InstallerHandoff {
  std::mutex mutex;
  std::optional<InstallerHandoffContext> pending;
  std::chrono::steady_clock::time_point expires_at{};
  bool claimed = false;
  std::optional<InstallerHandoffContext> completed;
};

}  // namespace app_lib::installer_handoff
