#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"

#include "base/cmdline.hpp"
#include "app_lib/companion_core/korvel_browser/native_host_relay.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel_windows {

std::pair<bool, int> run_native_host_if_requested() {
  if (!host_mode_requested(base::process_args())) return {false, 0};
  return {true, native_host_relay::run_host()};
}

}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
