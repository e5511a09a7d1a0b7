#pragma once
// Spoken replies: the speak command's body, the audio cancel, the current reply playback (one
// slot that always holds the newest reply's clip), streaming synthesis chunk by chunk through the
// reply-voice helper, replies prepared ahead (the lookahead), and pause with its 6-second hold.
//
// Every new spoken reply that is not a duplicate and every audio cancel raise the speech request
// sequence; whatever belongs to an older value stops as "cancelled".
//
//   auto voice = std::make_shared<AgentVoice>(runtime);
//   auto state = voice->speak({.text = "Hello.", .voice = "eve", .utterance_id = "u1"});  // blocks
//
// Threads: every member may be called from any thread; speak and prepare block the calling
// thread (the runtime's blocking pool) for their whole work. Locks, never two at once except the
// helper lock of the worker around the playback lock: the duplicate record's, the playback lock,
// the prepared-clip lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/agent_voice_worker/worker.hpp"
#include "app_lib/audio_playback/output.hpp"
#include "app_lib/lib/commands/prepared_voice.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::agent_voice {

inline constexpr std::string_view kUnknownVoice = "unknown Korvel voice";
inline constexpr std::string_view kEmptyText = "empty Korvel voice text";
inline constexpr std::string_view kInvalidPreparation = "Invalid Korvel voice preparation request.";
inline constexpr std::string_view kPreparationTooLong = "Korvel voice preparation text is too long.";
inline constexpr std::string_view kLookaheadOccupied = "Korvel voice lookahead is already occupied.";
inline constexpr std::string_view kPreparationCancelled = "Korvel voice preparation cancelled.";
inline constexpr std::string_view kPreparationStopped = "Korvel voice preparation stopped.";
inline constexpr std::size_t kMaxPreparedChars = 600;

struct SpeakRequest {
  std::string text;
  std::string voice;
  std::optional<std::string> utterance_id;
  bool streaming = true;
  std::optional<std::string> execution_id;
  std::optional<std::string> tts_source;
  std::optional<std::string> prepared_id;
};

class AgentVoice : public std::enable_shared_from_this<AgentVoice> {
 public:
  struct Options {
    // The per-user folder of the reply audio files; none: a "korvel-voice-<uid>" folder (0700)
    // in the system's temporary folder.
    std::optional<std::filesystem::path> temp_dir;
    std::function<std::vector<std::string>()> preferred_languages;
    std::function<void(std::string_view line)> helper_stderr;
  };
  AgentVoice(std::shared_ptr<voice_runtime::VoiceRuntime> runtime, Options options);
  explicit AgentVoice(std::shared_ptr<voice_runtime::VoiceRuntime> runtime) : AgentVoice(std::move(runtime), Options{}) {}
  ~AgentVoice();

  // ---- commands ----
  // korvel_agent_voice_speak: "finished" or "cancelled", or the error text. Blocks.
  std::expected<std::string, std::string> speak(const SpeakRequest& request);
  // korvel_audio_cancel (reason "explicit" when none).
  std::expected<void, std::string> cancel(std::optional<std::string> reason);
  void log_tts_pipeline(std::string_view message);
  // korvel_agent_voice_pause / korvel_agent_voice_resume.
  std::expected<void, std::string> set_playback_paused(bool pause);
  // korvel_agent_voice_prepare: the prepared id. Blocks until the first chunk exists.
  std::expected<std::string, std::string> prepare(const std::string& text, const std::string& voice);
  std::expected<void, std::string> warm_up() { return worker_->warm_up(); }
  std::expected<void, std::string> prewarm(const std::vector<std::string>& languages, const std::string& voice) {
    return worker_->prewarm(languages, voice);
  }

  // ---- the building blocks ----
  std::expected<std::uint64_t, std::string> supersede(std::string_view reason);
  std::expected<std::uint64_t, std::string> cancel_audio(std::string_view reason);
  enum class Start { Started, NotStarted };
  std::expected<Start, std::string> start_playback(const std::filesystem::path& path, std::uint64_t request_seq);
  std::expected<bool, std::string> wait_playback_slot(const std::filesystem::path& path, std::uint64_t request_seq);
  std::expected<void, std::string> stop_current_playback();
  void emit_voice_state(const std::optional<std::string>& utterance_id, std::string_view state);
  std::expected<std::string, std::string> synthesize_stream(const std::string& text, const std::string& voice,
                                                            std::uint64_t request_seq,
                                                            const std::optional<std::string>& utterance_id, bool streaming);
  std::expected<std::string, std::string> play_prepared_clip(std::shared_ptr<lib::ChunkQueue> queue,
                                                             std::uint64_t request_seq,
                                                             const std::optional<std::string>& utterance_id);

  // ---- state ----
  std::uint64_t sequence() const;
  bool paused() const { return paused_.load(); }
  std::uint64_t hold_generation() const { return hold_generation_.load(); }
  std::optional<std::uint64_t> current_playback_seq();
  std::expected<std::filesystem::path, std::string> temp_dir();
  agent_voice_worker::AgentVoiceWorker& worker() const { return *worker_; }
  audio_playback::AudioOutput& output() const { return *output_; }
  std::shared_ptr<audio_playback::AudioOutput> output_shared() const { return output_; }
  voice_runtime::VoiceRuntime& runtime() const { return *runtime_; }

 private:
  struct ReplyPlayback {
    std::filesystem::path path;
    std::unique_ptr<audio_playback::ClipPlayback> playback;
    std::uint64_t request_seq = 0;
  };
  struct LastSpeak {
    std::string text;
    std::string voice;
    std::uint64_t request_seq = 0;
    bool streaming = true;
  };
  static void release(std::optional<ReplyPlayback>& playback);
  bool is_duplicate(const SpeakRequest& request);
  void forget_speak(std::uint64_t request_seq);
  void log(std::string_view line) const;
  std::expected<void, std::string> synthesize_prepared(const std::string& voice, const std::string& text,
                                                       const std::string& prefix, std::uint64_t request_seq,
                                                       const std::shared_ptr<lib::ChunkQueue>& queue, bool& cancelled);

  std::shared_ptr<voice_runtime::VoiceRuntime> runtime_;
  Options options_;
  std::shared_ptr<audio_playback::AudioOutput> output_;
  std::shared_ptr<agent_voice_worker::AgentVoiceWorker> worker_;
  std::mutex playback_mutex_;
  std::optional<ReplyPlayback> playback_;
  std::mutex last_speak_mutex_;
  std::optional<LastSpeak> last_speak_;
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> hold_generation_{0};
  std::atomic<std::uint64_t> prepared_counter_{0};
  std::mutex temp_mutex_;
  std::optional<std::filesystem::path> temp_ready_;
};

}  // namespace app_lib::agent_voice
