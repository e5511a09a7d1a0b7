#include "app_lib/windows_screen_recording.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "app_lib/windows_capture_exclusion.hpp"
#include "app_lib/windows_displays.hpp"
#include "app_lib/windows_screen_recording_samples.hpp"
#include "platform/media/scale.hpp"

namespace app_lib::windows_screen_recording {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kFramePeriod{33'333'333};
constexpr std::chrono::milliseconds kDisplayCheck{500};

struct Stopped {};
using Grab = std::variant<CapturedImage, Stopped, std::string>;

Grab grab_frame(platform::desktop::Desktop& desktop, const windows_displays::DisplayRecord& display,
                const std::atomic<bool>& stop) {
  std::lock_guard lock(windows_capture_exclusion::capture_exclusion_lock());
  if (stop.load()) return Stopped{};
  if (!desktop.input_desktop_available()) return std::string(kScreenLocked);
  auto image = windows_capture_exclusion::grab_screen_pixels(desktop, display.x, display.y, display.width, display.height);
  if (!image) return std::move(image.error());
  return std::move(*image);
}

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::optional<windows_displays::DisplayRecord> find_display(platform::desktop::Desktop& desktop, std::uint32_t id) {
  for (auto& d : windows_displays::list_displays(desktop)) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> recording_size(std::int64_t width, std::int64_t height) {
  auto clamp_u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 4294967295LL)); };
  std::uint32_t w = clamp_u32(width), h = clamp_u32(height);
  const std::uint32_t long_side = std::max(w, h);
  if (long_side > kLongestSide) {
    const double factor = static_cast<double>(kLongestSide) / long_side;
    w = screenshot_encoding::round_to_u32(w * factor);
    h = screenshot_encoding::round_to_u32(h * factor);
    if (w < 2) w = 1;
  } else if (w == 0) {
    w = 1;
  }
  w &= ~1u;
  h &= ~1u;
  if (w < 3) w = 2;
  if (h < 3) h = 2;
  return {w, h};
}

std::expected<Mp4Writer, std::string> start_mp4_writer(const std::filesystem::path& path, std::uint32_t width,
                                                       std::uint32_t height) {
  auto opened = platform::media::Mp4Writer::open(path, width, height, kBitrate);
  if (!opened) return std::unexpected("Could not start the MP4 encoder: " + opened.error());
  Mp4Writer out;
  out.frame_bytes = std::uint64_t{width} * height * 4;
  out.writer = std::move(*opened);
  return out;
}

std::expected<void, std::string> write_recording_frame(Mp4Writer& writer, const std::vector<std::uint8_t>& frame,
                                                       std::uint64_t start_ms, std::uint64_t duration_ms) {
  if (duration_ms == 0 || frame.size() != writer.frame_bytes || !writer.writer) {
    return std::unexpected(std::string(kInvalidFrame));
  }
  auto written = writer.writer->write(frame, start_ms, duration_ms);
  if (!written) return std::unexpected("Could not encode a recording frame: " + written.error());
  return {};
}

