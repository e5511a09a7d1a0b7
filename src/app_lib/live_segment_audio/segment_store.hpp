#pragma once
// The audio of a hands-free capture's segments, kept in memory until the voice session hands a
// finished segment to transcription: the samples in 1-second blocks, a record per stored append
// (its level, and the speech mark voice-activity detection adds), the segment's speech
// statistics, an estimate of how strongly the computer's own played sound reaches the raw
// microphone, and an optional stream transcription per segment fed as the audio arrives.
//
// Bounds: 6 segments, 64 MiB of samples over all of them, 24 coupling measurements.
//
// Threads: none of its own and no lock: it lives in the voice session record and is only used
// under the voice session's lock. A segment's stream shares only its atomics with its thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app_lib/voice_clock.hpp"
#include "app_lib/whisper_stt/stream_transcription.hpp"

namespace app_lib::live_segment_audio {

inline constexpr std::size_t kMaxSegments = 6;
inline constexpr std::uint64_t kMaxStoredBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kCouplingHistory = 24;
inline constexpr std::uint32_t kCouplingBlockFrames = 25;
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kBlockSamples = 48000;

enum class SpeechMark : std::uint8_t { NoSpeech = 0, Speech = 1, NotJudged = 2 };

struct SegmentFrame {
  bool has_levels = false;
  std::pair<float, float> levels{0.0f, 0.0f};  // microphone before cancellation, smoothed reference
  float rms = 0.0f;
  std::uint64_t frame_index = 0;
  std::uint64_t sample_offset = 0;
  SpeechMark speech = SpeechMark::NotJudged;
};

struct SegmentAudio {
  std::optional<double> start_ms;  // tick count of the first sample
  std::optional<whisper_stream::DictationStream> feed;
  std::vector<std::vector<float>> chunks;
  std::vector<SegmentFrame> frames;
  std::optional<float> echo_coupling;
  double vad_sum = 0.0;
  double vad_peak = 0.0;
  std::int32_t vad_frames = 0;
  std::int32_t vad_starts = 0;
  bool in_speech = false;
  std::uint64_t segment_id = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t frames_seen = 0;
  std::uint64_t unclean_frames = 0;
  std::uint64_t vad_answers = 0;
  std::uint32_t sample_rate = kSampleRate;
  bool overflowed = false;
  bool closing = false;
  bool had_speech = false;

  // The stored samples in order.
  std::vector<float> samples() const;
};

// The stream of a new segment, or none.
using SegmentFeedFactory = std::function<std::optional<whisper_stream::DictationStream>(std::uint64_t segment_id)>;

struct TakenSegment {
  std::optional<SegmentAudio> audio;
  voice_clock::Instant mark{};
  std::uint64_t segment_id = 0;
};

class LiveSegmentAudio {
 public:
  // `tick_ms`: the tick count now (for a new segment's start).
  bool append(std::uint64_t segment_id, std::span<const float> samples, bool echo_cancelled,
              std::optional<std::pair<float, float>> levels, std::uint64_t tick_ms);
  TakenSegment take_segment(std::uint64_t segment_id, voice_clock::Instant mark);
  std::optional<float> echo_coupling_percentile(std::uint64_t segment_id) const;

  SegmentAudio* find(std::uint64_t segment_id);
  // Marks the segment closing; one that has no audio yet (its frames are still on their way
  // through the echo lane) is closing from its first append.
  void mark_closing(std::uint64_t segment_id);
  void set_feed_factory(SegmentFeedFactory factory) { factory_ = std::move(factory); }
  // Back to the empty store (the factory too).
  void reset() { *this = LiveSegmentAudio(); }

  const std::deque<SegmentAudio>& segments() const { return segments_; }
  std::uint64_t stored_bytes() const { return stored_bytes_; }
  std::uint64_t last_taken() const { return last_taken_; }
  const std::deque<std::pair<std::uint64_t, float>>& coupling_history() const { return history_; }

 private:
  void track_coupling(std::uint64_t segment_id, float mic, float reference, float rms);
  void release(const SegmentAudio& segment) { stored_bytes_ -= segment.total_samples * 4; }

  std::deque<SegmentAudio> segments_;
  struct Block {
    float mic_sum = 0.0f;
    float reference_sum = 0.0f;
    std::uint32_t frames = 0;
    bool quiet = false;
  } block_;
  std::deque<std::pair<std::uint64_t, float>> history_;
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t last_taken_ = 0;
  std::uint64_t closed_up_to_ = 0;
  SegmentFeedFactory factory_;
};

}  // namespace app_lib::live_segment_audio
