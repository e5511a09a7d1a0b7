// The speech-detection workers' output: any bytes cut at an arbitrary point, split into capped
// reply lines and read by the two detectors' reply checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/local_vad_worker/worker_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lw = app_lib::local_vad_worker;
  if (size == 0) return 0;
  const std::size_t cut = data[0] % (size);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const lw::VadFrame frame{"cap", 1, 1, 48000, "AAAA", false, false};
  lw::ReplyLineSplitter splitter;
  auto on_item = [&](lw::ReplyLineSplitter::Item item) {
    if (auto* value = std::get_if<nlohmann::json>(&item)) {
      (void)lw::parse_vad_reply(frame, *value, std::chrono::milliseconds(0));
      (void)lw::parse_wake_reply(frame, *value);
    }
    return true;
  };
  const std::size_t first = cut < bytes.size() ? cut : bytes.size();
  if (splitter.feed(bytes.substr(0, first), on_item)) (void)splitter.feed(bytes.substr(first), on_item);
  return 0;
}
