#include "app_lib/live_segment_audio/segment_store.hpp"

#include <algorithm>
#include <cmath>

namespace app_lib::live_segment_audio {

std::vector<float> SegmentAudio::samples() const {
  std::vector<float> out;
  out.reserve(total_samples);
  for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

SegmentAudio* LiveSegmentAudio::find(std::uint64_t segment_id) {
  for (auto& segment : segments_) {
    if (segment.segment_id == segment_id) return &segment;
  }
  return nullptr;
}

void LiveSegmentAudio::mark_closing(std::uint64_t segment_id) {
  closed_up_to_ = std::max(closed_up_to_, segment_id);
  if (auto* segment = find(segment_id)) segment->closing = true;
}

bool LiveSegmentAudio::append(std::uint64_t segment_id, std::span<const float> samples, bool echo_cancelled,
                              std::optional<std::pair<float, float>> levels, std::uint64_t tick_ms) {
  if (segment_id <= last_taken_) return false;
  SegmentAudio* segment = find(segment_id);
  if (segment == nullptr) {
    if (segments_.size() >= kMaxSegments) {
      release(segments_.front());
      segments_.pop_front();  // its unfinished stream is cancelled as it goes
    }
    SegmentAudio fresh;
    fresh.segment_id = segment_id;
    fresh.closing = segment_id <= closed_up_to_;
    const double start = static_cast<double>(tick_ms) - static_cast<double>(samples.size()) * 1000.0 / kSampleRate;
    if (std::isfinite(start)) fresh.start_ms = start;
    if (factory_) fresh.feed = factory_(segment_id);
    segments_.push_back(std::move(fresh));
    segment = &segments_.back();
  }
  const std::uint64_t frame_index = segment->frames_seen++;
  if (!(echo_cancelled && segment->sample_rate == kSampleRate)) ++segment->unclean_frames;
  const std::uint64_t bytes = samples.size() * 4ull;
  if (stored_bytes_ + bytes > kMaxStoredBytes) {
    segment->overflowed = true;
  } else {
    double squares = 0.0;
    for (float s : samples) squares += static_cast<double>(s) * s;
    SegmentFrame frame;
    frame.rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())));
    frame.frame_index = frame_index;
    frame.sample_offset = segment->total_samples;
    segment->frames.push_back(frame);
    std::span<const float> rest = samples;
    while (!rest.empty()) {
      if (segment->chunks.empty() || segment->chunks.back().size() == segment->chunks.back().capacity()) {
        segment->chunks.emplace_back().reserve(std::max(kBlockSamples, rest.size()));
      }
      auto& block = segment->chunks.back();
      const std::size_t n = std::min(rest.size(), block.capacity() - block.size());
      block.insert(block.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
      rest = rest.subspan(n);
    }
    segment->total_samples += samples.size();
    if (segment->feed && segment->feed->audio && segment->feed->shared) {
      whisper_stream::push_live_audio(*segment->feed->audio, *segment->feed->shared, samples, kSampleRate);
    }
    stored_bytes_ += bytes;
  }
  const bool clean = segment->unclean_frames == 0;
  if (levels && !segment->frames.empty() && segment->frames.back().frame_index + 1 == segment->frames_seen) {
    auto& last = segment->frames.back();
    last.has_levels = true;
    last.levels = *levels;
    track_coupling(segment_id, levels->first, levels->second, last.rms);
  }
  return clean;
}

void LiveSegmentAudio::track_coupling(std::uint64_t segment_id, float mic, float reference, float rms) {
  if (block_.frames == 0) block_.quiet = true;
  block_.mic_sum += mic * mic;
  block_.reference_sum += reference * reference;
  block_.quiet = block_.quiet && rms < 0.005f;
  if (++block_.frames < kCouplingBlockFrames) return;
  const float mean_reference = block_.reference_sum / static_cast<float>(block_.frames);
  if (mean_reference >= 9e-6f && block_.quiet) {
    if (history_.size() >= kCouplingHistory) history_.pop_front();
    history_.emplace_back(segment_id, block_.mic_sum / block_.reference_sum);
  }
  block_ = Block{};
}

std::optional<float> LiveSegmentAudio::echo_coupling_percentile(std::uint64_t segment_id) const {
  std::vector<float> ratios;
  for (const auto& [id, ratio] : history_) {
    if (id != segment_id) ratios.push_back(ratio);
  }
  if (ratios.size() < 8) return std::nullopt;
  std::sort(ratios.begin(), ratios.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
  return ratios[ratios.size() * 20 / 100];
}

TakenSegment LiveSegmentAudio::take_segment(std::uint64_t segment_id, voice_clock::Instant mark) {
  TakenSegment taken{std::nullopt, mark, segment_id};
  auto it = std::find_if(segments_.begin(), segments_.end(),
                         [&](const SegmentAudio& s) { return s.segment_id == segment_id && s.closing; });
  if (it == segments_.end()) return taken;
  taken.audio = std::move(*it);
  segments_.erase(it);
  taken.audio->echo_coupling = echo_coupling_percentile(segment_id);
  release(*taken.audio);
  last_taken_ = std::max(last_taken_, segment_id);
  for (auto older = segments_.begin(); older != segments_.end();) {
    if (older->segment_id <= last_taken_) {
      release(*older);
      older = segments_.erase(older);
    } else {
      ++older;
    }
  }
  return taken;
}

}  // namespace app_lib::live_segment_audio
