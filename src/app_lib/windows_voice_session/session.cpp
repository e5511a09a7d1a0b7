#include "app_lib/windows_voice_session/session.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::windows_voice_session {

namespace {

// Present: a string with something besides Unicode white space.
bool text_present(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("text");
  if (it == payload.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  const auto u = icu::UnicodeString::fromUTF8(s);
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    if (!u_isUWhiteSpace(u.char32At(i))) return true;
  }
  return false;
}

bool state_is(const nlohmann::json& payload, std::string_view state) {
  if (!payload.is_object()) return false;
  auto it = payload.find("state");
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == state;
}

}  // namespace

HandsFree::HandsFree(Parts parts)
    : parts_(std::move(parts)), sound_elsewhere_(parts_.sound_playing_elsewhere) {}

HandsFree::~HandsFree() { close_live_queue(*this); }

std::string new_request_id() {
  auto uuid = base::text::random_uuid();
  if (uuid) return uuid->canonical();
  // The system's generator failed: an id that is still unique within the process.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("00000000-0000-4000-8000-{:012x}", counter.fetch_add(1) + 1);
}

nlohmann::json voice_event_envelope(VoiceSession& session, VoiceEventKind kind) {
  nlohmann::json envelope = {{"protocol_version", 2}, {"capture_id", session.capture_id}, {"event_seq", session.next_event_seq++}};
  if (kind == VoiceEventKind::Interim) envelope["segment_id"] = session.active_segment_id;
  if (kind == VoiceEventKind::Final) {
    if (session.finalizing_segment_ids.empty()) {
      envelope["segment_id"] = session.active_segment_id;
    } else {
      envelope["segment_id"] = session.finalizing_segment_ids.front();
      session.finalizing_segment_ids.erase(session.finalizing_segment_ids.begin());
    }
  }
  return envelope;
}

void merge_envelope(nlohmann::json& payload, const nlohmann::json& envelope) {
  for (const auto& [key, value] : envelope.items()) payload[key] = value;
}

CommandAck command_ack_record(const VoiceSession& session, std::string request_id, std::string command, std::string disposition) {
  CommandAck ack;
  ack.request_id = std::move(request_id);
  ack.command = std::move(command);
  ack.disposition = std::move(disposition);
  ack.capture_id = session.capture_id;
  ack.active_segment_id = session.active_segment_id;
  return ack;
}

CommandAck ack_continuous_start(const VoiceSession& session, std::string disposition) {
  auto ack = command_ack_record(session, new_request_id(), "continuous-start", std::move(disposition));
  ack.last_event_seq = session.next_event_seq - 1;
  return ack;
}

std::string_view engine_word(const VoiceSession& session) {
  if (session.engine == Engine::WindowsSpeech) return "windows_speech";
  return session.local_stream ? "local_stream" : "whisper";
}

void emit_voice_event(HandsFree& hands_free, std::string_view event, nlohmann::json payload, VoiceEventKind kind) {
  {
    std::lock_guard lock(hands_free.mutex);
    if (hands_free.session) {
      auto& s = *hands_free.session;
      const bool present = text_present(payload);
      switch (kind) {
        case VoiceEventKind::State:
          if (state_is(payload, "recording")) s.suppress_next_final = false;
          break;
        case VoiceEventKind::Interim:
          if (event == "voice-transcript" && present) s.transcript_seen = true;
          break;
        case VoiceEventKind::Final:
          if (s.suppress_next_final) {
            s.suppress_next_final = false;
            return;
          }
          break;
      }
      if (payload.is_object()) {
        merge_envelope(payload, voice_event_envelope(s, kind));
        if (state_is(payload, "recording")) payload["engine"] = engine_word(s);
      }
    }
  }
  (void)hands_free.runtime().emit(event, payload);
}

void emit_transcript_kind(HandsFree& hands_free, std::string_view kind, std::string_view text,
                          const std::optional<std::string>& session_id) {
  nlohmann::json body = {{"kind", kind}, {"text", text}};
  if (session_id) body["session_id"] = *session_id;
  emit_voice_event(hands_free, "voice-transcript", std::move(body), VoiceEventKind::Interim);
}

void emit_capture_state(HandsFree& hands_free, bool restarted, const std::string& capture_id) {
  const mic_capture::CaptureKind kind{mic_capture::CaptureKind::Kind::Continuous, capture_id, nullptr};
  const auto record = mic_capture_restart::capture_state(restarted, kind, mic_capture::RestartReason::DeviceSwitch, 1);
  hands_free.runtime().debug_append("voice", "windows capture-state " + record.dump());
  (void)hands_free.runtime().emit("voice-capture-state", record);
}

