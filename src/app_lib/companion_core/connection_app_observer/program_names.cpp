#include "app_lib/companion_core/connection_app_observer/program_names.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/windows_browser/one_line.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::connection_app_observer {

namespace {

namespace fs = std::filesystem;

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::string> answers;
};
Cache& cache() {
  static Cache c;
  return c;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string exe_file_description_in(const std::string& path, const web_browser_windows::EntryFolders& folders) {
  const fs::path wanted(path);
  std::optional<std::string> by_file, by_name;
  for (const auto& dir : folders.data) {
    std::error_code ec;
    for (fs::directory_iterator it(dir / "applications", ec), end; !ec && it != end && !by_file; it.increment(ec)) {
      const fs::path entry_path = it->path();
      if (entry_path.extension() != ".desktop") continue;
      const std::string id = entry_path.filename().string();
      auto program = web_browser_windows::entry_program(id, folders);
      if (!program) continue;
      std::ifstream in(entry_path);
      std::stringstream text;
      text << in.rdbuf();
      const auto entry = web_browser_windows::parse_desktop_entry(text.str());
      if (entry.hidden || !entry.name || base::text::trim_white_space(*entry.name).empty()) continue;
      if (same_file(*program, wanted)) by_file = *entry.name;
      else if (!by_name && fs::path(*program).filename() == wanted.filename()) by_name = *entry.name;
    }
    if (by_file) break;
  }
  if (by_file) return *by_file;
  if (by_name) return *by_name;
  return base::text::decode_utf8_lossy(path);
}

std::string exe_file_description(const std::string& path) {
  {
    std::lock_guard lock(cache().mutex);
    if (auto it = cache().answers.find(path); it != cache().answers.end()) return it->second;
  }
  std::string answer = exe_file_description_in(path, web_browser_windows::EntryFolders::from_environment());
  std::lock_guard lock(cache().mutex);
  return cache().answers.emplace(path, std::move(answer)).first->second;
}

std::string app_display_name(const std::string& path) {
  if (const auto* row = korvel_browser::browser_for_executable(path)) return std::string(row->app_name);
  return windows_browser::one_line_text(exe_file_description(path));
}

}  // namespace app_lib::companion_core::connection_app_observer
