#pragma once
// The process-wide screen-recording store: the recording sessions of the current attention
// session, their limits, the start and stop paths (key press and release, the 20-second
// watchdog, the end of the attention session, discarding, finishing, exit), the thread that runs
// one recording from start to result, and the "screen-recording" events with their phases.
//
// Threads and locks: every entry point may be called from any thread. The store's mutex guards
// `sessions`, `context` and `active`; each session has its own mutex for its result. Lock order:
// the store lock may be held while a session's lock is taken, never the other way round. Events
// go out through the one screen-recording event queue in the order they are sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/windows_displays.hpp"
#include "app_lib/windows_screen_recording.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::screen_recording {

using windows_screen_recording::RecordingFrame;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kEventName = "screen-recording";
inline constexpr std::string_view kMaxRecordings = "This request already contains the maximum of eight screen recordings";
inline constexpr std::string_view kStillFinalizing =
    "Screen recordings are still finalizing; wait briefly before recording again";
inline constexpr std::string_view kRemoved = "Recording removed";
inline constexpr std::string_view kNotInitialized = "Screen recording is not initialized";
inline constexpr std::size_t kRecordingsPerSession = 8;
inline constexpr std::size_t kStoreLimit = 64;
inline constexpr std::chrono::seconds kRecordingLimit{20};
inline constexpr std::chrono::milliseconds kWatchdogPoll{25};
inline constexpr std::chrono::seconds kExitWait{10};
inline constexpr std::chrono::seconds kContextPruneAge{120};

struct CaptureScreen {
  std::uint32_t index = 0;
  std::uint32_t display_id = 0;
  double scale_factor = 1.0;
  double origin_x = 0, origin_y = 0, width_points = 0, height_points = 0;
  std::uint32_t width_px = 0, height_px = 0, scaled_width = 0, scaled_height = 0;
  friend bool operator==(const CaptureScreen&, const CaptureScreen&) = default;
};
nlohmann::ordered_json to_json(const CaptureScreen& screen);
// The displays as recording geometry (logical origin and size; the scaled size is what a
// screenshot of the display is encoded at).
std::vector<CaptureScreen> capture_screens(const std::vector<windows_displays::DisplayRecord>& displays);

nlohmann::ordered_json to_json(const RecordingFrame& frame);

struct ScreenRecordingEvent {
  std::optional<std::uint64_t> duration_ms;
  std::string phase;
  std::string attention_session_id;
  std::string clip_id;
  std::vector<RecordingFrame> frames;
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::uint64_t started_ms = 0;
  CaptureScreen screen;
  std::uint32_t display_id = 0;
  friend bool operator==(const ScreenRecordingEvent&, const ScreenRecordingEvent&) = default;
};
nlohmann::ordered_json to_json(const ScreenRecordingEvent& event);

struct RecordingContext {
  std::string attention_session_id;
  std::vector<CaptureScreen> displays;
  Instant started;
};

struct RecordingSession {
  ScreenRecordingEvent event;  // as created; never changed
  Instant created;
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::optional<std::variant<ScreenRecordingEvent, std::string>> result;  // written once
  std::condition_variable result_ready;
  std::atomic<bool> discarded{false};
};
using SessionRef = std::shared_ptr<RecordingSession>;

// What the store reaches outside itself; tests put their own.
struct Environment {
  std::shared_ptr<platform::desktop::Desktop> desktop;  // the system desktop when null
  std::function<Instant()> now;                         // steady_clock::now when empty
  // Runs a recording's body on its own thread (a detached std::thread by default).
  std::function<void(std::function<void()>)> spawn;
  // Sends one event (the screen-recording event queue by default).
  std::function<void(const ScreenRecordingEvent&)> emit;
  // Told when the active recording of a clip ended (the stroke of that clip ends by default).
  std::function<void(const std::string& clip_id)> recording_stopped;
  // The recordings folder (the user's setting, read through the application handle, by default).
  std::function<std::expected<std::filesystem::path, std::string>()> recordings_folder;
  // Records a session (record_display by default).
  std::function<std::expected<windows_screen_recording::RecordingOutput, std::string>(
      platform::desktop::Desktop&, windows_screen_recording::RecordingRequest, const std::shared_ptr<std::atomic<bool>>&,
      const windows_screen_recording::Announce&)>
      record;
};
void set_environment(Environment environment);

// The application handle the recorder reaches its settings and events through; until it is set,
// recordings end with "Screen recording is not initialized".
void set_app(shell::App app);

bool start_recording();
bool stop_active_recording();
void interrupt_active_recording();
void stop_recordings_for_exit();
void stop_session(const SessionRef& session);
void announce_recording(const std::string& clip_id);
void emit_recording_event(const ScreenRecordingEvent& event);
void run_recording(const SessionRef& session);
void duration_watchdog(const SessionRef& session);

// The attention tracking's call: the context in which recordings may start (none: the attention
// session ended).
void set_recording_context(std::optional<std::string> attention_session_id, Instant started);

// Whether a key hold is in progress / a recording is active (read without the store lock).
bool hold_active();
bool recording_active();
// The active recording's clip id.
std::optional<std::string> active_clip_id();

// The store's operations behind the recording commands.
std::expected<void, std::string> discard_recordings(const std::vector<std::string>& clip_ids);
// Takes the active recording of these attention sessions out and stops it; the sessions to
// collect (not discarded), in the store's order.
std::vector<SessionRef> sessions_to_finish(const std::vector<std::string>& attention_session_ids);
// Waits (up to `wait`) for every session's result and removes the collected sessions from the store.
std::expected<std::vector<ScreenRecordingEvent>, std::string> collect_finished(const std::vector<SessionRef>& sessions,
                                                                               std::chrono::milliseconds wait);

// For tests: the sessions in the store, and a reset to the empty store.
std::vector<SessionRef> sessions();
void reset_for_tests();

}  // namespace app_lib::screen_recording
