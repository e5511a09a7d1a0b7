#pragma once
// The dictation worker's replies and streams: reading a transcript reply (a reply object becomes
// a WorkerTranscript or the failure text, a pure function of the reply, so it can be fuzzed), the
// streams waiting for their results (PendingStreams), the routing of one output line to its
// stream or to the one-shot requester, and writing a stream's request lines.
//
// Threads: PendingStreams and WorkerInput may be shared by the reader thread, the stream threads
// and the one-shot requester; each guards itself with its own mutex, and a stream's partial
// callback is never called while the map's mutex is held.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/voice_clock.hpp"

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

// ---- streams

inline constexpr std::string_view kStreamFailed = "the dictation stream failed";
inline constexpr std::string_view kWorkerStopped = "the dictation worker stopped";
inline constexpr std::string_view kStopsAcceptingAudio = "the dictation worker stopped accepting audio";

// A stream's final reply object, or its failure text.
using StreamAnswer = std::variant<nlohmann::json, std::string>;

// The stream's reply channel: one answer, sent once (later sends are dropped).
class StreamReply {
 public:
  void send(StreamAnswer answer);
  // The answer once it has come, waiting on `clock` until `until` at most.
  std::optional<StreamAnswer> take(voice_clock::VoiceClock& clock, voice_clock::Instant until);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<StreamAnswer> answer_;
  bool sent_ = false;
};

struct StreamReplySink {
  std::shared_ptr<StreamReply> reply;
  std::shared_ptr<const std::function<void(const std::string&)>> on_partial;
};

// The streams started and not yet answered, by stream id.
struct PendingStreams {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, StreamReplySink> sinks;
};

// Stores the sink (dropping one stored before under that id).
void register_stream(PendingStreams& pending, std::uint64_t stream, StreamReplySink sink);
// Removes the sink without a word.
void forget_stream(PendingStreams& pending, std::uint64_t stream);
// Removes the sink and sends it the text, if there was one.
void fail_stream(PendingStreams& pending, std::uint64_t stream, const std::string& error);
// Takes every sink out and sends each "the dictation worker stopped".
void fail_all_streams(PendingStreams& pending);

// Where one line of the worker's output went: to a stream (or ignored as a stream line), or to
// the one-shot requester (every line without "stream", JSON or not).
enum class LineRoute { Stream, OneShot };
LineRoute route_worker_line(PendingStreams& pending, std::string_view line);

// The worker's standard input, shared by whoever writes request lines.
struct WorkerInput {
  explicit WorkerInput(int owned_fd) : fd(owned_fd) {}
  WorkerInput(const WorkerInput&) = delete;
  WorkerInput& operator=(const WorkerInput&) = delete;
  ~WorkerInput();  // closes the descriptor: the worker reads the end of its input
  std::mutex mutex;
  int fd = -1;
  // Writes the whole line under the mutex; the error is the system's text.
  std::expected<void, std::string> write_line(std::string_view line);
};

// A stream request line; fails with "the dictation worker stopped accepting audio".
std::expected<void, std::string> write_stream_line(WorkerInput& input, std::string_view line);

}  // namespace app_lib::whisper_stream
