#include "app_lib/windows_stt/windows_stt.hpp"
#include "app_lib/windows_voice_session/session.hpp"

#include <algorithm>
#include <cmath>

#include "app_lib/mic_capture/endpoint_override.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "platform/audio/audio_host.hpp"

namespace app_lib::windows_stt {

namespace dew = dictation_engine_windows;
namespace sp = platform::speech;

namespace {

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

void send_event(RecogniserShared& shared, std::string_view event, nlohmann::json payload) {
  payload = attach_session_id(shared, std::move(payload));
  if (!shared.app || !shared.app->runtime) return;
  // A hands-free capture's events carry its envelope (without one they leave unchanged).
  if (shared.app->hands_free) {
    namespace wvs = windows_voice_session;
    auto kind = wvs::VoiceEventKind::State;
    if (event == "voice-transcript") {
      kind = payload.value("kind", std::string()) == "final" ? wvs::VoiceEventKind::Final : wvs::VoiceEventKind::Interim;
    }
    wvs::emit_voice_event(*shared.app->hands_free, event, std::move(payload), kind);
    return;
  }
  (void)shared.app->runtime->emit(event, payload);
}

void emit_transcript(RecogniserShared& shared, std::string_view kind, const std::string& text) {
  send_event(shared, "voice-transcript", nlohmann::json{{"kind", kind}, {"text", text}});
}

// Where the recogniser's audio goes while a dictation records.
struct AudioTap {
  std::mutex mutex;
  std::shared_ptr<sp::Recogniser> target;
};

// The recogniser's own capture on the microphone in effect.
struct RecogniserCapture {
  std::optional<std::string> endpoint;
  std::unique_ptr<platform::audio::Stream> stream;
  std::shared_ptr<AudioTap> tap = std::make_shared<AudioTap>();
};

std::shared_ptr<platform::audio::Device> capture_device(platform::audio::AudioHost& host,
                                                        const mic_capture::InputChoice& choice) {
  if (choice.kind == mic_capture::InputChoice::Kind::Explicit) {
    if (auto devices = host.input_devices()) {
      for (auto& d : *devices) {
        if (d && d->id() == choice.endpoint_id) return d;
      }
    }
  }
  return host.default_input_device();
}

// The endpoint a recogniser would hear without a choice: the default input's id.
std::optional<std::string> default_endpoint(const dew::SpeechApp& app) {
  if (!app.runtime) return std::nullopt;
  auto d = app.runtime->host().default_input_device();
  if (!d) return std::nullopt;
  return d->id();
}

// Opens the capture for `choice`; its stream errors post AudioRouteLost for `generation` once.
std::expected<RecogniserCapture, std::string> open_capture(const std::shared_ptr<RecogniserShared>& shared,
                                                           const mic_capture::InputChoice& choice,
                                                           std::uint32_t generation) {
  RecogniserCapture capture;
  if (!shared->app || !shared->app->runtime) return std::unexpected(std::string("no audio host"));
  // A chosen microphone that is not the system's default becomes the program's own default input
  // (with its crash marker); the recogniser then records from the default input.
  (void)voice_input_endpoint_override::select_recogniser_input(*shared->app->runtime, choice);
  auto device = capture_device(shared->app->runtime->host(), mic_capture::InputChoice::system_default());
  if (!device) return std::unexpected(std::string("no input device"));
  capture.endpoint = device->id();
  auto tap = capture.tap;
  auto lost_once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<dew::EngineChannel> commands = shared->commands;
  auto stream = device->build_input_stream(
      platform::audio::StreamConfig{sp::kAudioRate, 1, platform::audio::SampleFormat::I16},
      [tap](const platform::audio::InputBuffer& buffer) {
        std::shared_ptr<sp::Recogniser> target;
        {
          std::lock_guard lock(tap->mutex);
          target = tap->target;
        }
        if (!target || buffer.data == nullptr) return;
        if (buffer.format == platform::audio::SampleFormat::I16) {
          target->accept_audio({static_cast<const std::int16_t*>(buffer.data), buffer.values});
        } else if (buffer.format == platform::audio::SampleFormat::F32) {
          const auto* f = static_cast<const float*>(buffer.data);
          std::vector<std::int16_t> samples(buffer.values);
          for (std::size_t i = 0; i < buffer.values; ++i) {
            samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f));
          }
          target->accept_audio(samples);
        }
      },
      [commands, lost_once, generation](const std::string&) {
        if (lost_once->exchange(true)) return;
        if (auto c = commands.lock()) c->send(dew::AudioRouteLost{generation});
      });
  if (!stream) return std::unexpected(stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  capture.stream = std::move(*stream);
  return capture;
}

void release_capture(std::optional<RecogniserCapture>& capture, voice_runtime::VoiceRuntime* runtime = nullptr) {
  // The system's default input comes back when the recogniser lets go of its microphone.
  if (runtime) voice_input_endpoint_override::release_override(*runtime);
  if (!capture) return;
  {
    std::lock_guard lock(capture->tap->mutex);
    capture->tap->target.reset();
  }
  capture->stream.reset();
  capture.reset();
}

void close_recogniser(std::shared_ptr<sp::Recogniser>& recogniser) {
  if (!recogniser) return;
  recogniser->close();
  recogniser.reset();
}

struct Worker {
  std::shared_ptr<RecogniserShared> shared;
  std::shared_ptr<sp::Recogniser> recogniser;
  std::optional<std::string> recogniser_locale;
  std::optional<std::string> recogniser_endpoint;
  std::optional<RecogniserCapture> capture_guard;
  std::optional<voice_clock::Instant> started_at;
  // What "dictation-locale" holds: the warm-up's locale, read from it, then each start's.
  std::optional<std::string> remembered;

