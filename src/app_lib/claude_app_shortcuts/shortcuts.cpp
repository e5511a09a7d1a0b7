#include "app_lib/claude_app_shortcuts/shortcuts.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::claude_app_shortcuts {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kShortcutsLog = "app_lib::claude_app_shortcuts";
constexpr std::size_t kSettingsLimit = 1'048'576;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> key_name(std::string_view piece) {
  const std::string p = ascii_lower(piece);
  struct Row {
    std::string_view piece, name;
  };
  static constexpr Row kRows[] = {
      {"ctrl", "Control"}, {"control", "Control"}, {"commandorcontrol", "Control"}, {"cmdorctrl", "Control"},
      {"alt", "Alt"},      {"option", "Alt"},      {"shift", "Shift"},              {"meta", "Meta"},
      {"super", "Meta"},   {"cmd", "Meta"},        {"command", "Meta"},             {"space", "Space"},
      {"enter", "Enter"},  {"return", "Enter"},    {"esc", "Escape"},               {"escape", "Escape"},
      {"tab", "Tab"},      {"delete", "Delete"},   {"backspace", "Backspace"},      {"capslock", "CapsLock"},
      {"up", "ArrowUp"},   {"down", "ArrowDown"},  {"left", "ArrowLeft"},           {"right", "ArrowRight"},
  };
  for (const auto& row : kRows)
    if (p == row.piece) return std::string(row.name);
  if (p.size() == 1 && p[0] >= 'a' && p[0] <= 'z') return std::string("Key") + static_cast<char>(p[0] - 'a' + 'A');
  if (p.size() == 1 && p[0] >= '0' && p[0] <= '9') return std::string("Digit") + p[0];
  if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f' && p[1] != '0') {
    unsigned number = 0;
    auto [end, err] = std::from_chars(p.data() + 1, p.data() + p.size(), number);
    if (err == std::errc() && end == p.data() + p.size() && number >= 1 && number <= 24)
      return "F" + std::to_string(number);
  }
  return std::nullopt;
}

std::optional<std::string> read_settings_text(const fs::path& path) {
  // At most the first 1 MiB; a longer file is cut there.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kSettingsLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string profile_name(const Profile& profile) {
  if (!profile) return "Claude";
  const fs::path last = profile->filename();
  if (last.empty()) return "Claude";
  return base::text::decode_utf8_lossy(last.native());
}

}  // namespace

std::optional<std::vector<std::string>> normalize_accelerator(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    std::string_view piece = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    piece = base::text::trim_white_space(piece);
    if (piece.empty()) return std::nullopt;
    auto name = key_name(piece);
    if (!name) return std::nullopt;
    keys.push_back(std::move(*name));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

std::vector<ClaudeShortcut> parse_preferences(const std::vector<ProfileSettings>& profiles) {
  std::vector<ClaudeShortcut> out;
  const bool named = profiles.size() >= 2;
  for (const auto& [profile, text] : profiles) {
    if (!text) continue;
    auto root = base::json::parse(*text);
    if (!root) continue;
    if (root->is_object()) {
      auto preferences = root->find("preferences");
      if (preferences != root->end() && preferences->is_object()) {
        auto enabled = preferences->find("legacyQuickEntryEnabled");
        if (enabled != preferences->end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
      }
    } else {
      continue;
    }
    auto shortcut = root->find("globalShortcut");
    if (shortcut == root->end() || !shortcut->is_string()) continue;
    auto keys = normalize_accelerator(shortcut->get_ref<const std::string&>());
    if (!keys) continue;
    ClaudeProfile entry;
    if (profile) entry.dir = base::text::decode_utf8_lossy(profile->native());
    if (named) entry.name = profile_name(profile);
    auto same = std::find_if(out.begin(), out.end(), [&](const ClaudeShortcut& s) {
      return s.setting == ClaudeSetting::quick_entry && s.keys == *keys && s.gesture == "chord";
    });
    if (same != out.end()) {
      same->profiles.push_back(std::move(entry));
    } else {
      out.push_back({ClaudeSetting::quick_entry, std::move(*keys), "chord", {std::move(entry)}});
    }
  }
  return out;
}

std::vector<ClaudeShortcut> read_shortcuts_blocking(const ClaudeHost& host, const fs::path& record_path) {
  const auto processes = claude_app_process::running_claude_processes(host);
  std::set<fs::path> remembered;
  {
    std::lock_guard lock(profiles_lock());
    auto record = read_profiles_record(record_path);
    if (remember_running_folders(record, processes)) {
      if (auto written = write_profiles_record(record, record_path); !written)
        base::log::warn(kShortcutsLog, "claude_app_shortcuts: could not remember Claude's profiles: {}", written.error());
    }
    remembered = std::move(record.folders);
  }
  const auto standard = standard_config_files(host);
  std::vector<ProfileSettings> settings;
  for (auto& profile : list_profiles(standard, processes, remembered)) {
    std::optional<std::string> text;
    for (const auto& candidate : config_candidates_for_profile(profile, standard)) {
      if ((text = read_settings_text(candidate))) break;
    }
    settings.emplace_back(std::move(profile), std::move(text));
  }
  return parse_preferences(settings);
}

base::json::Ordered shortcuts_json(const std::vector<ClaudeShortcut>& shortcuts) {
  auto out = base::json::Ordered::array();
  for (const auto& shortcut : shortcuts) {
    base::json::Ordered item = base::json::Ordered::object();
    item["setting"] = std::string(lib::name_of(shortcut.setting));
    item["keys"] = shortcut.keys;
    item["gesture"] = shortcut.gesture;
    auto profiles = base::json::Ordered::array();
    for (const auto& profile : shortcut.profiles) {
      base::json::Ordered p = base::json::Ordered::object();
      p["dir"] = profile.dir ? base::json::Ordered(*profile.dir) : base::json::Ordered(nullptr);
      p["name"] = profile.name ? base::json::Ordered(*profile.name) : base::json::Ordered(nullptr);
      profiles.push_back(std::move(p));
    }
    item["profiles"] = std::move(profiles);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace app_lib::claude_app_shortcuts
