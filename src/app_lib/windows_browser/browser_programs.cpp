#include "app_lib/windows_browser/browser_programs.hpp"

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_browser {

namespace fs = std::filesystem;

std::optional<std::string> exe_from_command(std::string_view command) {
  std::string_view text = base::text::trim_white_space(command);
  if (text.starts_with('"')) {
    text.remove_prefix(1);
    auto close = text.find('"');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    return std::string(text.substr(0, close));
  }
  auto end = text.find_first_of(" \t");
  text = text.substr(0, end);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool is_packaged_launcher(const fs::path& exe) {
  const std::string name = exe.filename().string();
  if (name == "flatpak" || name == "snap") return true;
  // Snap's launchers are links to the snap program under /snap/bin.
  const std::string text = exe.string();
  return text.starts_with("/snap/") || text.starts_with("/var/lib/snapd/") ||
         text.find("/flatpak/exports/bin/") != std::string::npos;
}

std::optional<std::string> default_browser_entry() {
  // The mimeapps.list handler is what xdg-open follows; xdg-settings answers for desktops whose
  // setting lives elsewhere (and, outside a known desktop, from the x-www-browser alternative).
  if (auto listed = companion_core::korvel_browser::default_browser_entry(
          companion_core::korvel_browser::DesktopFolders::from_environment()))
    return listed;
  base::process::Command cmd({"xdg-settings", "get", "default-web-browser"});
  auto run = base::process::run_and_capture(cmd, {.timeout = std::chrono::seconds(5), .max_output = 4096});
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  std::string_view id = base::text::trim_white_space(run->out);
  if (id.empty() || !id.ends_with(".desktop") || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> default_browser_exe() {
  auto id = default_browser_entry();
  if (!id) return std::nullopt;
  return web_browser_windows::entry_program(*id, web_browser_windows::EntryFolders::from_environment());
}

std::vector<fs::path> install_roots() { return {fs::path("/")}; }

std::optional<fs::path> candidate_exe_paths(const companion_core::korvel_browser::BrowserDescriptor& row,
                                            const std::vector<fs::path>& roots) {
  for (const auto& root : roots)
    for (std::string_view exe : row.linux_executables) {
      const fs::path candidate = root / fs::path(std::string(exe)).relative_path();
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  return std::nullopt;
}

}  // namespace app_lib::windows_browser
