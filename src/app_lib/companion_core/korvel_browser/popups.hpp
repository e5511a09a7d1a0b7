#pragma once
// The pop-up closing setting: the user's choice on closing cookie banners and pop-ups, the
// extension's reports about pop-ups turned into notices for the web UI, and the pop-up hint.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace app_lib::companion_core::korvel_browser {

// Keeps the first application handle given (later ones are dropped); events of the bridge go
// through it.
void remember_app_handle(const shell::App& app);

namespace popups {

inline constexpr const char* kLogTarget = "app_lib::companion_core::korvel_browser::popups";
inline constexpr const char* kPopupsFile = "korvel-browser-popups.json";
inline constexpr const char* kHintFile = "korvel-browser-popups-hint.json";
inline constexpr std::uint64_t kHintSpacingSeconds = 600;

bool read_close_popups();
std::expected<void, std::string> write_close_popups(bool on);
std::expected<void, std::string> mark_popup_hint_shown();
void on_popup_seen(const nlohmann::json& report);
void on_popup_cleared(const nlohmann::json& report);

// A site as the extension reports it: 1 to 253 bytes of ASCII letters, digits, "-" and ".".
bool valid_site(const nlohmann::json& site);

// The hint record: when it was last shown and how often; none when missing or not version 1.
struct HintRecord {
  std::uint64_t hinted_at = 0;
  std::uint32_t shown = 0;
};
std::optional<HintRecord> read_popups_hint(const std::filesystem::path& path);
bool popups_hint_due(std::uint64_t now_seconds);
// A steps or navigate request's params with "popups" true when the user has pop-ups closed, else
// "spot_popups" true while the hint is due; anything but an object unchanged. Reads files.
nlohmann::json popup_policy(nlohmann::json params);

// The clock of this module, in whole seconds since the epoch (tests replace it).
void set_clock_for_tests(std::uint64_t (*now_seconds)());

}  // namespace popups
}  // namespace app_lib::companion_core::korvel_browser
