// The dictation worker's output: any bytes cut at an arbitrary point into capped lines, each
// routed to the streams pending (ids 0 to 3) or to the one-shot requester.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_lib/whisper_worker/whisper_stream.hpp"
#include "app_lib/whisper_worker/whisper_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = app_lib::whisper_stream;
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ws::PendingStreams pending;
  for (std::uint64_t id = 0; id < 4; ++id) {
    ws::register_stream(pending, id, {std::make_shared<ws::StreamReply>(),
                                      std::make_shared<const std::function<void(const std::string&)>>(
                                          [](const std::string& text) {
                                            if (text.empty()) __builtin_trap();
                                          })});
  }
  app_lib::whisper_worker::OutputLineSplitter splitter;
  auto on_line = [&](std::string_view line) {
    (void)ws::route_worker_line(pending, line);
    return true;
  };
  const std::size_t first = cut < bytes.size() ? cut : bytes.size();
  if (splitter.feed(bytes.substr(0, first), on_line) && splitter.feed(bytes.substr(first), on_line)) {
    (void)splitter.finish(on_line);
  }
  ws::fail_all_streams(pending);
  return 0;
}
