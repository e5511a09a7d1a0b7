#include "app_lib/windows_browser/just_started.hpp"

#include <chrono>

#include <unicode/unistr.h>

#include "base/text/utf8.hpp"

namespace app_lib::windows_browser {

namespace {

class NoBrowsers final : public BrowserHost {
 public:
  std::expected<std::string, std::string> find_installed_browser(const std::string& name) const override {
    return std::unexpected("No installed browser matches " + name);
  }
  std::optional<std::vector<RunningProcess>> processes() const override { return std::nullopt; }
  std::uint64_t now_file_time() const override {
    constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;  // 1601 to 1970 in 100 ns units
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kEpochOffset + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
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
  static const NoBrowsers host;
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
