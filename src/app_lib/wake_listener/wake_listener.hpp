#pragma once
// Wake listening: one microphone stays open and the wake worker listens to it, so that the pages
// learn from "voice-wake" when the wake phrase is said. The two commands start and stop the one
// wake capture; a start frees the microphone, starts the detector and the wake microphone and
// answers "accepted" only once the worker has judged audio; a stop hands the microphone back; a
// failure while listening ends the capture through the failure task. Their outcomes reach the
// pages as "voice-wake-state". A detection does not end listening.
//
// Threads: every operation here blocks its caller (run them on blocking threads). The wake command
// lock of the voice runtime serialises the start, the stop and the failure task completely, in
// arrival order, and is held across their waits; the wake capture's lock is held only for short
// checks and updates, never while waiting or emitting.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app_lib/lib/voice_replies.hpp"

namespace app_lib::dictation_engine_windows {
struct SpeechApp;
class WindowsStt;
}  // namespace app_lib::dictation_engine_windows

namespace app_lib::wake_listener {

inline constexpr std::string_view kStateFailed = "Wake capture state failed.";
inline constexpr std::string_view kNotReady = "Wake capture is not ready.";
inline constexpr std::string_view kCancelled = "Wake startup was cancelled.";
inline constexpr std::string_view kNoInference =
    "Wake microphone did not deliver valid inference before the startup deadline.";

using CommandAck = lib::WakeCommandReply;

// The application as wake listening sees it.
struct WakeApp {
  std::shared_ptr<dictation_engine_windows::SpeechApp> speech;  // the voice runtime, the on-device flag, the transition lock
  std::shared_ptr<dictation_engine_windows::WindowsStt> engine;  // the system engine; none: never started
  // Runs the failure task aside (the asynchronous runtime's blocking pool in the program; none:
  // a thread of its own).
  std::function<void(std::function<void()>)> run_aside;
};

// Absent and blank ids are absent; one with a line feed or carriage return is refused.
std::expected<std::optional<std::string>, std::string> validate_input_device_id(const std::optional<std::string>& id);

CommandAck wake_command_ack(const std::string& capture_id, std::string_view command, std::string_view disposition);

// No capture (none), the running capture's "already_active" answer, or why it cannot answer.
std::expected<std::optional<CommandAck>, std::string> check_existing_capture(const std::shared_ptr<WakeApp>& app);
// Marks the matching capture stopping: (capture id, microphone started), none, or an error.
std::expected<std::optional<std::pair<std::string, bool>>, std::string> begin_stop(const std::shared_ptr<WakeApp>& app,
                                                                                     const std::optional<std::string>& capture_id);

// The commands (each takes the wake command lock).
std::expected<CommandAck, std::string> start_wake_listening(const std::shared_ptr<WakeApp>& app,
                                                           const std::optional<std::string>& input_device_id);
std::expected<CommandAck, std::string> stop_wake_listening(const std::shared_ptr<WakeApp>& app,
                                                          const std::optional<std::string>& capture_id);

// The stop routine; the caller holds the wake command lock.
std::expected<CommandAck, std::string> stop_wake_capture(const std::shared_ptr<WakeApp>& app,
                                                        const std::optional<std::string>& capture_id);
// The failure task: stops the capture and tells the pages.
void fail_wake_capture(const std::shared_ptr<WakeApp>& app, const std::string& capture_id, const std::string& failure);

}  // namespace app_lib::wake_listener
