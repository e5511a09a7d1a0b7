#include "app_lib/lib/recording_folder.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/claude_app_turn_off.hpp"
#include "platform/host.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"

namespace app_lib::lib {
namespace stdfs = std::filesystem;

constexpr auto json_record(const RecordingFolderSetting*) {
  using T = RecordingFolderSetting;
  namespace j = base::json;
  return j::record<T>("RecordingFolderSetting", j::field<&T::version>("version"),
                      j::field<&T::directory>("directory"))
      .deny_unknown_fields();
}

namespace {

// A settings file holds one short path; anything far larger is not one.
constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;
constexpr std::string_view kWriteProbePrefix = ".korvel-write-check-";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::expected<std::string, std::string> fresh_uuid() {
  try {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Creates a new file in the folder, then removes it: proves that recordings can be written.
std::expected<void, std::string> probe_folder_writable(const stdfs::path& folder) {
  auto uuid = fresh_uuid();
  if (!uuid) return std::unexpected("Cannot save recordings in this folder: " + uuid.error());
  const stdfs::path probe = folder / (std::string(kWriteProbePrefix) + *uuid);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Cannot save recordings in this folder: " + base::fs::system_error_text(errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return std::unexpected(base::fs::system_error_text(errno));
  return {};
}

std::expected<ScreenRecordingSettings, std::string> store_setting(shell::App& app,
                                                                  const platform::KnownFolders& folders,
                                                                  const std::optional<std::string>& folder) {
  if (folder) {
    if (auto rule = check_recording_folder_path(*folder); !rule) return std::unexpected(rule.error());
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::path(*folder), ec)) {
      return std::unexpected(std::string(kRecordingFolderUnavailable));
    }
    if (auto probe = probe_folder_writable(*folder); !probe) return std::unexpected(probe.error());
  }
  auto file = recording_settings_file_path(app, folders);
  if (!file) return std::unexpected(file.error());
  const std::string content =
      base::json::to_text(RecordingFolderSetting{.version = kRecordingSettingsVersion, .directory = folder});
  if (auto written = claude_app_turn_off::write_file_atomically(*file, content); !written) {
    return std::unexpected(written.error());
  }
  auto settings = recording_folder_settings(app, folders);
  if (!settings) return settings;
  (void)app.emit(kRecordingSettingsChangedEvent, nullptr);
  return settings;
}

}  // namespace

nlohmann::ordered_json to_json(const ScreenRecordingSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["directory"] = settings.directory;
  out["defaultDirectory"] = settings.default_directory;
  return out;
}

std::string path_text(const stdfs::path& path) { return base::text::decode_utf8_lossy(path.native()); }

std::expected<RecordingFolderSetting, std::string> parse_recording_folder_setting(std::string_view bytes) {
  return base::json::read_text<RecordingFolderSetting>(bytes);
}

std::expected<void, std::string> check_recording_folder_path(std::string_view folder) {
  const auto refuse = [] { return std::unexpected(std::string(kRecordingPathRuleMessage)); };
  if (!platform::host::is_absolute_path(folder) || folder.size() > kMaxRecordingFolderBytes) return refuse();
  const std::string text = base::text::decode_utf8_lossy(folder);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control(base::text::next_code_point(text, pos))) return refuse();
  }
  return {};
}

std::expected<stdfs::path, std::string> recording_settings_file_path(const shell::App& app,
                                                                     const platform::KnownFolders& folders) {
  auto dir = folders.app_local_data_dir(app.config().identifier);
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(kRecordingSettingsFileName);
}

std::expected<stdfs::path, std::string> default_recording_folder(const platform::KnownFolders& folders) {
  auto downloads = folders.get(platform::KnownFolder::Downloads);
  if (!downloads) return std::unexpected("Cannot find your Downloads folder: " + std::string(platform::kUnknownPath));
  return *downloads / "Korvel" / "Recordings";
}

std::expected<stdfs::path, std::string> default_recording_folder() {
  return default_recording_folder(platform::known_folders());
}