  voice_clock::VoiceClock& clock() { return shared->app->runtime->clock(); }

  void finish(const std::optional<RecogniserFailure>& failure) {
    auto& s = *shared;
    s.recording = false;
    emit_state(s, "stopped");
    release_capture(capture_guard, shared->app->runtime.get());
    clock().sleep_for(kFinishPause);
    std::uint64_t duration_ms = 0;
    if (started_at) {
      const auto d = clock().now() - *started_at;
      duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      started_at.reset();
    }
    const std::string transcript = build_transcript(s);
    base::log::info(kFinishTarget, "dictation: wind-down length={} duration_ms={} failure={}", transcript.size(),
                    duration_ms, failure ? failure->code : std::string("none"));
    if (!failure || !transcript.empty()) {
      if (failure) {
        base::log::warn(kFinishTarget, "dictation: {} after {} characters, keeping the transcript: {}", failure->code,
                        transcript.size(), failure->message);
      }
      send_event(s, "voice-transcript",
                 nlohmann::json{{"kind", "final"}, {"text", transcript}, {"duration_ms", duration_ms}});
    } else {
      emit_error_state(s, *failure);
    }
    reset_transcript(s);
    s.accepting_results = false;
  }

  void warm(const dew::Warm& c) {
    if (recogniser) return;
    recogniser_endpoint = default_endpoint(*shared->app);
    recogniser_locale = c.locale;
    remembered = c.locale;
    auto prepared = prepare_session(shared, c.locale);
    if (prepared) {
      recogniser = std::move(*prepared);
      base::log::info(kLogTarget, "dictation: recogniser ready");
    } else {
      base::log::warn(kLogTarget, "dictation: warm-up failed ({}): {}", prepared.error().code, prepared.error().message);
    }
  }

  void prepare(const dew::PrepareLanguage& c) {
    if (shared->recording) {
      if (locales_match(c.locale, recogniser_locale)) {
        c.reply->send({});
      } else {
        c.reply->send(std::unexpected(std::string("Stop dictation before preparing another language.")));
      }
      return;
    }
    const auto endpoint = default_endpoint(*shared->app);
    if (recogniser && endpoint == recogniser_endpoint && locales_match(c.locale, recogniser_locale)) {
      c.reply->send({});
      return;
    }
    close_recogniser(recogniser);
    auto prepared = prepare_session(shared, c.locale);
    if (!prepared) {
      c.reply->send(std::unexpected(prepared.error().message));
      return;
    }
    recogniser = std::move(*prepared);
    recogniser_endpoint = endpoint;
    recogniser_locale = c.locale;
    c.reply->send({});
  }

