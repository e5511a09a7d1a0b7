#pragma once
// The web UI's application preview: which application a hint means, with its name, identifier
// and icon as a PNG data URL. Blocking (the blocking pool).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/windows_desktop_windows/installed_apps.hpp"

namespace app_lib::windows_app_preview {

// {appName, bundleId, iconDataUrl}, or the resolution's error, or "application icon is
// unavailable for NAME" when its icon cannot be drawn.
std::expected<nlohmann::ordered_json, std::string> preview_worker(
    windows_desktop_windows::Desktop& desktop, const windows_desktop_windows::AppServices& services,
    std::optional<std::string_view> hint, std::string_view own_identifier,
    const windows_desktop_windows::ExecutionTarget& target);

// The icon of a catalogue browser as installed here (the entry that starts one of its
// executables, else the entry of its name): "{short name} is not installed", "application icon
// is unavailable for {short name}".
std::expected<std::string, std::string> browser_icon_worker(const windows_desktop_windows::AppServices& services,
                                                            std::string_view browser_id);

}  // namespace app_lib::windows_app_preview