std::expected<stdfs::path, std::string> read_recording_folder_setting(const shell::App& app,
                                                                      const platform::KnownFolders& folders) {
  auto file = recording_settings_file_path(app, folders);
  if (!file) return std::unexpected(file.error());
  auto bytes = base::fs::read_file(*file, kMaxSettingsFileBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case base::fs::ReadFailure::Kind::NotFound:
        return default_recording_folder(folders);
      case base::fs::ReadFailure::Kind::TooLarge:
        return std::unexpected(std::string(kRecordingSettingDamaged));
      case base::fs::ReadFailure::Kind::Io:
        break;
    }
    return std::unexpected("Cannot read the recording folder setting: " + bytes.error().message);
  }
  auto setting = parse_recording_folder_setting(*bytes);
  if (!setting) return std::unexpected(std::string(kRecordingSettingDamaged));
  if (setting->version != kRecordingSettingsVersion) return std::unexpected(std::string(kRecordingSettingNewerVersion));
  if (!setting->directory) return default_recording_folder(folders);
  if (auto rule = check_recording_folder_path(*setting->directory); !rule) return std::unexpected(rule.error());
  return stdfs::path(*setting->directory);
}

std::expected<stdfs::path, std::string> read_recording_folder_setting(const shell::App& app) {
  return read_recording_folder_setting(app, platform::known_folders());
}

std::expected<ScreenRecordingSettings, std::string> recording_folder_settings(const shell::App& app,
                                                                              const platform::KnownFolders& folders) {
  auto effective = read_recording_folder_setting(app, folders);
  if (!effective) return std::unexpected(effective.error());
  auto fallback = default_recording_folder(folders);
  if (!fallback) return std::unexpected(fallback.error());
  return ScreenRecordingSettings{path_text(*effective), path_text(*fallback)};
}

std::expected<ScreenRecordingSettings, std::string> recording_folder_settings(const shell::App& app) {
  return recording_folder_settings(app, platform::known_folders());
}

std::expected<ScreenRecordingSettings, std::string> save_recording_folder(shell::App& app,
                                                                          const platform::KnownFolders& folders,
                                                                          const std::optional<std::string>& folder) {
  return store_setting(app, folders, folder);
}

std::expected<ScreenRecordingSettings, std::string> save_recording_folder(shell::App& app,
                                                                          const std::optional<std::string>& folder) {
  return save_recording_folder(app, platform::known_folders(), folder);
}

bool may_change_recording_folder(std::string_view window_label) {
  return window_label == "main" || window_label.starts_with("display-");
}

std::expected<ScreenRecordingSettings, std::string> set_recording_folder(shell::App& app,
                                                                         const platform::KnownFolders& folders,
                                                                         std::string_view window_label,
                                                                         const std::optional<std::string>& folder) {
  if (!may_change_recording_folder(window_label)) return std::unexpected(std::string(kRecordingSettingsWindowOnly));
  return save_recording_folder(app, folders, folder);
}

std::expected<ScreenRecordingSettings, std::string> set_recording_folder(shell::App& app,
                                                                         std::string_view window_label,
                                                                         const std::optional<std::string>& folder) {
  return set_recording_folder(app, platform::known_folders(), window_label, folder);
}

std::expected<std::optional<ScreenRecordingSettings>, std::string> choose_recording_folder(
    shell::App& app, const platform::KnownFolders& folders, std::string_view window_label) {
  if (!may_change_recording_folder(window_label)) return std::unexpected(std::string(kRecordingSettingsWindowOnly));
  auto start = read_recording_folder_setting(app, folders);
  if (!start) start = default_recording_folder(folders);
  if (!start) return std::unexpected(start.error());

  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::PickFolder;
  request.title = std::string(kRecordingFolderDialogTitle);
  request.default_path = *start;
  if (app.window(window_label)) request.parent_window = std::string(window_label);
  const auto chosen = app.pick(request);
  if (!chosen) return std::optional<ScreenRecordingSettings>{};

  auto saved = save_recording_folder(app, folders, path_text(*chosen));
  if (!saved) return std::unexpected(saved.error());
  return std::optional<ScreenRecordingSettings>(std::move(*saved));
}

std::expected<std::optional<ScreenRecordingSettings>, std::string> choose_recording_folder(
    shell::App& app, std::string_view window_label) {
  return choose_recording_folder(app, platform::known_folders(), window_label);
}

nlohmann::ordered_json recording_folder_payload(const std::optional<ScreenRecordingSettings>& settings) {
  if (!settings) return nullptr;
  return to_json(*settings);
}

}  // namespace app_lib::lib
