#pragma once
// The display recorder: films one display for at most 20 seconds into an H.264 MP4 file, about
// 30 frames a second, each frame scaled to at most 1920 pixels on its long side (even sides) and
// shown until the next one was captured, and keeps up to six JPEG sample frames.
//
// Threads: `record_display` blocks its caller (the recording's own thread) for the whole
// recording; `stop_requested` is set by other threads. Each frame grab holds the capture
// exclusion lock, so frames and screenshots never interleave. Waits go through the desktop's
// clock (virtual time in the simulation).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_lib/screenshot_encoding.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/media/mp4.hpp"

namespace app_lib::windows_screen_recording {

using screenshot_encoding::CapturedImage;

inline constexpr std::uint64_t kMaxDurationMs = 20'000;
inline constexpr std::uint32_t kLongestSide = 1920;
inline constexpr std::int64_t kBitrate = 8'000'000;
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

inline constexpr std::string_view kDisplayGone = "The recording display is no longer connected";
inline constexpr std::string_view kEndedBeforeCapture = "The recording ended before capture started";
inline constexpr std::string_view kScreenLocked =
    "Recording stopped because the screen was locked or the input desktop changed";
inline constexpr std::string_view kDisplayChanged = "The recording display changed or disconnected";
inline constexpr std::string_view kInvalidFrame = "The recording frame has an invalid size or duration";

struct RecordingRequest {
  std::string clip_id;
  std::filesystem::path output_path;
  std::uint64_t max_duration_ms = kMaxDurationMs;
  std::uint32_t display_id = 0;
};

struct RecordingFrame {
  std::string data_url;
  std::optional<std::string> path;
  std::uint64_t t_ms = 0;
  friend bool operator==(const RecordingFrame&, const RecordingFrame&) = default;
};

struct RecordingOutput {
  std::vector<RecordingFrame> frames;
  std::uint64_t duration_ms = 0;
};

// The video size for a display: scaled to 1920 on its long side when longer, sides even and at
// least 2.
std::pair<std::uint32_t, std::uint32_t> recording_size(std::int64_t width, std::int64_t height);

struct Mp4Writer {
  std::unique_ptr<platform::media::Mp4Writer> writer;
  std::uint64_t frame_bytes = 0;
  std::uint32_t stream_index = 0;
};
std::expected<Mp4Writer, std::string> start_mp4_writer(const std::filesystem::path& path, std::uint32_t width,
                                                       std::uint32_t height);
std::expected<void, std::string> write_recording_frame(Mp4Writer& writer, const std::vector<std::uint8_t>& frame,
                                                       std::uint64_t start_ms, std::uint64_t duration_ms);
std::expected<void, std::string> finish_mp4_writer(Mp4Writer writer);
std::expected<std::vector<std::uint8_t>, std::string> scale_recording_frame(const CapturedImage& frame,
                                                                           std::uint32_t width, std::uint32_t height);
std::expected<std::string, std::string> encode_sample_frame(const CapturedImage& frame);

// Called once per recording when capture has begun (the store emits "recording").
using Announce = std::function<void(const std::string& clip_id)>;

std::expected<RecordingOutput, std::string> record_display(platform::desktop::Desktop& desktop,
                                                           RecordingRequest request,
                                                           const std::shared_ptr<std::atomic<bool>>& stop_requested,
                                                           const Announce& announce);

}  // namespace app_lib::windows_screen_recording
