#pragma once
// The one hands-free ("continuous") capture that may run: its record (the voice session), the
// envelope every voice event of it carries (protocol_version 2, capture_id, event_seq and, for
// transcripts, segment_id), the acknowledgements of the hands-free commands, the commit, the stop
// and the voice event emitter of the system recogniser.
//
// `HandsFree` is the process-wide slot of the session with everything the hands-free side reaches:
// the voice runtime (clock, events, debug log), the on-device engine, the microphone transition
// lock and the live transcription queue. The program keeps one; tests build one each.
//
// Threads: command handlers, the capture threads, the echo lane thread, the detection thread,
// "whisper-live" and the stop's wind-down thread all take the session lock (`mutex`) for reads
// and changes only. Nothing is awaited and no event is emitted under it, except "voice-activity"
// (so its order follows the session's state). Lock order: the transition lock, then the session
// lock, then the live queue's lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/lib/voice_replies.hpp"
#include "app_lib/live_segment_audio/segment_store.hpp"
#include "app_lib/local_vad/vad_session.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/whisper_live/live_measure.hpp"
#include "app_lib/whisper_stt/on_device.hpp"
#include "app_lib/windows_echo_lane/canceller.hpp"
#include "app_lib/windows_echo_lane/frames.hpp"
#include "app_lib/windows_echo_lane/lane_handle.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::windows_voice_session {

inline constexpr std::string_view kNoCapture = "no hands-free capture is running";
inline constexpr std::string_view kCaptureStopped = "hands-free capture has stopped";
inline constexpr std::string_view kNotStarted = "not_started";
inline constexpr std::string_view kTransitionFailed = "Microphone transition failed.";
inline constexpr std::string_view kWhisperTarget = "app_lib::windows_voice_session::whisper";
inline constexpr std::chrono::seconds kFeedReleaseWait{3};

enum class Engine : std::uint8_t { Whisper, WindowsSpeech };
enum class VoiceEventKind : std::uint8_t { State = 0, Interim = 1, Final = 2 };
enum class StopPhase : std::uint8_t { Running = 0, Stopping = 1, Finished = 2 };

struct CommitMark {
  std::uint64_t segment_id = 0;
  voice_clock::Instant at{};
};

// The framer used once the echo lane has refused a chunk.
struct LocalFramer {
  windows_echo_lane::FrameCutter cutter;
  std::uint64_t generation = 0;
};

struct VoiceSession {
  Engine engine = Engine::Whisper;
  std::optional<std::uint64_t> pending_commit;
  live_segment_audio::LiveSegmentAudio segmenter;
  std::vector<CommitMark> commit_marks;
  std::optional<CommitMark> stop_mark;
  std::shared_ptr<whisper_live::LiveOptions> live_options = std::make_shared<whisper_live::LiveOptions>();
  std::optional<mic_capture::LiveFeed> feed;
  bool wind_down_started = false;
  bool feed_released = false;
  bool local_stream = false;
  std::optional<windows_echo_lane::LaneHandle> echo_lane;
  bool app = false;  // the microphone has been attached once
  bool transcript_seen = false;
  bool suppress_next_final = false;
  std::string capture_id;
  std::vector<std::uint64_t> finalizing_segment_ids;
  std::optional<LocalFramer> local_framer;
  std::uint64_t segment_frame_count = 1;
  bool lane_bypass_reported = false;
  std::optional<std::string> engine_name;
  std::optional<std::string> locale;
  mic_capture::InputChoice input_device_id;
  std::uint64_t active_segment_id = 1;
  std::uint64_t next_event_seq = 1;
  std::uint64_t echo_lane_generation = 1;
  std::shared_ptr<local_vad::LocalVadSession> live_segment_worker;
  StopPhase stop_phase = StopPhase::Running;
};

using CommandAck = lib::WakeCommandReply;

// What the live segment transcription gets from one drain of the session.
struct LiveBatch {
  std::string capture_id;
  std::vector<live_segment_audio::TakenSegment> segments;
  std::shared_ptr<whisper_live::LiveOptions> options;
  bool final = false;
};

