#pragma once
// Saved screen recordings: one folder in the recordings folder per recording that ended well
// ("Korvel-{stamp}-{clip id}" with recording.mp4, frames/frame-NN.jpg and manifest.json),
// made in a hidden ".{name}.pending" working folder and renamed into place only when complete,
// so a failed or stopped recording leaves nothing behind; and the in-memory registry of saved
// recordings (at most 256) that lets the user attach one again.
//
// Threads: runs on the recorder thread of its session; the registry has its own mutex.
#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/screen_recording.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::screen_recording_files {

using screen_recording::ScreenRecordingEvent;
using windows_screen_recording::RecordingOutput;

inline constexpr std::string_view kInvalidOutput = "Recording returned invalid duration or sampled frames";
inline constexpr std::string_view kNotPlayable = "Recording did not produce a playable video file";
inline constexpr std::string_view kNotMp4 = "Recording did not produce an MP4 container";
inline constexpr std::string_view kNotJpeg = "Recording sample must be a JPEG image";
inline constexpr std::string_view kOverBudget = "Recording sample exceeded its budget";
inline constexpr std::string_view kBadJpeg = "Invalid recording JPEG sample";
inline constexpr std::size_t kRegistryLimit = 256;
inline constexpr std::size_t kMaxSampleBase64 = 2'097'152;

class RecordingDestination {
 public:
  RecordingDestination(std::filesystem::path working, std::filesystem::path final_folder)
      : working_folder(std::move(working)), final_folder(std::move(final_folder)) {}
  RecordingDestination(RecordingDestination&& other) noexcept;
  RecordingDestination& operator=(RecordingDestination&&) = delete;
  RecordingDestination(const RecordingDestination&) = delete;
  ~RecordingDestination();

  std::filesystem::path working_folder;
  std::filesystem::path final_folder;
  bool committed = false;
};

// Makes the working folder in `recordings_folder` (created with its parents) for a recording
// started at `local_time`.
std::expected<RecordingDestination, std::string> create_destination(
    const std::expected<std::filesystem::path, std::string>& recordings_folder, std::string_view clip_id,
    std::tm local_time);
// The same in the folder of the user's setting, stamped now.
std::expected<RecordingDestination, std::string> create_destination(const shell::App& app, std::string_view clip_id);

// Checks the recorder's output, writes the frames and the manifest, and publishes the folder;
// the final event ("ready", with the final paths) or the failure's text.
std::expected<ScreenRecordingEvent, std::string> finalize_recording(RecordingDestination destination,
                                                                    ScreenRecordingEvent event, RecordingOutput output);

// The manifest of a final event: two-space pretty JSON, keys in byte order, no final line break.
std::string manifest_text(const ScreenRecordingEvent& event);

// The reference under which other parts of the program store a saved recording (dictation
// history, delivery requests): all five keys required, others ignored.
struct ScreenRecording {
  std::string clip_id;
  std::string attention_session_id;
  std::string original_path;
  std::uint64_t started_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const ScreenRecording&) const = default;
};
void json_read(const base::json::Node& node, ScreenRecording& out);
void json_write(base::json::Ordered& out, const ScreenRecording& value);

void remember_saved_recording(const std::string& clip_id, const std::filesystem::path& mp4);
std::optional<std::filesystem::path> saved_recording_path(std::string_view clip_id);
void clear_saved_recordings_for_tests();

}  // namespace app_lib::screen_recording_files