  void start(const dew::Start& c) {
    auto& s = *shared;
    if (s.recording) {
      base::log::info(kLogTarget, "dictation: already recording; ignoring start");
      return;
    }
    {
      std::lock_guard lock(s.session_mutex);
      s.session_id = c.session_id;
    }
    base::log::info(kLogTarget, "dictation: starting");
    auto opened = open_capture(shared, c.input_device, s.generation.load() + 1);
    if (!opened) {
      base::log::warn(kLogTarget, "dictation: the microphone could not be opened: {}", opened.error());
      emit_error_state(s, error_message(10));
      return;
    }
    std::optional<RecogniserCapture> capture(std::move(*opened));
    if (recogniser && capture->endpoint != recogniser_endpoint) {
      base::log::info(kLogTarget, "dictation: microphone changed; rebuilding the recogniser");
      close_recogniser(recogniser);
    }
    // The preparation before a start may already have built the recogniser for the new
    // language, so the file follows what was last remembered rather than the recogniser.
    if (!locales_match(c.locale, remembered)) {
      remember_locale(*s.app, c.locale);
      remembered = c.locale;
    }
    if (!locales_match(c.locale, recogniser_locale)) {
      base::log::info(kLogTarget, "dictation: language changed; rebuilding the recogniser");
      close_recogniser(recogniser);
      recogniser_locale = c.locale;
    }
    if (!recogniser) {
      auto prepared = prepare_session(shared, recogniser_locale);
      if (!prepared) {
        emit_error_state(s, prepared.error());
        release_capture(capture, shared->app->runtime.get());
        return;
      }
      recogniser = std::move(*prepared);
      recogniser_endpoint = capture->endpoint;
    }
    reset_transcript(s);
    s.restarts = 0;
    s.generation += 1;
    s.recording = true;
    s.accepting_results = true;
    started_at = clock().now();
    capture_guard = std::move(capture);
    {
      std::lock_guard lock(capture_guard->tap->mutex);
      capture_guard->tap->target = recogniser;
    }
    auto started = start_session(*s.app, recogniser);
    if (started) {
      base::log::info(kLogTarget, "dictation: recording started");
      emit_state(s, "recording");
      return;
    }
    s.recording = false;
    s.accepting_results = false;
    release_capture(capture_guard, shared->app->runtime.get());
    started_at.reset();
    emit_error_state(s, start_error_message(started.error(), !s.app->microphone_consent || s.app->microphone_consent()));
  }

  void stop() {
    if (!shared->recording.exchange(false)) return;
    if (recogniser) stop_session(*shared->app, recogniser);
    finish(std::nullopt);
  }

  void route_lost(const dew::AudioRouteLost& c) {
    if (c.generation != shared->generation.load() || !shared->recording) return;
    if (!shared->recording.exchange(false)) return;
    if (recogniser) stop_session(*shared->app, recogniser);
    finish(RecogniserFailure{"audio_route_lost", "The microphone was disconnected while recording."});
  }

  void session_ended(const dew::SessionEnded& c) {
    auto& s = *shared;
    if (!s.recording || c.generation != s.generation.load() || !recogniser) return;
    if (c.status == 0 || c.status == 7 || c.status == 8) {
      const auto before = s.restarts.fetch_add(1);
      if (before >= kRestartLimit) {
        finish(RecogniserFailure{"recognition_failed", "Windows speech recognition kept stopping. Try again in a moment."});
        return;
      }
      base::log::info(kLogTarget, "dictation: session ended with SpeechRecognitionResultStatus({}); restarting", c.status);
      {
        std::lock_guard lock(s.hypothesis_mutex);
        s.hypothesis.clear();
      }
      auto started = start_session(*s.app, recogniser);
      if (!started) {
        finish(start_error_message(started.error(), !s.app->microphone_consent || s.app->microphone_consent()));
      }
      return;
    }
    if (c.status == 4) {
      finish(std::nullopt);
      return;
    }
    finish(error_message(c.status));
  }

  void release_microphone(const dew::ReleaseMicrophone& c) {
    if (shared->recording) {
      c.reply->send(std::unexpected(std::string("Stop dictation before starting wake listening.")));
      return;
    }
    // The recogniser holds the microphone only while it records.
    c.reply->send({});
  }
};

}  // namespace

