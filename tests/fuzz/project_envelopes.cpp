// Answers of the service's projects API: a list envelope and a one-project envelope. An accepted
// answer writes every project with its fourteen keys, and the written project reads back equal.
#include <string>

#include "app_lib/projects_cache/project.hpp"
#include "fuzz_support.hpp"

namespace {

namespace pc = app_lib::projects_cache;

void check_round_trip(const pc::Project& project) {
  const auto written = pc::project_json(project);
  fuzz::check(written.size() == 14, "a written project without its fourteen keys");
  const std::string body = "{\"data\":" + written.dump() + "}";
  auto again = pc::read_project(body);
  fuzz::check(again.has_value(), "a written project does not read back");
  fuzz::check(*again == project, "a written project reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto list = pc::read_project_list(input))
    for (const auto& project : *list) check_round_trip(project);
  if (auto one = pc::read_project(input)) check_round_trip(*one);
  return 0;
}
