#include "app_lib/windows_browser/just_started.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unicode/unistr.h>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::windows_browser {

namespace {

constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;  // 1601 to 1970 in 100 ns units

// This desktop: the browser's program from its desktop entry (a catalogue browser's installed
// binary, not the launcher script in front of it), the processes of /proc, and their start times
// from the boot time and their start ticks.
class LinuxBrowsers final : public BrowserHost {
 public:
  std::expected<std::string, std::string> find_installed_browser(const std::string& name) const override {
    auto found = web_browser_windows::find_installed_browser(name);
    if (!found) return std::unexpected(found.error());
    namespace kb = companion_core::korvel_browser;
    if (const kb::BrowserDescriptor* row = kb::browser_for_executable(found->exe)) {
      for (std::string_view exe : row->linux_executables) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::string(exe), ec)) return std::string(exe);
      }
    }
    return found->exe;
  }
  std::optional<std::vector<RunningProcess>> processes() const override {
    const auto boot = boot_time();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks <= 0) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    if (ec) return std::nullopt;
    std::vector<RunningProcess> out;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::int32_t>(std::stol(name));
      auto path = companion_core::korvel_browser::host_peer_windows::process_image_path(pid);
      if (!path) continue;
      RunningProcess p;
      p.pid = static_cast<std::uint32_t>(pid);
      p.image_path = path->string();
      p.executable_name = path->filename().string();
      if (auto start = companion_core::korvel_browser::host_peer_windows::process_creation_time(pid)) {
        const std::uint64_t unix_100ns = *boot * 10'000'000ULL + *start * (10'000'000ULL / static_cast<std::uint64_t>(ticks));
        p.creation_time = kEpochOffset + unix_100ns;
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  std::uint64_t now_file_time() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kEpochOffset + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
  }

 private:
  static std::optional<std::uint64_t> boot_time() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
      if (line.starts_with("btime ")) {
        try {
          return std::stoull(line.substr(6));
        } catch (...) {
          return std::nullopt;
        }
      }
    }
    return std::nullopt;
  }
};

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

std::string file_name_of(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

const BrowserHost& system_host() {
  static const LinuxBrowsers host;
  return host;
}

JustStarted browser_just_started(const std::string& name, const BrowserHost& host) {
  auto executable = host.find_installed_browser(name);
  if (!executable) return {};
  const std::string file = file_name_of(*executable);
  if (file.empty()) return {};
  const std::string wanted = unicode_lower(file);
  auto processes = host.processes();
  if (!processes) return {};
  const RunningProcess* earliest = nullptr;
  for (const auto& process : *processes) {
    if (unicode_lower(process.executable_name) != wanted) continue;
    if (!process.image_path || !process.creation_time) continue;
    if (!base::text::equals_ignoring_ascii_case(*process.image_path, *executable)) continue;
    if (!earliest || *process.creation_time < *earliest->creation_time) earliest = &process;
  }
  if (!earliest) return {};
  const std::uint64_t now = host.now_file_time();
  const std::uint64_t created = *earliest->creation_time;
  const std::uint64_t age = created > now ? 0 : now - created;
  return {age <= kJustStartedLimit, earliest->pid};
}

}  // namespace app_lib::windows_browser
