// What a later launch hands the running instance over its socket: read into a launch or refused.
// A launch that reads, written as a launching copy writes it, reads back as the same launch.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto launch = shell::parse_launch(std::string(fuzz::text(data, size)));
  if (!launch) return 0;
  const nlohmann::json frame{{"args", launch->args}, {"cwd", launch->cwd}};
  const auto again = shell::parse_launch(frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  fuzz::check(again && again->args == launch->args && again->cwd == launch->cwd, "a launch does not read back");
  return 0;
}
