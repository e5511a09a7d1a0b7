#include "shell/opener.hpp"

#include <fmt/format.h>

#include "base/process/process.hpp"

namespace shell {

std::expected<void, std::string> open_with_desktop(const std::string& url, const std::optional<std::string>& with) {
  // A leading "-" would be read as an option by the opener program.
  if (url.empty() || url.front() == '-')
    return std::unexpected(fmt::format("Cannot open \"{}\": not a URL", url));
  const std::string program = with.value_or("xdg-open");
  base::process::Command cmd({program, url});
  // What the opener starts (a browser, say) belongs to the user: it neither shares a group
  // that this program ends nor ends with this program.
  cmd.own_process_group = false;
  cmd.kill_on_parent_death = false;
  auto child = base::process::try_spawn(cmd);
  if (!child) return std::unexpected(fmt::format("Failed to start {}: {}", program, child.error().message()));
  // The opener may live as long as the program it starts; it is reaped in the background.
  child->detach();
  return {};
}

}  // namespace shell