// The commands' way to the system recogniser (the dictation engine thread).
struct WindowsEngine {
  // Ends the recognition in progress: the one-shot on-device wind-down when one runs, else Stop
  // to the engine thread (started first when needed).
  std::function<std::expected<void, std::string>()> stop;
  // Starts a recognition with the capture's engine, locale and microphone.
  std::function<std::expected<void, std::string>(const std::optional<std::string>& engine,
                                                 const std::optional<std::string>& locale, const mic_capture::InputChoice& device)>
      start;
};

using Transcriber = std::function<std::expected<whisper_stream::WorkerTranscript, std::string>(
    const whisper_stt::Recording& recording, const std::string& language, const std::optional<std::string>& recent,
    voice_clock::Instant deadline)>;

struct LiveQueue;

class HandsFree : public std::enable_shared_from_this<HandsFree> {
 public:
  struct Parts {
    std::shared_ptr<voice_runtime::VoiceRuntime> runtime;
    std::shared_ptr<whisper_stt::WhisperStt> whisper;  // none: transcriptions count on their own
    std::mutex* transition_lock = nullptr;              // none: a lock of its own
    // Wake listening's arbitration before a microphone opens; none: nothing to stop.
    std::function<std::expected<void, std::string>()> ensure_wake_stopped;
    // Opens the hands-free microphone (purpose feed); none: the capture of the runtime.
    std::function<mic_capture::LiveFeed(const mic_capture::InputChoice& device, mic_capture::OnLost on_lost)> open_feed;
    // The stream transcription of a new segment (local-stream models); none: no stream.
    std::function<std::optional<whisper_stream::DictationStream>(std::uint64_t segment_id)> open_segment_stream;
    // Whether another program plays sound; none: the system's check.
    std::function<bool()> sound_playing_elsewhere;
    // The one-shot transcription of a segment's speech; none: the on-device engine's.
    Transcriber transcribe;
    // Starts the voice-activity worker; none: the runtime's worker.
    std::function<std::expected<std::unique_ptr<local_vad::VadRequester>, std::string>(std::shared_ptr<std::atomic<bool>>)>
        spawn_vad;
    // The echo canceller of a new lane; none: the WebRTC one.
    windows_echo_lane::CancellerFactory make_canceller;
    // Starts an echo lane for a capture; none: the lane of the runtime.
    std::function<windows_echo_lane::LaneHandle(const std::string& capture_id)> start_lane;
    // Whether the live segment transcription writes its log lines; none: always.
    bool live_log = true;
  };
  explicit HandsFree(Parts parts);
  ~HandsFree();

  voice_runtime::VoiceRuntime& runtime() const { return *parts_.runtime; }
  const Parts& parts() const { return parts_; }
  std::mutex& transition_lock() { return parts_.transition_lock ? *parts_.transition_lock : own_transition_; }
  std::atomic<std::size_t>& in_flight() { return parts_.whisper ? parts_.whisper->wind_down_in_flight : own_in_flight_; }
  whisper_live::SoundElsewhereCache& sound_elsewhere() { return sound_elsewhere_; }

  std::mutex mutex;  // the session lock
  std::optional<VoiceSession> session;

  std::mutex live_mutex;
  std::shared_ptr<LiveQueue> live_queue;  // none until the first segment is queued

 private:
  Parts parts_;
  std::mutex own_transition_;
  std::atomic<std::size_t> own_in_flight_{0};
  whisper_live::SoundElsewhereCache sound_elsewhere_;
};

std::string new_request_id();

// ---- the record (the caller holds the session lock) ----
nlohmann::json voice_event_envelope(VoiceSession& session, VoiceEventKind kind);
// Inserts the envelope's keys, each replacing a key of the same name.
void merge_envelope(nlohmann::json& payload, const nlohmann::json& envelope);
CommandAck command_ack_record(const VoiceSession& session, std::string request_id, std::string command, std::string disposition);
CommandAck ack_continuous_start(const VoiceSession& session, std::string disposition);
std::string_view engine_word(const VoiceSession& session);  // "windows_speech", "local_stream" or "whisper"

