#pragma once
// Has an installed browser only just been started? True when its earliest running process (same
// executable file name and, ignoring ASCII case, the same full image path) began at most 20 s
// ago. Blocking (a walk over the process list); keeps no state; never fails: every failure is
// "not recent".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::windows_browser {

// Times are file times: 100-nanosecond units since 1601-01-01 UTC.
inline constexpr std::uint64_t kJustStartedLimit = 200'000'000;  // 20 s

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string executable_name;            // as the process list gives it
  std::optional<std::string> image_path;  // none when the process cannot be opened
  std::optional<std::uint64_t> creation_time;
};

// What the check reads of the system.
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // The executable path of the installed browser of that name, or an error text.
  virtual std::expected<std::string, std::string> find_installed_browser(const std::string& name) const = 0;
  // The running processes; none when the list cannot be read.
  virtual std::optional<std::vector<RunningProcess>> processes() const = 0;
  virtual std::uint64_t now_file_time() const = 0;
};

// This desktop's view: its installed browsers, the processes of /proc and their start times.
const BrowserHost& system_host();

struct JustStarted {
  bool recent = false;
  std::uint32_t pid = 0;  // meaningful only when recent
};

JustStarted browser_just_started(const std::string& name, const BrowserHost& host = system_host());

}  // namespace app_lib::windows_browser