std::expected<void, std::string> finish_mp4_writer(Mp4Writer writer) {
  if (!writer.writer) return std::unexpected(std::string("Could not finish the MP4 recording: no video is open"));
  auto finished = writer.writer->finish();
  if (!finished) return std::unexpected("Could not finish the MP4 recording: " + finished.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> scale_recording_frame(const CapturedImage& frame,
                                                                           std::uint32_t width, std::uint32_t height) {
  if (frame.pixels.size() < std::size_t{frame.width} * frame.height * 4) {
    return std::unexpected(std::string("Could not read recording pixels: the frame holds fewer bytes than its size"));
  }
  if (frame.width == width && frame.height == height) return frame.pixels;
  if (frame.width == 0 || frame.height == 0) {
    return std::unexpected(std::string("Could not scale a recording frame: the frame is empty"));
  }
  return platform::media::scale_pixels(frame.pixels.data(), frame.width, frame.height, std::size_t{frame.width} * 4,
                                       width, height);
}

std::expected<std::string, std::string> encode_sample_frame(const CapturedImage& frame) {
  auto encoded = screenshot_encoding::encode_capture(frame, 1024, 0.75f);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return std::string(kJpegDataUrlPrefix) + encoded->jpeg;
}

std::expected<RecordingOutput, std::string> record_display(platform::desktop::Desktop& desktop,
                                                           RecordingRequest request,
                                                           const std::shared_ptr<std::atomic<bool>>& stop_requested,
                                                           const Announce& announce) {
  const std::atomic<bool>& stop = *stop_requested;
  auto display = find_display(desktop, request.display_id);
  if (!display) return std::unexpected(std::string(kDisplayGone));
  const auto [out_w, out_h] = recording_size(display->width, display->height);
  auto writer = start_mp4_writer(request.output_path, out_w, out_h);
  if (!writer) return std::unexpected(std::move(writer.error()));
  const std::uint64_t max = std::min(request.max_duration_ms, kMaxDurationMs);
  if (request.max_duration_ms == 0 || stop.load()) return std::unexpected(std::string(kEndedBeforeCapture));

  const auto start = desktop.now();
  auto first = grab_frame(desktop, *display, stop);
  if (std::holds_alternative<Stopped>(first)) return std::unexpected(std::string(kEndedBeforeCapture));
  if (auto* error = std::get_if<std::string>(&first)) return std::unexpected(std::move(*error));
  CapturedImage latest = std::move(std::get<CapturedImage>(first));
  auto pending = scale_recording_frame(latest, out_w, out_h);
  if (!pending) return std::unexpected(std::move(pending.error()));
  windows_screen_recording_samples::SampleSchedule schedule;
  {
    auto sample = encode_sample_frame(latest);
    if (!sample) return std::unexpected(std::move(sample.error()));
    schedule.add_sample(0, std::move(*sample));
  }
  if (announce) announce(request.clip_id);

  auto deadline = start + kFramePeriod;
  auto next_check = start;
  std::uint64_t last = 0;
  for (;;) {
    const auto now = desktop.now();
    if (stop.load() || elapsed_ms(start, now) >= max) break;
    if (now < deadline) {
      const auto left = std::min<std::chrono::nanoseconds>(deadline - now, kFramePeriod);
      desktop.sleep_for(std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(left)));
      continue;
    }
    if (now >= next_check) {
      auto again = find_display(desktop, request.display_id);
      if (!again || again->x != display->x || again->y != display->y || again->width != display->width ||
          again->height != display->height) {
        return std::unexpected(std::string(kDisplayChanged));
      }
      next_check = now + kDisplayCheck;
    }
    if (stop.load()) break;
    auto grabbed = grab_frame(desktop, *display, stop);
    if (std::holds_alternative<Stopped>(grabbed)) break;
    if (auto* error = std::get_if<std::string>(&grabbed)) return std::unexpected(std::move(*error));
    const std::uint64_t t = elapsed_ms(start, desktop.now());
    if (t >= max) break;
    if (t > last) {
      if (auto w = write_recording_frame(*writer, *pending, last, t - last); !w) return std::unexpected(std::move(w.error()));
      latest = std::move(std::get<CapturedImage>(grabbed));
      pending = scale_recording_frame(latest, out_w, out_h);
      if (!pending) return std::unexpected(std::move(pending.error()));
      if (schedule.due(t)) {
        auto sample = encode_sample_frame(latest);
        if (!sample) return std::unexpected(std::move(sample.error()));
        schedule.add_sample(t, std::move(*sample));
      }
      last = t;
    }
    deadline = desktop.now() + kFramePeriod;
  }
  const std::uint64_t end = std::max(std::min(elapsed_ms(start, desktop.now()), max), last + 1);
  if (auto w = write_recording_frame(*writer, *pending, last, end - last); !w) return std::unexpected(std::move(w.error()));
  auto closing = encode_sample_frame(latest);
  if (!closing) return std::unexpected(std::move(closing.error()));
  auto samples = std::move(schedule).final_samples(last, std::move(*closing));
  if (auto f = finish_mp4_writer(std::move(*writer)); !f) return std::unexpected(std::move(f.error()));
  RecordingOutput out;
  out.duration_ms = end;
  for (auto& s : samples) out.frames.push_back(RecordingFrame{std::move(s.data_url), std::nullopt, s.t_ms});
  return out;
}

}  // namespace app_lib::windows_screen_recording
