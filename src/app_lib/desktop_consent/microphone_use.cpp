#include "app_lib/desktop_consent/microphone_use.hpp"

#include <unistd.h>

#include <string>

#include "base/process/process.hpp"
#include "app_lib/claude_app_process.hpp"

namespace app_lib::desktop_consent {

namespace {

// The lower-cased file name of an executable path (the whole text when it has no "/").
std::string program_name(const std::string& executable) {
  const auto slash = executable.rfind('/');
  return claude_app_process::lower_unicode(slash == std::string::npos ? executable : executable.substr(slash + 1));
}

bool is_own_program(const std::string& name) { return name == "korvel-desktop" || name == "korvel-desktop.exe"; }

bool records_for_the_program(const std::string& name) {
  return name == "msedgewebview2.exe" || name == "speechruntime.exe";
}

// Follows parent links up to a bound (a cycle or a vanished process ends the walk).
bool descends_from(std::int64_t pid, std::int64_t ancestor) {
  for (int hops = 0; hops < 64 && pid > 1; ++hops) {
    auto stat = base::process::read_proc_stat(static_cast<pid_t>(pid));
    if (!stat) return false;
    if (stat->parent == ancestor) return true;
    pid = stat->parent;
  }
  return false;
}

}  // namespace

bool microphone_in_use_elsewhere(bool own_capture, const std::vector<platform::media::RecordingStream>& streams,
                                 const MicrophoneUseContext& context) {
  for (const auto& s : streams) {
    if (s.corked || s.from_monitor) continue;
    const auto name = program_name(s.executable);
    if (is_own_program(name)) continue;
    if (s.pid && *s.pid == context.own_pid) continue;
    if (own_capture) {
      if (records_for_the_program(name)) continue;
      if (s.pid && context.started_by_program && context.started_by_program(*s.pid)) continue;
    }
    return true;
  }
  return false;
}

bool microphone_in_use_elsewhere(bool own_capture) {
  auto streams = platform::media::pulse_recording_streams();
  if (!streams) return false;
  const std::int64_t self = ::getpid();
  return microphone_in_use_elsewhere(own_capture, *streams,
                                     {self, [self](std::int64_t pid) { return descends_from(pid, self); }});
}

}  // namespace app_lib::desktop_consent
