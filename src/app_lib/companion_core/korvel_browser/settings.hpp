#pragma once
// The browser bridge's settings on disk: the lane agents work in and the browsers whose extension
// the user disconnected, each a small JSON file in the application's local data folder, and the
// one-piece write every settings file of the bridge uses.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "base/json/read.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::korvel_browser::settings {

inline constexpr const char* kLogTarget = "app_lib::companion_core::korvel_browser::settings";
inline constexpr const char* kDirUnknown = "the local app data directory is not known yet";
inline constexpr const char* kLaneFile = "korvel-browser.json";
inline constexpr const char* kDisconnectedFile = "korvel-browser-disconnected.json";

enum class Lane : std::uint8_t { yours, korvel };
std::string_view text_form(Lane lane);     // "yours"
std::string_view display_form(Lane lane);  // "Yours"
void json_read(const base::json::Node& node, Lane& out);
void json_write(base::json::Ordered& out, const Lane& value);

// The local data folder: set once (the first stored path stays), never cleared.
void remember_app_data_dir(const shell::App& app);
// Stores a folder when none is known yet; true when this call stored it.
bool remember_app_data_dir_path(const std::filesystem::path& dir);
std::optional<std::filesystem::path> app_data_dir();

Lane read_lane_settings();
std::expected<void, std::string> write_lane_settings(Lane lane);

std::set<BrowserId> read_disconnected_extensions();
// Never fails: missing → empty; unreadable or malformed → every browser (with a warning).
std::set<BrowserId> load_disconnected_file(const std::filesystem::path& path);
std::expected<std::set<BrowserId>, std::string> write_disconnected_extensions(BrowserId browser, bool disconnected);

// Every browser id.
std::set<BrowserId> all_browsers();

// The settings files' text: two-space pretty JSON in the record's key order, no final newline.
std::string render_settings(const nlohmann::ordered_json& record);

// Writes a record in one piece: a temporary file of a name no other writer uses in the same
// folder, flushed to disk, renamed over the target, then the folder flushed, so a reader sees the
// old or the new content and a crash leaves no torn file. Errors: "write korvel browser setting: "
// or "save korvel browser setting: " + the system's text; the temporary file never stays behind.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& target,
                                                     const nlohmann::ordered_json& record);

// Creates the local data folder (and parents): "create app data dir: " + the system's text.
std::expected<std::filesystem::path, std::string> ensure_app_data_dir();

}  // namespace app_lib::companion_core::korvel_browser::settings
