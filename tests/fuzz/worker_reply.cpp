// The dictation worker's reply lines: any bytes as one line, parsed and read as a transcript.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/whisper_worker/whisper_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return 0;
  auto parsed = app_lib::whisper_stream::parse_worker_reply(value);
  if (parsed) {
    for (const auto& s : parsed->speech_segments) {
      if (s.text.empty() || !(s.start_ms <= s.end_ms)) __builtin_trap();
    }
  }
  return 0;
}
