#pragma once
// The installer hand-off's shared state and the launch actions that later launches carry.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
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

// How long an offered hand-off stays pending.
inline constexpr std::chrono::seconds kPendingFor{120};

// The argument that carries the hand-off: this prefix, then the value.
inline constexpr std::string_view kHandoffArgPrefix = "--korvel-installer-handoff=";

inline constexpr std::string_view kPendingEvent = "korvel://installer-handoff-pending";

// The release channel of the running build.
enum class ReleaseChannel { Production, Preview, LocalDev };

// The running build's channel (release_channel::current_channel).
ReleaseChannel running_channel(const shell::App& app);

// "1,<port>,<nonce>,<channel>,<version>" after the prefix. Errors: "Unsupported installer
// handoff context", "Invalid installer handoff port", "Invalid installer handoff context".
std::expected<InstallerHandoffContext, std::string> parse_handoff_value(std::string_view argument);
// A port other than 0, a nonce of 64 lower-case hexadecimal digits, "prod" or "preview", and a
// version text of 1 to 64 characters.
bool validate_context(const InstallerHandoffContext& context);
// ASCII letters, digits, "+", "-" and ".".
bool is_version_text(std::string_view text);

// The hand-off of the arguments (program path included): nothing without the argument; an error
// for a second hand-off argument ("Multiple installer handoff arguments"), a value that does not
// parse, or one meant for another build ("Installer handoff does not match this application
// build"; a local build matches none).
std::expected<std::optional<InstallerHandoffContext>, std::string> parse_handoff_arg(
    const std::vector<std::string>& args, ReleaseChannel current, std::string_view running_version);

// The state's steps; each takes the state's lock for itself.
// Makes `context` the pending hand-off unless it was completed already or another hand-off is
// still pending. True when it was taken.
bool offer(InstallerHandoff& state, const InstallerHandoffContext& context, std::chrono::steady_clock::time_point now);
// The pending hand-off for one receipt attempt, unless none is pending, it expired (then it is
// dropped) or another attempt holds it.
std::optional<InstallerHandoffContext> claim(InstallerHandoff& state, std::chrono::steady_clock::time_point now);
// Ends a receipt attempt: delivered, the hand-off becomes the completed one; otherwise it may be
// claimed again. Nothing when another hand-off is pending now.
void finish(InstallerHandoff& state, const InstallerHandoffContext& context, bool delivered);

// Reads a hand-off from the arguments; when one is offered and taken, announces it to every
// page with "korvel://installer-handoff-pending" (null payload). A hand-off that cannot be read
// is logged as a warning "installer handoff: " followed by the reason.
void emit_handoff_pending(shell::App& app, const std::vector<std::string>& args);

}  // namespace app_lib::installer_handoff
