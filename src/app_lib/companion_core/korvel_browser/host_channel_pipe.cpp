#include <string_view>

#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"
#include "platform/pipe.hpp"

namespace app_lib::companion_core::korvel_browser::host_channel_windows {

bool host_mode_requested(const std::vector<std::string>& args) {
  constexpr std::string_view prefix = "chrome-extension://";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() >= prefix.size() && std::string_view(args[i]).starts_with(prefix)) return true;
  }
  return false;
}

std::string pipe_name_in(const std::filesystem::path& runtime_dir) {
  return (runtime_dir / ("korvel-browser-" + platform::pipe::user_id_string())).string();
}

std::expected<std::string, std::string> pipe_name() {
  auto dir = platform::pipe::runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return pipe_name_in(*dir);
}

}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
