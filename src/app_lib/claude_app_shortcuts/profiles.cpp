#include "app_lib/claude_app_shortcuts/profiles.hpp"

#include <algorithm>
#include <system_error>

#include "app_lib/claude_app_shortcuts/package_entry.hpp"
#include "app_lib/claude_app_turn_off.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::claude_app_shortcuts {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProfilesLog = "app_lib::claude_app_shortcuts";
constexpr std::size_t kRecordLimit = 16u << 20;

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<ClaudeSetting> setting_of(const base::json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "quickEntry") return ClaudeSetting::quick_entry;
  if (text == "voice") return ClaudeSetting::voice;
  return std::nullopt;
}

}  // namespace

std::optional<ClaudeProfilesRecord> parse_profiles_record(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  const base::json::Value* folders = nullptr;
  const base::json::Value* turned_off = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("folders"); it != parsed->end()) folders = &*it;
    if (auto it = parsed->find("turnedOff"); it != parsed->end()) turned_off = &*it;
  } else if (parsed->is_array() && parsed->size() == 2) {
    folders = &(*parsed)[0];
    turned_off = &(*parsed)[1];
  } else {
    return std::nullopt;
  }
  ClaudeProfilesRecord record;
  if (folders) {
    if (!folders->is_array()) return std::nullopt;
    for (const auto& item : *folders) {
      if (!item.is_string()) return std::nullopt;
      record.folders.insert(fs::path(item.get<std::string>()));
    }
  }
  if (turned_off) {
    if (!turned_off->is_array()) return std::nullopt;
    for (const auto& pair : *turned_off) {
      if (!pair.is_array() || pair.size() != 2) return std::nullopt;
      Profile profile;
      if (pair[0].is_string()) profile = fs::path(pair[0].get<std::string>());
      else if (!pair[0].is_null()) return std::nullopt;
      auto setting = setting_of(pair[1]);
      if (!setting) return std::nullopt;
      record.turned_off.insert({std::move(profile), *setting});
    }
  }
  return record;
}

std::mutex& profiles_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<fs::path, std::string> profiles_file(const ClaudeHost& host) {
  auto dir = host.folders->app_data_dir(lib::kIdentifier);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "claude-profiles.json";
}

std::vector<fs::path> standard_config_files(const ClaudeHost& host) {
  std::vector<fs::path> out;
  if (auto local = host.folders->get(platform::KnownFolder::LocalAppData)) {
    std::error_code ec;
    fs::directory_iterator it(*local / "Packages", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (is_claude_package_entry(*it))
        out.push_back(it->path() / "LocalCache" / "Roaming" / "Claude" / kSettingsFileName);
    }
  }
  if (auto roaming = host.folders->get(platform::KnownFolder::RoamingAppData))
    out.push_back(*roaming / "Claude" / kSettingsFileName);
  return out;
}

std::vector<fs::path> standard_config_folders(std::span<const fs::path> files) {
  std::vector<fs::path> out;
  for (const auto& file : files) out.push_back(file.parent_path());
  return out;
}

std::vector<fs::path> standard_config_folders(const ClaudeHost& host) {
  return standard_config_folders(standard_config_files(host));
}

std::vector<fs::path> config_candidates_for_profile(const Profile& profile, std::span<const fs::path> standard_files) {
  if (profile) return {*profile / kSettingsFileName};
  return {standard_files.begin(), standard_files.end()};
}

ClaudeProfilesRecord read_profiles_record(const fs::path& path) {
  auto text = base::fs::read_file(path, kRecordLimit);
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::NotFound) return {};
    if (text.error().kind == base::fs::ReadFailure::Kind::Io) return {};
  } else if (auto record = parse_profiles_record(*text)) {
    return *record;
  }
  // Damaged or oversized: keep it for the user instead of letting the next write replace it.
  fs::path aside = path;
  aside += ".bad";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) base::log::warn(kProfilesLog, "claude_app_shortcuts: could not keep the damaged profiles file: {}", ec.message());
  else base::log::warn(kProfilesLog, "claude_app_shortcuts: kept a damaged profiles file as {}", aside.string());
  return {};
}

