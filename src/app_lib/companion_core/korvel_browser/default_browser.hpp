#pragma once
// The user's default web browser as a catalogue browser. Here the desktop's default handler of
// web links (the "x-scheme-handler/https" entry of the mimeapps.list files, in the XDG order)
// names a desktop entry; the entry's id or its Name= names the browser.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"

namespace app_lib::companion_core::korvel_browser {

// The catalogue browser whose short or application name equals `name` with white space trimmed
// (ASCII case-insensitive), among the rows with a Windows program (never Safari or Dia).
std::optional<BrowserId> find_browser_by_name(std::string_view name);

struct DesktopFolders {
  std::vector<std::filesystem::path> config;  // mimeapps.list folders, most important first
  std::vector<std::filesystem::path> data;    // folders holding applications/<id>
  static DesktopFolders from_environment();
};

// The default web browser's desktop entry id ("chromium.desktop"), or none.
std::optional<std::string> default_browser_entry(const DesktopFolders& folders);
// The catalogue browser of a desktop entry: by its id, else by its Name=.
std::optional<BrowserId> browser_of_entry(const std::string& entry, const DesktopFolders& folders);

// The default browser's id (the mimeapps.list handler, else the entry xdg-settings names), looked up at most once per 30 seconds (blocking: run it off the
// runtime's workers).
std::optional<BrowserId> cached_default_browser_id();

}  // namespace app_lib::companion_core::korvel_browser