void record_vad_stats(live_segment_audio::LiveSegmentAudio& store, const nlohmann::json& payload) {
  if (payload.contains("error")) return;
  auto* segment = store.find(payload.value("segment_id", std::uint64_t{0}));
  if (segment == nullptr) return;
  bool speech = false;
  if (auto p = payload.find("speech_probability"); p != payload.end() && p->is_number()) {
    const double probability = p->get<double>();
    speech = probability >= local_vad::kSpeechThreshold;
    if (speech && !segment->in_speech) ++segment->vad_starts;
    segment->in_speech = speech;
    ++segment->vad_frames;
    segment->vad_sum += probability;
    if (probability > segment->vad_peak) segment->vad_peak = probability;
  }
  const std::uint64_t index = segment->vad_answers++;
  for (auto& frame : segment->frames) {
    if (frame.frame_index == index) {
      frame.speech = speech ? live_segment_audio::SpeechMark::Speech : live_segment_audio::SpeechMark::NoSpeech;
      break;
    }
  }
  if (speech) segment->had_speech = true;
}

void deliver_vad_result(HandsFree& hands_free, const std::string& capture_id, const nlohmann::json& payload) {
  std::lock_guard lock(hands_free.mutex);
  if (!hands_free.session) return;
  auto& s = *hands_free.session;
  if (s.capture_id != capture_id || s.stop_phase != StopPhase::Running) return;
  auto p = payload.find("speech_probability");
  if (p != payload.end() && p->is_number() && p->get<double>() >= local_vad::kSpeechThreshold &&
      payload.value("segment_id", std::uint64_t{0}) == s.active_segment_id) {
    s.transcript_seen = true;
  }
  if (s.engine != Engine::WindowsSpeech) record_vad_stats(s.segmenter, payload);
  // The one event sent under the session lock: its order follows the session's own.
  (void)hands_free.runtime().emit("voice-activity", payload);
}

void clear_session(HandsFree& hands_free) {
  std::optional<VoiceSession> dropped;
  {
    std::lock_guard lock(hands_free.mutex);
    dropped = std::move(hands_free.session);
    hands_free.session.reset();
  }
  // The feed, the lane and the detector go after the lock is released.
}

std::expected<CommandAck, std::string> start_hands_free(HandsFree& hands_free, const WindowsEngine& windows,
                                                        const StartArguments& arguments) {
  CommandAck ack;
  std::optional<VoiceSession> previous;
  {
    std::lock_guard lock(hands_free.mutex);
    if (hands_free.session && hands_free.session->stop_phase == StopPhase::Running) {
      return ack_continuous_start(*hands_free.session, "already_active");
    }
    VoiceSession s;
    s.capture_id = new_request_id();
    if (arguments.engine_word == "whisper") {
      auto language = dictation_engine_windows::normalize_locale(arguments.locale);
      if (!language) return std::unexpected(language.error());
      s.live_options->language = *language;
      s.local_stream = arguments.local_stream;
      s.engine = Engine::Whisper;
    } else {
      s.engine = Engine::WindowsSpeech;
    }
    s.engine_name = arguments.engine_word;
    s.locale = arguments.locale;
    s.input_device_id = arguments.input_device;
    ack = ack_continuous_start(s, "accepted");
    previous = std::move(hands_free.session);
    hands_free.session = std::move(s);
  }
  previous.reset();
  if (arguments.requested_engine == "whisper" && arguments.engine_word == "system") {
    hands_free.runtime().debug_append("voice", "live voice: Whisper is not ready, so this capture uses Windows dictation");
  }
  if (arguments.claim_route) arguments.claim_route();
  std::expected<void, std::string> started;
  if (arguments.engine_word == "whisper") {
    started = start_whisper_session(hands_free);
  } else if (windows.start) {
    started = windows.start(arguments.engine_word, arguments.locale, arguments.input_device);
  } else {
    started = std::unexpected(std::string("dictation engine is not running"));
  }
  if (!started) {
    clear_session(hands_free);
    return std::unexpected(started.error());
  }
  return ack;
}

