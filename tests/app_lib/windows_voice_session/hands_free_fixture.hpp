#pragma once
// A hands-free side on fakes: the simulated audio host, the manual voice clock, a microphone feed
// that is closed at once, a voice-activity worker that calls loud frames speech, a transcriber
// that says how much it heard, and a scripted echo canceller. Events and "voice" lines are
// recorded in order.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "peers/wait.hpp"
#include "platform/audio/sim_audio_host.hpp"

namespace hands_free_test {

namespace wvs = app_lib::windows_voice_session;
namespace wel = app_lib::windows_echo_lane;
using nlohmann::json;
using namespace std::chrono_literals;

struct Recorded {
  std::mutex mutex;
  std::vector<json> events;  // {"event", "payload"}
  std::vector<std::string> lines;
};

// Records the runtime's events and its "voice" lines into `recorded`.
inline void record_into(app_lib::voice_runtime::VoiceRuntime::Options& options, std::shared_ptr<Recorded> recorded) {
  options.emit = [rec = recorded](std::string_view event, const json& payload) -> std::expected<void, std::string> {
    std::lock_guard lock(rec->mutex);
    rec->events.push_back(json{{"event", event}, {"payload", payload}});
    return {};
  };
  options.debug_append = [rec = std::move(recorded)](std::string_view channel, std::string_view line) {
    std::lock_guard lock(rec->mutex);
    if (channel == "voice") rec->lines.emplace_back(line);
  };
}

inline std::vector<float> tone(std::size_t count, float amplitude, std::uint32_t rate = 48000, double hz = 440.0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * i / rate));
  return out;
}

// Answers every frame: speech when it is loud.
class LoudnessWorker final : public app_lib::local_vad::VadRequester {
 public:
  std::expected<json, std::string> request(const app_lib::local_vad_worker::VadFrame& f) override {
    // The tests feed constant levels: silence is all zero bytes ("AAAA..." in base64).
    const bool loud = f.pcm_f32le.substr(0, 4) != "AAAA";
    return json{{"ok", true}, {"capture_id", f.capture_id}, {"segment_id", f.segment_id}, {"audio_seq", f.audio_seq},
                {"speech_probability", loud ? 0.9 : 0.05}, {"audio_duration_ms", 10}};
  }
};

class HandsFreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.clock = clock_;
    record_into(options, recorded_);
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  }

  std::shared_ptr<wvs::HandsFree> make(wvs::HandsFree::Parts parts = {}) {
    parts.runtime = runtime_;
    if (!parts.open_feed) {
      parts.open_feed = [this](const app_lib::mic_capture::InputChoice& device, app_lib::mic_capture::OnLost) {
        app_lib::mic_capture::LiveFeed feed;
        feed.stop = std::make_shared<std::atomic<bool>>(false);
        feed.closed_state = std::make_shared<app_lib::mic_capture::ClosedState>();
        app_lib::mic_capture_lifecycle::mark_capture_closed(*feed.closed_state);
        std::lock_guard lock(recorded_->mutex);
        opened_.push_back(device);
        feed_stops_.push_back(feed.stop);
        return feed;
      };
    }
    if (!parts.spawn_vad) {
      parts.spawn_vad = [](auto) -> std::expected<std::unique_ptr<app_lib::local_vad::VadRequester>, std::string> {
        return std::make_unique<LoudnessWorker>();
      };
    }
    if (!parts.transcribe) {
      parts.transcribe = [this](const app_lib::whisper_stt::Recording& r, const std::string& language,
                                const std::optional<std::string>&, app_lib::voice_clock::Instant)
          -> std::expected<app_lib::whisper_stream::WorkerTranscript, std::string> {
        std::lock_guard lock(recorded_->mutex);
        transcribed_.push_back(r.samples.size());
        app_lib::whisper_stream::WorkerTranscript t;
        t.text = fmt::format("heard {} ms", r.samples.size() * 1000 / r.sample_rate);
        t.language = language == "auto" ? std::string("en") : language;
        return t;
      };
    }
    if (!parts.make_canceller) {
      parts.make_canceller = []() -> std::expected<std::unique_ptr<wel::EchoCanceller>, std::string> {
        return std::unexpected(std::string("no canceller in this test"));
      };
    }
    parts.sound_playing_elsewhere = [this] { return playing_elsewhere_.load(); };
    return std::make_shared<wvs::HandsFree>(std::move(parts));
  }

  static wvs::WindowsEngine no_windows() { return {}; }
  wvs::StartArguments whisper_args() {
    wvs::StartArguments a;
    a.requested_engine = "whisper";
    a.engine_word = "whisper";
    a.whisper_ready = true;
    return a;
  }

  std::vector<json> events() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events;
  }
  std::vector<json> events_named(std::string_view name) {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e["event"] == name) out.push_back(e["payload"]);
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->lines;
  }
  void wait_events(std::string_view name, std::size_t count, std::string_view what) {
    peers::wait_until([&] { return events_named(name).size() >= count; }, what);
  }
  // Feeds `ms` of audio in 10 ms chunks through the capture's sink.
  void feed(const app_lib::mic_capture::SampleSink& sink, std::size_t ms, float amplitude, std::uint32_t rate = 48000) {
    for (std::size_t i = 0; i < ms / 10; ++i) {
      const std::vector<float> chunk(rate / 100, amplitude);
      (*sink)(chunk, rate);
    }
  }

  std::shared_ptr<platform::audio::SimAudioHost> host_ = std::make_shared<platform::audio::SimAudioHost>();
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::vector<app_lib::mic_capture::InputChoice> opened_;
  std::vector<std::shared_ptr<std::atomic<bool>>> feed_stops_;
  std::vector<std::size_t> transcribed_;
  std::atomic<bool> playing_elsewhere_{false};
};

}  // namespace hands_free_test