std::string build_transcript(RecogniserShared& shared) {
  std::string joined;
  {
    std::lock_guard finals(shared.finals_mutex);
    for (const auto& f : shared.finals) {
      if (!joined.empty()) joined += ' ';
      joined += f;
    }
    std::lock_guard hypothesis(shared.hypothesis_mutex);
    joined = trim(joined);
    const std::string hyp = trim(shared.hypothesis);
    if (joined.empty()) return hyp;
    if (!hyp.empty()) return joined + " " + hyp;
  }
  return joined;
}

void reset_transcript(RecogniserShared& shared) {
  {
    std::lock_guard lock(shared.finals_mutex);
    shared.finals.clear();
  }
  std::lock_guard lock(shared.hypothesis_mutex);
  shared.hypothesis.clear();
}

nlohmann::json attach_session_id(RecogniserShared& shared, nlohmann::json payload) {
  std::lock_guard lock(shared.session_mutex);
  if (shared.session_id && payload.is_object()) payload["session_id"] = *shared.session_id;
  return payload;
}

void emit_state(RecogniserShared& shared, std::string_view state) {
  if (state == "stopped" && shared.app) {
    std::lock_guard lock(shared.session_mutex);
    dew::release_route(*shared.app, dew::kSystem, shared.session_id);
  }
  send_event(shared, "voice-state", nlohmann::json{{"state", state}});
}

void emit_error_state(RecogniserShared& shared, const RecogniserFailure& failure) {
  if (shared.app) {
    std::lock_guard lock(shared.session_mutex);
    dew::release_route(*shared.app, dew::kSystem, shared.session_id);
  }
  base::log::error(kLogTarget, "dictation: {}: {}", failure.code, failure.message);
  send_event(shared, "voice-state",
             nlohmann::json{{"state", "error"}, {"code", failure.code}, {"message", failure.message}});
}

void on_hypothesis(RecogniserShared& shared, const std::string& text) {
  if (!shared.recording) return;
  {
    std::lock_guard lock(shared.hypothesis_mutex);
    shared.hypothesis = text;
  }
  emit_transcript(shared, "partial", build_transcript(shared));
}

void on_result(RecogniserShared& shared, const std::string& text, bool rejected) {
  if (!shared.accepting_results) return;
  const std::string trimmed = trim(text);
  if (trimmed.empty() || rejected) {
    std::lock_guard lock(shared.hypothesis_mutex);
    shared.hypothesis.clear();
    return;
  }
  {
    std::lock_guard lock(shared.finals_mutex);
    shared.finals.push_back(trimmed);
  }
  {
    std::lock_guard lock(shared.hypothesis_mutex);
    shared.hypothesis.clear();
  }
  emit_transcript(shared, "commit", build_transcript(shared));
}

void on_session_completed(RecogniserShared& shared, std::int32_t status) {
  if (!shared.recording) return;
  if (auto c = shared.commands.lock()) c->send(dew::SessionEnded{status, shared.generation.load()});
}

void run_engine_worker(std::shared_ptr<dew::EngineChannel> channel, std::shared_ptr<RecogniserShared> shared) {
  base::log::info(kLogTarget, "dictation: engine worker started");
  Worker w;
  w.shared = std::move(shared);
  while (auto command = channel->receive()) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, dew::ReleaseMicrophone>) w.release_microphone(c);
          else if constexpr (std::is_same_v<C, dew::Warm>) w.warm(c);
          else if constexpr (std::is_same_v<C, dew::PrepareLanguage>) w.prepare(c);
          else if constexpr (std::is_same_v<C, dew::Start>) w.start(c);
          else if constexpr (std::is_same_v<C, dew::Stop>) w.stop();
          else if constexpr (std::is_same_v<C, dew::AudioRouteLost>) w.route_lost(c);
          else if constexpr (std::is_same_v<C, dew::SessionEnded>) w.session_ended(c);
        },
        *command);
  }
  release_capture(w.capture_guard, w.shared && w.shared->app ? w.shared->app->runtime.get() : nullptr);
  close_recogniser(w.recogniser);
}

}  // namespace app_lib::windows_stt
