#pragma once
// Reading the dictation worker's transcript replies: a reply object becomes a WorkerTranscript or
// the failure text. A pure function of the reply, so it can be fuzzed.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::whisper_stream {

inline constexpr std::size_t kMaxSpeechSegments = 512;
inline constexpr std::size_t kMaxSegmentChars = 500;

struct SpeechSegment {
  std::string text;
  double start_ms = 0.0;
  double end_ms = 0.0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

struct LanguageDetection {
  std::string first;
  std::optional<std::vector<std::string>> among;
  friend bool operator==(const LanguageDetection&, const LanguageDetection&) = default;
};

struct WorkerTranscript {
  std::string text;
  std::vector<SpeechSegment> speech_segments;
  std::optional<std::string> language;
  std::optional<LanguageDetection> detection;
  std::optional<std::string> dropped;  // "loop", "runaway", "non_speech", "silence_phrase"
};

// 1 to 16 bytes of ASCII letters, digits and "-".
bool valid_language_code(const std::string& code);

std::expected<WorkerTranscript, std::string> parse_worker_reply(const nlohmann::json& reply);

}  // namespace app_lib::whisper_stream
