#include "app_lib/screen_recording_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "app_lib/lib/recording_folder.hpp"
#include "base/json/record.hpp"
#include "base/text/base64.hpp"

namespace app_lib::screen_recording_files {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string errno_text(int code) { return os_text(std::error_code(code, std::generic_category())); }

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, fs::path>> entries;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::expected<void, std::string> write_file(const fs::path& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) return std::unexpected(errno_text(errno));
  const bool ok = std::fwrite(data, 1, size, f) == size;
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !ok) return std::unexpected(errno_text(ok ? errno : write_errno));
  return {};
}

}  // namespace

RecordingDestination::RecordingDestination(RecordingDestination&& other) noexcept
    : working_folder(std::move(other.working_folder)),
      final_folder(std::move(other.final_folder)),
      committed(other.committed) {
  other.committed = true;  // the moved-from shell owns nothing
}

RecordingDestination::~RecordingDestination() {
  if (committed || working_folder.empty()) return;
  std::error_code ignored;
  fs::remove_all(working_folder, ignored);
}

std::expected<RecordingDestination, std::string> create_destination(
    const std::expected<fs::path, std::string>& recordings_folder, std::string_view clip_id, std::tm local_time) {
  if (!recordings_folder) return std::unexpected(recordings_folder.error());
  std::error_code ec;
  fs::create_directories(*recordings_folder, ec);
  if (ec) return std::unexpected("Cannot create recording destination: " + os_text(ec));
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local_time);
  const std::string name = "Korvel-" + std::string(stamp) + "-" + std::string(clip_id);
  fs::path working = *recordings_folder / ("." + name + ".pending");
  if (::mkdir(working.c_str(), 0700) != 0) return std::unexpected("Cannot create recording folder: " + errno_text(errno));
  return RecordingDestination(std::move(working), *recordings_folder / name);
}

std::expected<RecordingDestination, std::string> create_destination(const shell::App& app, std::string_view clip_id) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return create_destination(lib::read_recording_folder_setting(app), clip_id, local);
}

std::string manifest_text(const ScreenRecordingEvent& event) {
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& f : event.frames) {
    frames.push_back(nlohmann::json{{"path", f.path ? nlohmann::json(*f.path) : nlohmann::json(nullptr)}, {"tMs", f.t_ms}});
  }
  const auto& s = event.screen;
  nlohmann::json manifest{{"attentionSessionId", event.attention_session_id},
                          {"clipId", event.clip_id},
                          {"displayId", event.display_id},
                          {"durationMs", event.duration_ms.value_or(0)},
                          {"frames", std::move(frames)},
                          {"path", event.path.value_or("")},
                          {"screen",
                           {{"displayId", s.display_id},
                            {"heightPoints", s.height_points},
                            {"heightPx", s.height_px},
                            {"index", s.index},
                            {"originX", s.origin_x},
                            {"originY", s.origin_y},
                            {"scaleFactor", s.scale_factor},
                            {"scaledHeight", s.scaled_height},
                            {"scaledWidth", s.scaled_width},
                            {"widthPoints", s.width_points},
                            {"widthPx", s.width_px}}},
                          {"startedMs", event.started_ms},
                          {"version", 1}};
  return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ScreenRecordingEvent, std::string> finalize_recording(RecordingDestination destination,
                                                                    ScreenRecordingEvent event, RecordingOutput output) {
  if (output.frames.empty() || output.frames.size() > 6 || output.duration_ms < 1 || output.duration_ms > 21'000) {
    return std::unexpected(std::string(kInvalidOutput));
  }
  const fs::path mp4 = destination.working_folder / "recording.mp4";
  std::error_code ec;
  const auto size = fs::file_size(mp4, ec);
  if (ec) return std::unexpected(os_text(ec));
  if (size < 32) return std::unexpected(std::string(kNotPlayable));
  {
    std::FILE* f = std::fopen(mp4.c_str(), "rb");
    if (f == nullptr) return std::unexpected(errno_text(errno));
    unsigned char head[12] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    const int read_errno = errno;
    std::fclose(f);
    if (n != sizeof head) return std::unexpected(errno_text(read_errno != 0 ? read_errno : EIO));
    const std::uint32_t box = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | head[3];
    if (std::memcmp(head + 4, "ftyp", 4) != 0 || box < 16) return std::unexpected(std::string(kNotMp4));
  }
  const fs::path frames_dir = destination.working_folder / "frames";
  if (::mkdir(frames_dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  int n = 0;
  for (auto& frame : output.frames) {
    if (frame.data_url.size() < windows_screen_recording::kJpegDataUrlPrefix.size() ||
        !frame.data_url.starts_with(windows_screen_recording::kJpegDataUrlPrefix)) {
      return std::unexpected(std::string(kNotJpeg));
    }
    const std::string_view text = std::string_view(frame.data_url).substr(windows_screen_recording::kJpegDataUrlPrefix.size());
    if (text.size() > kMaxSampleBase64 || frame.t_ms > output.duration_ms) return std::unexpected(std::string(kOverBudget));
    auto bytes = base::text::base64_decode(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() < 2 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8) return std::unexpected(std::string(kBadJpeg));
    ++n;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%02d.jpg", n);
    if (auto w = write_file(frames_dir / name, bytes->data(), bytes->size()); !w) return std::unexpected(std::move(w.error()));
    frame.path = lib::path_text(destination.final_folder / "frames" / name);
  }
  event.phase = "ready";
  event.duration_ms = output.duration_ms;
  event.path = lib::path_text(destination.final_folder / "recording.mp4");
  event.frames = std::move(output.frames);
  const std::string manifest = manifest_text(event);
  if (auto w = write_file(destination.working_folder / "manifest.json", manifest.data(), manifest.size()); !w) {
    return std::unexpected(std::move(w.error()));
  }
  // Everything is on disk before the folder gets its final name.
  if (int fd = ::open(destination.working_folder.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::renameat2(AT_FDCWD, destination.working_folder.c_str(), AT_FDCWD, destination.final_folder.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return std::unexpected(errno_text(errno));
  }
  destination.committed = true;
  remember_saved_recording(event.clip_id, destination.final_folder / "recording.mp4");
  return event;
}

constexpr auto json_record(const ScreenRecording*) {
  using T = ScreenRecording;
  namespace j = base::json;
  return j::record<T>("ScreenRecording", j::field<&T::clip_id>("clip_id"),
                      j::field<&T::attention_session_id>("attention_session_id"),
                      j::field<&T::original_path>("original_path"), j::field<&T::started_ms>("started_ms"),
                      j::field<&T::duration_ms>("duration_ms"));
}
KORVEL_JSON_HOOKS(ScreenRecording)

void remember_saved_recording(const std::string& clip_id, const fs::path& mp4) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&](const auto& e) { return e.first == clip_id; });
  r.entries.emplace_back(clip_id, mp4);
  while (r.entries.size() > kRegistryLimit) r.entries.erase(r.entries.begin());
}

std::optional<fs::path> saved_recording_path(std::string_view clip_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.entries) {
    if (e.first == clip_id) return e.second;
  }
  return std::nullopt;
}

void clear_saved_recordings_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.clear();
}

}  // namespace app_lib::screen_recording_files
