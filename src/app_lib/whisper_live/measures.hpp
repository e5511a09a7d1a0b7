#pragma once
// Measures of recorded speech shared by the dictation flows: the span of a recording that holds
// speech, and the summary of a transcript's language detection for the log.
//
// Threads: pure functions, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_lib/whisper_worker/whisper_stream.hpp"

namespace app_lib::whisper_live {

// The root mean square of each window of `window` samples (the last one may be shorter).
std::vector<double> window_rms(std::span<const float> samples, std::size_t window);

// The sample indices [start, end) that hold speech: from 300 ms before the first loud 20 ms window
// to 300 ms after the last one, a window being loud at 4 times the tenth-percentile level (at
// least 0.005). None when no window is loud.
std::optional<std::pair<std::size_t, std::size_t>> speech_span(std::span<const float> samples, std::uint32_t sample_rate);

// " top=<first> among=<a,b|all>", or nothing without a language detection.
std::string detection_summary(const whisper_stream::WorkerTranscript& result);

}  // namespace app_lib::whisper_live