std::expected<CommandAck, std::string> commit_hands_free(HandsFree& hands_free, const WindowsEngine& windows) {
  CommandAck ack;
  std::optional<LiveBatch> batch;
  std::optional<std::tuple<std::optional<std::string>, std::optional<std::string>, mic_capture::InputChoice>> snapshot;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session) return std::unexpected(std::string(kNoCapture));
    auto& s = *hands_free.session;
    if (s.stop_phase != StopPhase::Running) return std::unexpected(std::string(kCaptureStopped));
    const std::uint64_t committed = s.active_segment_id;
    s.finalizing_segment_ids.push_back(committed);
    ++s.active_segment_id;
    s.transcript_seen = false;
    ack = command_ack_record(s, new_request_id(), "continuous-commit", "accepted");
    ack.finalizing_segment_id = committed;
    if (s.engine == Engine::Whisper) {
      s.segmenter.mark_closing(committed);
      s.commit_marks.push_back({committed, hands_free.runtime().clock().now()});
      if (!s.echo_lane || s.echo_lane->shared().bypassed.load() || s.echo_lane->shared().ended.load()) {
        batch = take_live_batch(s, std::nullopt, false);
      } else if (s.echo_lane->try_send(windows_echo_lane::LaneCommit{committed})) {
        s.pending_commit.reset();
      } else {
        s.pending_commit = committed;
      }
    } else {
      snapshot.emplace(s.engine_name, s.locale, s.input_device_id);
    }
  }
  if (batch) feed_live_audio(hands_free.shared_from_this(), std::move(*batch));
  if (!snapshot) return ack;
  if (!windows.stop || !windows.start) return std::unexpected(std::string("dictation engine is not running"));
  if (auto stopped = windows.stop(); !stopped) return std::unexpected(stopped.error());
  if (auto started = windows.start(std::get<0>(*snapshot), std::get<1>(*snapshot), std::get<2>(*snapshot)); !started) {
    return std::unexpected(started.error());
  }
  return ack;
}

std::expected<CommandAck, std::string> stop_hands_free(HandsFree& hands_free, const WindowsEngine& windows) {
  CommandAck ack;
  bool windows_session = false;
  std::optional<mic_capture::LiveFeed> feed;
  bool start_wind_down = false;
  std::string capture_id;
  std::shared_ptr<local_vad::LocalVadSession> detector;
  std::optional<windows_echo_lane::LaneHandle> lane;
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session) return std::unexpected(std::string(kNoCapture));
    auto& s = *hands_free.session;
    const auto request_id = new_request_id();
    if (s.stop_phase == StopPhase::Running) {
      if (s.engine == Engine::WindowsSpeech) {
        s.stop_phase = StopPhase::Finished;
      } else {
        s.segmenter.mark_closing(s.active_segment_id);
        s.stop_mark = CommitMark{s.active_segment_id, hands_free.runtime().clock().now()};
        s.stop_phase = StopPhase::Stopping;
      }
    }
    detector = std::move(s.live_segment_worker);
    s.live_segment_worker.reset();
    if (detector) detector->stop()->store(true);
    if (s.engine == Engine::WindowsSpeech) {
      lane = std::move(s.echo_lane);
      s.echo_lane.reset();
    }
    if (std::find(s.finalizing_segment_ids.begin(), s.finalizing_segment_ids.end(), s.active_segment_id) ==
        s.finalizing_segment_ids.end()) {
      s.finalizing_segment_ids.push_back(s.active_segment_id);
    }
    ack = command_ack_record(s, request_id, "continuous-stop", "accepted");
    ack.active_segment_id.reset();
    ack.finalizing_segment_ids = s.finalizing_segment_ids;
    windows_session = s.engine == Engine::WindowsSpeech;
    if (s.stop_phase == StopPhase::Stopping && s.engine == Engine::Whisper && !s.wind_down_started) {
      s.wind_down_started = true;
      feed = std::move(s.feed);
      s.feed.reset();
      capture_id = s.capture_id;
      start_wind_down = true;
    }
  }
  detector.reset();
  lane.reset();
  if (start_wind_down) {
    auto self = hands_free.shared_from_this();
    try {
      auto handed = std::make_shared<std::optional<mic_capture::LiveFeed>>(std::move(feed));
      std::thread([self, handed, capture_id]() mutable { wind_down_feed(self, std::move(*handed), std::move(capture_id)); })
          .detach();
    } catch (const std::system_error& e) {
      // Without its thread the wind-down runs here: the stop waits for the microphone (3 s at most).
      base::log::warn(kWhisperTarget, "live whisper: the wind-down thread did not start ({})", e.what());
      wind_down_feed(self, std::nullopt, capture_id);
    }
  }
  if (!windows_session) return ack;
  if (!windows.stop) return std::unexpected(std::string("dictation engine is not running"));
  if (auto stopped = windows.stop(); !stopped) return std::unexpected(stopped.error());
  return ack;
}

}  // namespace app_lib::windows_voice_session