bool valid_text_path(const fs::path& path) { return base::text::is_valid_utf8(path.native()); }

std::string profiles_record_json(const ClaudeProfilesRecord& record) {
  base::json::Ordered root = base::json::Ordered::object();
  auto folders = base::json::Ordered::array();
  for (const auto& folder : record.folders) folders.push_back(folder.native());
  auto pairs = base::json::Ordered::array();
  for (const auto& [profile, setting] : record.turned_off) {
    base::json::Ordered pair = base::json::Ordered::array();
    pair.push_back(profile ? base::json::Ordered(profile->native()) : base::json::Ordered(nullptr));
    pair.push_back(std::string(lib::name_of(setting)));
    pairs.push_back(std::move(pair));
  }
  root["folders"] = std::move(folders);
  root["turnedOff"] = std::move(pairs);
  return base::json::dump(root);
}

std::expected<void, std::string> write_profiles_record(const ClaudeProfilesRecord& record, const fs::path& path) {
  bool valid = valid_text_path(path);
  for (const auto& folder : record.folders) valid = valid && valid_text_path(folder);
  for (const auto& pair : record.turned_off) valid = valid && (!pair.first || valid_text_path(*pair.first));
  if (!valid) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return claude_app_turn_off::write_file_atomically(path, profiles_record_json(record));
}

bool remember_running_folders(ClaudeProfilesRecord& record, std::span<const ClaudeAppProcess> processes) {
  bool grew = false;
  for (const auto& process : processes) {
    if (process.profile.kind != claude_app_process::ClaudeProcessProfile::Kind::Custom) continue;
    if (!valid_text_path(process.profile.folder)) continue;
    grew = record.folders.insert(process.profile.folder).second || grew;
  }
  return grew;
}

std::vector<fs::path> existing_profile_folders(std::span<const ClaudeAppProcess> processes,
                                               const std::set<fs::path>& remembered) {
  std::set<fs::path> found;
  auto consider = [&](const fs::path& folder) {
    if (valid_text_path(folder) && is_dir(folder)) found.insert(folder);
  };
  for (const auto& process : processes)
    if (process.profile.kind == claude_app_process::ClaudeProcessProfile::Kind::Custom) consider(process.profile.folder);
  for (const auto& folder : remembered) consider(folder);
  return {found.begin(), found.end()};
}

std::vector<Profile> list_profiles(std::span<const fs::path> standard_files, std::span<const ClaudeAppProcess> processes,
                                   const std::set<fs::path>& remembered) {
  std::vector<Profile> out;
  const auto folders = standard_config_folders(standard_files);
  if (std::any_of(folders.begin(), folders.end(), is_dir)) out.push_back(std::nullopt);
  for (auto& folder : existing_profile_folders(processes, remembered)) out.push_back(std::move(folder));
  return out;
}

fs::path normalize_folder(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  fs::path out;
  for (const auto& part : resolved) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

std::optional<ClaudeAppProcess> chromium_main_user_data_dir(std::uint32_t pid,
                                                           const std::optional<std::vector<std::string>>& arguments,
                                                           std::optional<fs::path> image_path,
                                                           std::span<const fs::path> standard_folders) {
  namespace peer = companion_core::korvel_browser::host_peer_windows;
  using Kind = claude_app_process::ClaudeProcessProfile::Kind;
  ClaudeAppProcess process;
  process.pid = pid;
  process.image_path = std::move(image_path);
  if (!arguments) return process;  // Unknown
  if (peer::switch_value(*arguments, "type", true)) return std::nullopt;
  auto value = peer::switch_value(*arguments, "user-data-dir", true);
  if (!value) {
    process.profile.kind = Kind::Default;
    return process;
  }
  process.user_data_dir = *value;
  const fs::path given(*value);
  if (!given.is_absolute()) return process;  // Unknown
  const fs::path folder = normalize_folder(given);
  for (const auto& standard : standard_folders) {
    if (normalize_folder(standard) == folder) {
      process.profile.kind = Kind::Default;
      return process;
    }
  }
  process.profile = {Kind::Custom, folder};
  return process;
}

}  // namespace app_lib::claude_app_shortcuts
