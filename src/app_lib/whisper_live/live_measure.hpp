#pragma once
// What the live segment transcription measures of a segment before it transcribes it: the speech
// span (where the loud part of the audio lies), the long-silence cut (a leading pause of 5 s or
// more is cut away), the echo evidence (how much of the microphone was the computer's own played
// sound), the spoken-language memory, and the media-phrase table of video sign-offs. Pure
// functions, except the memory (its own mutex) and the sound-elsewhere cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/live_segment_audio/segment_store.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/whisper_live/measures.hpp"
#include "app_lib/whisper_worker/whisper_stream.hpp"

namespace app_lib::whisper_live {

inline constexpr double kMediaMarginDb = 10.0;

struct SpokenLanguageMemory {
  std::mutex mutex;
  std::optional<std::pair<std::string, voice_clock::Instant>> stored;
};

// One hands-free capture's language setting (a code or "auto") and its memory.
struct LiveOptions {
  std::string language = "auto";
  SpokenLanguageMemory memory;
};

std::uint64_t long_silence_cut(const std::vector<live_segment_audio::SegmentFrame>& frames, std::uint32_t sample_rate);

enum class EvidenceKind : std::uint32_t { Measured = 0, WithMargin = 1, None = 2 };
struct EchoEvidence {
  EvidenceKind kind = EvidenceKind::None;
  float margin_db = 0.0f;
  float mic_db = 0.0f;
  float reference_db = 0.0f;
  bool media_playing = false;
  bool reference_silent = false;
  bool reference_blind = false;
};
// `playing_elsewhere` is asked only when the reference is not silent.
EchoEvidence measure_echo_evidence(const std::vector<live_segment_audio::SegmentFrame>& frames,
                                   std::optional<float> echo_coupling, const std::function<bool()>& playing_elsewhere);
std::string format_echo_evidence(const EchoEvidence& evidence);

void remember_language(SpokenLanguageMemory& memory, std::uint64_t speech_ms, const whisper_stream::WorkerTranscript& result,
                       voice_clock::Instant now);
std::optional<std::string> recent_language(SpokenLanguageMemory& memory, voice_clock::Instant now);

// The text's normalised phrases in order (only letters and digits, lower-cased).
std::vector<std::string> split_phrases(std::string_view text);
bool is_media_phrase(std::string_view text);

// Whether sound plays elsewhere, the answer kept for 2 s.
class SoundElsewhereCache {
 public:
  explicit SoundElsewhereCache(std::function<bool()> check) : check_(std::move(check)) {}
  bool playing(voice_clock::Instant now);

 private:
  std::function<bool()> check_;
  std::mutex mutex_;
  std::optional<std::pair<voice_clock::Instant, bool>> cached_;
};

}  // namespace app_lib::whisper_live
