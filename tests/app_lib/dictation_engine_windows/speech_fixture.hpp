#pragma once
// The dictation front on the simulated recogniser, the simulated audio host and the manual voice
// clock, with the events it sends and the log lines it writes kept for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/mic_capture/endpoint_override.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "peers/temp_dir.hpp"
#include "platform/audio/sim_audio_host.hpp"
#include "platform/speech/sim_speech.hpp"

namespace speech_test {

namespace dew = app_lib::dictation_engine_windows;
namespace pa = platform::audio;
namespace sp = platform::speech;
using namespace std::chrono_literals;
using Event = std::pair<std::string, nlohmann::json>;

struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<std::string> logs;
};

class SpeechFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded_ = std::make_shared<Recorded>();
    base::log::set_sink([rec = recorded_](const base::log::Record& r) {
      std::lock_guard lock(rec->mutex);
      rec->logs.push_back(std::string(r.message));
      rec->changed.notify_all();
    });
    pa::SimDevice mic;
    mic.id = "mic";
    host_->add_device(mic, false);
    pa::SimDevice usb;
    usb.id = "usb";
    host_->add_device(usb, false);
    host_->set_default_input("mic", false);
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.clock = clock_;
    options.emit = [rec = recorded_](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(rec->mutex);
      rec->events.emplace_back(std::string(event), payload);
      rec->changed.notify_all();
      return {};
    };
    app_ = std::make_shared<dew::SpeechApp>();
    app_->runtime = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
    // As at start-up: the program's own default input keeps its marker here.
    app_lib::voice_input_endpoint_override::note_left_over_override(*app_->runtime, dir_.path() / "local");
    app_->speech = speech_;
    app_->data_dir = dir_.path();
    app_->default_engine = [] { return std::string("system"); };
  }
  void TearDown() override {
    speech_->release_hangs();
    stt_.reset();
    base::log::set_sink({});
  }

  std::vector<Event> events() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events;
  }
  // Waits (real time, bounded) until `count` events have been sent; fails loudly at the bound.
  std::vector<Event> wait_events(std::size_t count) {
    std::unique_lock lock(recorded_->mutex);
    const bool ok = recorded_->changed.wait_for(lock, 10s, [&] { return recorded_->events.size() >= count; });
    EXPECT_TRUE(ok) << "only " << recorded_->events.size() << " of " << count << " events came";
    return recorded_->events;
  }
  bool wait_log(const std::string& part) {
    std::unique_lock lock(recorded_->mutex);
    const bool ok = recorded_->changed.wait_for(lock, 10s, [&] {
      for (const auto& l : recorded_->logs) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no log line with: " << part;
    return ok;
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(recorded_->mutex);
    for (const auto& l : recorded_->logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Lets the engine thread's 150 ms wind-down pause pass.
  void pass_finish_pause() {
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s)) << "the engine thread did not pause";
    clock_->advance(150ms);
  }
  // Commands are handled in order, so an answered preparation means every earlier command was.
  void settle() {
    auto r = dew::prepare_windows_speech(*stt_, app_, std::string("en-US"));
    (void)r;
  }

  std::expected<std::string, std::string> start(std::string session = "s1",
                                                std::optional<std::string> engine = std::nullopt,
                                                std::optional<std::string> device = std::nullopt,
                                                std::optional<std::string> locale = std::nullopt) {
    return dew::start_dictation_command("main", *stt_, app_, session, engine, device, locale);
  }
  void stop_and_finish() {
    ASSERT_TRUE(dew::stop_dictation_command(*stt_, app_));
    pass_finish_pause();
  }
  std::string locale_file() const {
    std::ifstream in(dir_.path() / "dictation-locale");
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  peers::TempDir dir_{"korvel-speech"};
  std::shared_ptr<pa::SimAudioHost> host_ = std::make_shared<pa::SimAudioHost>();
  std::shared_ptr<sp::SimSpeechBackend> speech_ = std::make_shared<sp::SimSpeechBackend>();
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<Recorded> recorded_;
  std::shared_ptr<dew::SpeechApp> app_;
  std::unique_ptr<dew::WindowsStt> stt_ = std::make_unique<dew::WindowsStt>();
};

}  // namespace speech_test
