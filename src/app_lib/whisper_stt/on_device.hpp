#pragma once
// The on-device ("whisper") engine: its state (the worker slot, the warm-up and readiness, the
// running one-shot dictation and the transcriptions in flight), the one-shot transcription of a
// finished recording through the dictation worker, and the default dictation flow that turns a
// stopped recording into the final transcript or an error event.
//
// Recordings are written for the worker into a private folder of the user (created 0700 and
// checked to be the user's own, never a link), each file created new (O_EXCL) with mode 0600 and
// removed after its transcription, or at once when its write fails.
//
// Threads: the warm-up thread (at most one), a watchdog per one-shot request, and up to four
// wind-down threads, each holding the state; the counters and flags are atomics; the one-shot
// slot and the preparation have their own locks, never nested, and no lock is held while an event
// is sent.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/whisper_stt/stream_transcription.hpp"
#include "app_lib/whisper_stt/worker_requests.hpp"
#include "app_lib/whisper_worker/whisper_stream.hpp"

namespace app_lib::whisper_stt {

inline constexpr std::size_t kMaxWindDowns = 4;
inline constexpr std::chrono::seconds kTranscriptionLimit{300};
inline constexpr std::chrono::milliseconds kWindDownPause{60};

struct OneShotDictation {
  mic_capture::LiveFeed feed;
  std::optional<std::string> session_id;
  std::uint64_t sequence = 0;
  std::uint64_t exit_generation = 0;
  std::string language;
  std::optional<whisper_stream::DictationStream> stream;  // for a model that transcribes as it listens
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

// The language an on-device dictation detected last, and when: a dictation in "auto" passes it
// to the worker as the recent language for 30 s. Safe from any thread.
class SpokenLanguageMemory {
 public:
  static constexpr std::int64_t kMinSpeechMs = 2000;
  static constexpr std::chrono::seconds kRecent{30};
  // Stored when the speech lasted at least 2 s, the text is not blank and a language was detected.
  void remember(std::int64_t speech_ms, const whisper_stream::WorkerTranscript& result, voice_clock::Instant now);
  // The stored language while fewer than 30 whole seconds have passed since it was stored.
  std::optional<std::string> recent(voice_clock::Instant now) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, voice_clock::Instant>> stored_;
};

// The languages sent with every transcription: the user's spoken languages when set, else the
// application language's code ("de", "zh" or "en") followed by "en", without repeats.
std::vector<std::string> spoken_languages();

// The samples cut to their speech span and the offset in milliseconds of the first one kept; all of
// them and 0 with a rate of 0 or no span.
std::pair<std::vector<float>, double> trim_to_speech(std::vector<float> samples, std::uint32_t sample_rate);

class WhisperStt : public std::enable_shared_from_this<WhisperStt> {
 public:
  struct Options {
    std::shared_ptr<voice_runtime::VoiceRuntime> runtime;
    // The active dictation model when it is installed; none: no model.
    std::function<std::optional<whisper_worker::DictationModel>()> active_model;
    // Whether the model of this id transcribes as it listens; none: no model streams.
    std::function<bool(const std::string& model_id)> model_streams;
    // The user's private folder for recordings; none: the runtime folder's, else the temporary folder's.
    std::optional<std::filesystem::path> recordings_dir;
    // The microphone transition lock of the dictation front; none: no lock.
    std::mutex* transition_lock = nullptr;
  };
  explicit WhisperStt(Options options);
  ~WhisperStt();

  voice_runtime::VoiceRuntime& runtime() const { return *options_.runtime; }
  std::optional<whisper_worker::DictationModel> active_model() const;
  bool model_streams(const std::string& id) const;
  std::filesystem::path recordings_dir() const;

  WorkerSlot slot;  // its `ready` is the worker-warm flag
  std::atomic<bool> warming{false};
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> dictation_seq{0};
  std::atomic<std::uint64_t> exit_generation{0};
  std::atomic<std::uint64_t> worker_generation{0};
  std::atomic<std::size_t> wind_down_in_flight{0};
  SpokenLanguageMemory recent_language;
  std::mutex preparation_mutex;
  std::mutex one_shot_mutex;
  std::optional<OneShotDictation> one_shot;
  std::mutex* const transition_lock;

  // The threads this state started that are still running (warm-up, wind-downs); for tests and exit.
  std::size_t threads_running() const;
  bool wait_threads_idle(std::chrono::milliseconds bound) const;
  // The same on a manual clock, moving it on so that the threads' pauses pass; for tests.
  bool wait_threads_idle_advancing(voice_clock::ManualVoiceClock& clock, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  void thread_started();
  void thread_ended();

 private:
  Options options_;
  mutable std::mutex threads_mutex_;
  mutable std::condition_variable threads_changed_;
  std::size_t threads_ = 0;
};

// ---- preparation ----
std::expected<void, std::string> warm_worker(const std::shared_ptr<WhisperStt>& state);
// Starts the warm-up thread unless the worker is ready or warming.
void prepare_on_device_engine(const std::shared_ptr<WhisperStt>& state);
// After the active model may have changed: when a worker runs another model (or the slot is busy),
// logs "dictation: switching the worker to <id>", drops readiness and warms the active model.
std::expected<void, std::string> switch_worker(const std::shared_ptr<WhisperStt>& state);
// Before a model's files are removed: ends the worker that runs it, drops readiness and warms the
// active model again. Nothing changes when no worker runs that model.
std::expected<void, std::string> release_model_worker(const std::shared_ptr<WhisperStt>& state, std::string_view model_id);

// ---- one-shot transcription ----
struct Recording {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
// The recording as a 32-bit float mono WAV, 44 bytes of header and the samples.
std::vector<std::uint8_t> wav_bytes(const Recording& recording);
// Creates `path` new (mode 0600) and writes the WAV; a failed write removes the file.
std::expected<void, std::string> write_wav(const std::filesystem::path& path, const Recording& recording);
// The private folder, created or checked: the user's own, not a link, no access for others.
std::expected<std::filesystem::path, std::string> private_recordings_dir(const std::filesystem::path& dir);
std::expected<whisper_stream::WorkerTranscript, std::string> transcribe_samples(const std::shared_ptr<WhisperStt>& state,
                                                                               const Recording& recording,
                                                                               const std::string& language,
                                                                               const std::optional<std::string>& recent_language,
                                                                               voice_clock::Instant deadline);
nlohmann::json final_payload(const whisper_stream::WorkerTranscript& transcript, std::int64_t duration_ms,
                             std::optional<double> start_uptime_ms);

// ---- the one-shot dictation ----
std::expected<std::string, std::string> start_one_shot(const std::shared_ptr<WhisperStt>& state,
                                                        const std::optional<std::string>& locale,
                                                        const std::optional<std::string>& session_id,
                                                        const mic_capture::InputChoice& device);
std::expected<void, std::string> wind_down(const std::shared_ptr<WhisperStt>& state);
void discard_one_shot(WhisperStt& state);
// The early microphone of a voice key press (its press time already recorded): opened and parked
// for the next dictation to adopt, when the record expects a device (or the default engine is the
// on-device one) and no dictation runs.
void open_early_capture(const std::shared_ptr<WhisperStt>& state, mic_capture::Instant press, bool default_engine_is_whisper);
void stop_workers_at_exit(WhisperStt& state);

// The front's view of this engine.
dictation_engine_windows::OnDeviceEngine on_device_engine(const std::shared_ptr<WhisperStt>& state);

}  // namespace app_lib::whisper_stt
