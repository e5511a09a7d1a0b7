#pragma once
// A voice runtime on the simulated audio host and the manual voice clock, with the events it
// emits and the log lines it writes kept for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "platform/audio/sim_audio_host.hpp"

namespace capture_test {

namespace pa = platform::audio;
namespace mc = app_lib::mic_capture;
using namespace std::chrono_literals;

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> logs;
  std::vector<std::string> voice_lines;
};

class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded_ = std::make_shared<Recorded>();
    base::log::set_sink([rec = recorded_](const base::log::Record& r) {
      std::lock_guard lock(rec->mutex);
      rec->logs.push_back(std::string(r.message));
    });
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.host = host_;
    options.clock = clock_;
    options.emit = [rec = recorded_](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(rec->mutex);
      rec->events.emplace_back(std::string(event), payload);
      return {};
    };
    options.debug_append = [rec = recorded_](std::string_view channel, std::string_view line) {
      std::lock_guard lock(rec->mutex);
      rec->voice_lines.push_back(std::string(channel) + " " + std::string(line));
    };
    options.attach_voice_session = [this]() { return attachment_; };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  }
  void TearDown() override { base::log::set_sink({}); }

  void add_mic(std::string id, std::string name, pa::StreamConfig config = {48000, 1, pa::SampleFormat::F32},
               std::string enumerator = "USB", bool builtin = false) {
    pa::SimDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.config = config;
    d.enumerator = std::move(enumerator);
    d.microphone_form_factor = true;
    d.jacks_integrated = builtin;
    host_->add_device(std::move(d), false);
  }

  std::vector<nlohmann::json> events(std::string_view name) {
    std::lock_guard lock(recorded_->mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [e, p] : recorded_->events) {
      if (e == name) out.push_back(p);
    }
    return out;
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(recorded_->mutex);
    for (const auto& l : recorded_->logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string dump_logs() {
    std::lock_guard lock(recorded_->mutex);
    std::string out;
    for (const auto& l : recorded_->logs) out += l + "\n";
    return out;
  }
  int count_logged(std::string_view text) {
    std::lock_guard lock(recorded_->mutex);
    int n = 0;
    for (const auto& l : recorded_->logs) n += l.find(text) != std::string::npos;
    return n;
  }

  // Lets the capture thread run until `done` holds, moving time 10 ms whenever every voice thread
  // sleeps. Fails the test at the real-time bound.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds virtual_bound = 60s) {
    const auto real_deadline = std::chrono::steady_clock::now() + 30s;
    const auto start = clock_->now();
    while (!done()) {
      if (std::chrono::steady_clock::now() > real_deadline) {
        ADD_FAILURE() << "the capture thread did not get there within 30 s of real time";
        return false;
      }
      if (clock_->now() - start > virtual_bound) return done();
      if (clock_->wait_for_sleepers(1, 5ms)) clock_->advance(10ms);
    }
    return true;
  }
  bool closed(const mc::LiveFeed& feed) {
    std::lock_guard lock(feed.closed_state->mutex);
    return feed.closed_state->closed;
  }
  bool wait_closed(const mc::LiveFeed& feed) {
    return run_until([&] { return closed(feed); });
  }
  bool wait_playing(const std::string& id, int count = 1) {
    return run_until([&] { return host_->playing_streams(id) >= count; });
  }

  // Pumps `ms` of audio in 10 ms buffers of `value`, advancing time with each.
  void pump_ms(const std::string& id, int ms, float value, std::uint32_t rate = 48000, std::size_t channels = 1) {
    std::vector<float> buffer(rate / 100 * channels, value);
    for (int t = 0; t < ms; t += 10) {
      ASSERT_TRUE(clock_->wait_for_sleepers(1)) << "the capture thread is not sleeping";
      host_->pump(id, buffer, clock_->now(), clock_->now());
      clock_->advance(10ms);
    }
  }

  std::shared_ptr<pa::SimAudioHost> host_ = std::make_shared<pa::SimAudioHost>();
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<Recorded> recorded_;
  std::optional<mc::VoiceSessionAttachment> attachment_;
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
};

}  // namespace capture_test
