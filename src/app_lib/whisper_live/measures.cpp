#include "app_lib/whisper_live/measures.hpp"

#include <algorithm>
#include <cmath>

namespace app_lib::whisper_live {

std::vector<double> window_rms(std::span<const float> samples, std::size_t window) {
  std::vector<double> out;
  if (window == 0) return out;
  for (std::size_t at = 0; at < samples.size(); at += window) {
    const std::size_t n = std::min(window, samples.size() - at);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = samples[at + i];
      sum += v * v;
    }
    out.push_back(std::sqrt(sum / static_cast<double>(n)));
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> speech_span(std::span<const float> samples, std::uint32_t sample_rate) {
  std::size_t window = sample_rate / 50;
  if (window < 2) window = 1;
  const auto rms = window_rms(samples, window);
  if (rms.empty()) return std::nullopt;
  auto sorted = rms;
  // A window holding NaN sorts last (a total order, whatever the samples).
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  const double threshold = std::max(4.0 * sorted[sorted.size() / 10], 0.005);
  // A window of NaN samples is never loud.
  const auto loud = [&](double v) { return v >= threshold; };
  const auto first = std::find_if(rms.begin(), rms.end(), loud);
  if (first == rms.end()) return std::nullopt;
  const auto last = std::find_if(rms.rbegin(), rms.rend(), loud);
  const std::size_t first_index = static_cast<std::size_t>(first - rms.begin());
  const std::size_t last_index = rms.size() - 1 - static_cast<std::size_t>(last - rms.rbegin());
  const std::size_t lead = static_cast<std::size_t>(sample_rate) * 300 / 1000;
  const std::size_t start = first_index * window > lead ? first_index * window - lead : 0;
  const std::size_t end = std::min(samples.size(), (last_index + 1) * window + static_cast<std::size_t>(sample_rate) * 3 / 10);
  return std::pair(start, end);
}

std::string detection_summary(const whisper_stream::WorkerTranscript& result) {
  if (!result.detection) return {};
  std::string among;
  if (result.detection->among) {
    for (const auto& code : *result.detection->among) among += (among.empty() ? "" : ",") + code;
  } else {
    among = "all";
  }
  return " top=" + result.detection->first + " among=" + among;
}

}  // namespace app_lib::whisper_live