// ---- events ----
// The system recogniser's "voice-state" (kind 0) and final "voice-transcript" (kind 2), and the
// interim transcripts (kind 1).
void emit_voice_event(HandsFree& hands_free, std::string_view event, nlohmann::json payload, VoiceEventKind kind);
void emit_transcript_kind(HandsFree& hands_free, std::string_view kind, std::string_view text,
                          const std::optional<std::string>& session_id);
// "voice-capture-state" of a microphone switch, with its "voice" log line.
void emit_capture_state(HandsFree& hands_free, bool restarted, const std::string& capture_id);
// One voice-activity result: to the running session of that capture only.
void deliver_vad_result(HandsFree& hands_free, const std::string& capture_id, const nlohmann::json& payload);
void record_vad_stats(live_segment_audio::LiveSegmentAudio& store, const nlohmann::json& payload);

// ---- the commands ----
struct StartArguments {
  std::string requested_engine;  // the argument, or the default engine when it was absent
  std::optional<std::string> locale;
  mic_capture::InputChoice input_device;
  std::string engine_word;  // "whisper" or "system", as chosen
  bool whisper_ready = false;
  bool local_stream = false;
  // Takes the dictation route once the new session is in its slot, before its recogniser starts.
  std::function<void()> claim_route;
};
std::expected<CommandAck, std::string> start_hands_free(HandsFree& hands_free, const WindowsEngine& windows,
                                                        const StartArguments& arguments);
std::expected<CommandAck, std::string> commit_hands_free(HandsFree& hands_free, const WindowsEngine& windows);
std::expected<CommandAck, std::string> stop_hands_free(HandsFree& hands_free, const WindowsEngine& windows);
void clear_session(HandsFree& hands_free);

// ---- the live on-device session (windows_voice_session_whisper) ----
// The capture's attachment to the running session: its sink and the session's capture id.
std::optional<mic_capture::VoiceSessionAttachment> attach_voice_session(HandsFree& hands_free);
// Opens the hands-free microphone of a running "whisper" session and announces "recording".
std::expected<void, std::string> start_whisper_session(HandsFree& hands_free);
void handle_feed_chunk(HandsFree& hands_free, const std::string& capture_id, std::optional<std::uint64_t> segment_binding,
                       std::uint64_t lane_generation, std::span<const float> samples, std::uint32_t sample_rate);
// The caller holds the session lock.
std::optional<LiveBatch> take_live_batch(VoiceSession& session, std::optional<std::uint64_t> until, bool final);
std::optional<LiveBatch> release_feed(VoiceSession& session);
void wind_down_feed(const std::shared_ptr<HandsFree>& hands_free, std::optional<mic_capture::LiveFeed> feed,
                    std::string capture_id);
// The microphone switch of a running session.
std::expected<void, std::string> switch_input_device(HandsFree& hands_free, const WindowsEngine& windows,
                                                     const std::optional<std::string>& input_device_id);
// The lane's output, on the lane thread.
struct LaneFrame {
  std::vector<float> samples;
  std::uint64_t segment_id = 0;
  bool settled = false;
  std::optional<std::pair<float, float>> levels;
};
// Starts the echo lane thread of a capture (the lane of the runtime's devices).
windows_echo_lane::LaneHandle start_echo_lane(HandsFree& hands_free, const std::string& capture_id);
void handle_lane_frame(HandsFree& hands_free, const std::string& capture_id, LaneFrame frame);
void handle_lane_commit(HandsFree& hands_free, const std::string& capture_id, std::uint64_t segment_id);
void handle_lane_ended(HandsFree& hands_free, const std::string& capture_id);

// ---- the live segment transcription (whisper_stt::live) ----
void feed_live_audio(const std::shared_ptr<HandsFree>& hands_free, LiveBatch batch);
void emit_stopped(HandsFree& hands_free, const std::string& capture_id);
// Blanks a short media-phrase transcript while sound plays elsewhere.
void drop_media_phrase(HandsFree& hands_free, nlohmann::json& payload, std::uint64_t segment_id);
void close_live_queue(HandsFree& hands_free);
// The live transcription thread is idle (no job queued or running); for tests.
bool live_idle(HandsFree& hands_free);

}  // namespace app_lib::windows_voice_session
