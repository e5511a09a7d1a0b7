#pragma once
// Stream transcription: audio pushed from the capture into a bounded queue (3000 chunks, at most
// 30 s waiting) is sent by the thread "dictation-stream" to the dictation worker as "stream-audio"
// lines of at least a quarter of a second; the stream's user ends it and waits for the worker's
// final result (15 s at most), or drops it, which cancels it. A stream that fell behind, failed or
// missed its time fails, and its recording is then transcribed in one go.
//
// Threads: the capture's thread pushes, the stream thread takes; the queue guards itself. The
// partial callback runs on the worker's reader thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_lib/whisper_worker/whisper_stream.hpp"

namespace app_lib::whisper_stt {
class WhisperStt;
}

namespace app_lib::whisper_stream {

inline constexpr std::size_t kQueueCapacity = 3000;
inline constexpr std::uint32_t kMaxBacklogSeconds = 30;
inline constexpr std::chrono::seconds kFinishWait{15};
inline constexpr std::string_view kFellBehind = "the dictation stream fell behind";
inline constexpr std::string_view kNotInTime = "the dictation stream did not finish in time";
inline constexpr std::string_view kNoWords = "the dictation stream ended without its words";

struct StreamChunk {
  std::vector<float> samples;  // empty: the end
  std::uint32_t sample_rate = 0;
  bool end() const { return samples.empty(); }
};

// The bounded audio queue of one stream.
class AudioQueue {
 public:
  enum class Offer { Accepted, Full, Closed };
  Offer offer(StreamChunk chunk);
  // The next chunk, waiting on `clock` until `until`; none on a time-out or when closed and empty
  // (`closed` says which).
  std::optional<StreamChunk> take(voice_clock::VoiceClock& clock, voice_clock::Instant until, bool& closed);
  std::optional<StreamChunk> try_take(bool& closed);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StreamChunk> chunks_;
  bool sender_gone_ = false, receiver_gone_ = false;
};

struct StreamShared {
  std::atomic<std::uint64_t> backlog{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> fell_behind{false};
};

// The handle of a stream; dropping it unfinished cancels the stream.
struct DictationStream {
  std::uint64_t id = 0;
  std::shared_ptr<AudioQueue> audio;
  std::shared_ptr<StreamShared> shared;
  std::shared_ptr<StreamReply> reply;
  bool finished = false;
  DictationStream() = default;
  DictationStream(DictationStream&&) noexcept = default;
  DictationStream& operator=(DictationStream&&) noexcept = default;
  ~DictationStream();
};

// Opens a stream for the on-device engine: its thread reaches the worker and sends the audio.
DictationStream open_stream(const std::shared_ptr<whisper_stt::WhisperStt>& state,
                            std::function<void(const std::string&)> on_partial);
// The capture side's push; never blocks.
void push_live_audio(AudioQueue& queue, StreamShared& shared, std::span<const float> samples, std::uint32_t sample_rate);
std::expected<WorkerTranscript, std::string> finish_stream(DictationStream& stream, voice_clock::VoiceClock& clock,
                                                           voice_clock::Instant deadline);

}  // namespace app_lib::whisper_stream
