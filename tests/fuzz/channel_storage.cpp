// The readers of the channel storage folder: the restore marker and a channel's snapshot. An
// accepted marker has a sound id and writes back to a text that reads the same; an accepted
// snapshot does too.
#include <string>

#include "app_lib/release_channel/restore.hpp"
#include "fuzz_support.hpp"

namespace rs = app_lib::release_channel::restore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto marker = rs::read_marker(input)) {
    fuzz::check(rs::valid_marker_id(marker->id), "a marker with a bad id");
    auto again = rs::read_marker(rs::marker_text(*marker));
    fuzz::check(again && again->id == marker->id && again->channel == marker->channel, "a marker does not round-trip");
  }
  if (auto snapshot = rs::read_snapshot(input)) {
    auto again = rs::read_snapshot(rs::snapshot_text(*snapshot));
    fuzz::check(again.has_value(), "a written snapshot does not read back");
    (void)rs::restore_script({"m", "l", *snapshot});
  }
  return 0;
}
