#include "companion_core/korvel_browser/host_channel_windows.hpp"

#include <cstdio>
#include <string_view>

#include "base/cmdline.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel_windows {

// Role test only: the relay itself is not part of this build yet.
std::pair<bool, int> run_native_host_if_requested() {
  const auto& args = base::process_args();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]).starts_with("chrome-extension://")) {
      std::fputs("korvel browser host: not available\n", stderr);
      return {true, 1};
    }
  }
  return {false, 0};
}

}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
