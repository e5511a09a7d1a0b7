#include "installer_handoff/installer_handoff.hpp"

#include <algorithm>

namespace app_lib::installer_handoff {

std::optional<std::string> action_from_args(const std::vector<std::string>& args) {
  const auto flag = std::find(args.begin(), args.end(), kLaunchActionArg);
  if (flag == args.end() || std::next(flag) == args.end()) return std::nullopt;
  const std::string& value = *std::next(flag);
  for (std::string_view name : kLaunchActions)
    if (value == name) return std::string(name);
  return std::nullopt;
}

}  // namespace app_lib::installer_handoff
