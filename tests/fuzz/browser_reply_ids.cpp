// The id the browser host finds in a reply too large to keep, read a few bytes at a time: for any
// text that reads as one JSON value it is the id that value names as a reply (none when it names
// none), however the text is cut into pieces. The first byte picks the size of the pieces.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/native_host.hpp"
#include "app_lib/companion_core/korvel_browser/native_host_relay.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace kb = app_lib::companion_core::korvel_browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view text = fuzz::text(data + 1, size - 1);

  kb::native_host::TopLevelId whole;
  whole.feed(text);
  kb::native_host::TopLevelId cut;
  for (std::size_t at = 0; at < text.size(); at += piece) cut.feed(text.substr(at, piece));
  fuzz::check(whole.id() == cut.id(), "the id depends on how the text is cut");

  auto value = base::json::parse_outside(text, kb::host_channel::kMaxNesting);
  if (!value) return 0;
  fuzz::check(whole.id() == kb::native_host_relay::reply_id(*value), "the id is not the one the value names");
  return 0;
}
