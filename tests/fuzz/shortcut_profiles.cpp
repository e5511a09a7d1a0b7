// The shortcut commands' record of Claude profiles (claude-profiles.json): read into remembered
// folders and turned-off shortcuts, or refused. A record that reads, written as the program
// writes it, reads back as the same record.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/claude_app_shortcuts/profiles.hpp"
#include "fuzz_support.hpp"

namespace cs = app_lib::claude_app_shortcuts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = cs::parse_profiles_record(fuzz::text(data, size));
  if (!record) return 0;
  const auto again = cs::parse_profiles_record(cs::profiles_record_json(*record));
  fuzz::check(again && *again == *record, "the written record does not read back");
  return 0;
}
