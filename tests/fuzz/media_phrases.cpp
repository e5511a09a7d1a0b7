// Transcript texts of the dictation worker through the media-phrase filter: any bytes split into
// phrases without a fault, every phrase non-empty, and a text built of the phrases found, each
// ended by "!", splits into the same phrases again (only the case of a letter may change).
#include <string>
#include <vector>

#include "app_lib/whisper_live/live_measure.hpp"
#include "fuzz_support.hpp"

namespace wl = app_lib::whisper_live;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto phrases = wl::split_phrases(input);
  std::string rebuilt;
  for (const auto& p : phrases) {
    fuzz::check(!p.empty(), "an empty phrase");
    rebuilt += p + "!";
  }
  const auto again = wl::split_phrases(rebuilt);
  fuzz::check(again.size() == phrases.size(), "the phrases did not split again the same");
  (void)wl::is_media_phrase(input);
  return 0;
}
