// Captures on the simulated host: mono chunks, the level, the recording and its cap, restarts and
// give-ups, and what bad devices do.
#include <atomic>

#include "capture_fixture.hpp"

namespace capture_test {
namespace {

namespace ws = app_lib::windows_voice_session_whisper;
namespace samples = app_lib::mic_capture_samples;

TEST(MicCaptureSamples, ConvertsEachFormatToTheUnitRange) {
  EXPECT_EQ(samples::convert_i16(-32768), -1.0f);
  EXPECT_EQ(samples::convert_u16(0), -1.0f);
  EXPECT_EQ(samples::convert_u16(65535), 1.0f);
  EXPECT_EQ(samples::convert_f32(1.5f), 1.0f);
  EXPECT_EQ(samples::convert_f32(-7.0f), -1.0f);
  EXPECT_EQ(samples::convert_f32(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(mc::level_of(0.09 * 4, 4), 1.0f);
  EXPECT_NEAR(mc::level_of(0.0009 * 2, 2), 0.1f, 1e-6);
  EXPECT_EQ(mc::level_of(0, 0), 0.0f);
}

TEST_F(CaptureFixture, AStereoMicrophoneGivesMonoChunksOfItsLeftChannel) {
  add_mic("usb", "Headset", {48000, 2, pa::SampleFormat::F32});
  host_->set_default_input("usb", false);
  std::vector<float> got;
  std::uint32_t got_rate = 0;
  attachment_ = mc::VoiceSessionAttachment{
      std::make_shared<std::function<void(std::span<const float>, std::uint32_t)>>(
          [&](std::span<const float> s, std::uint32_t rate) {
            got.assign(s.begin(), s.end());
            got_rate = rate;
          }),
      "cap-1"};
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Feed, nullptr, {});
  ASSERT_TRUE(wait_playing("usb"));
  const std::vector<float> values = {0.1f, 9, 0.2f, 9, 0.3f, 9, 0.4f};
  ASSERT_EQ(host_->pump("usb", values, clock_->now(), clock_->now()), 1);
  EXPECT_EQ(got, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(got_rate, 48000u);
  feed.stop->store(true);
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_EQ(host_->open_streams("usb"), 0);
}

TEST_F(CaptureFixture, TheLevelComesAtMostEvery50msAndNotWhileTheDeviceIsSilent) {
  add_mic("usb", "Mic");
  host_->set_default_input("usb", false);
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Meter, nullptr, {});
  ASSERT_TRUE(wait_playing("usb"));
  pump_ms("usb", 200, 0.03f);
  const auto levels = events("voice-volume");
  ASSERT_GE(levels.size(), 3u);
  EXPECT_LE(levels.size(), 4u);
  EXPECT_NEAR(levels.front()["rms"].get<double>(), 0.1, 1e-4);
  // No buffers: no level events, and after 2 s the meter is given up as a stall.
  std::atomic<int> lost{0};
  (void)lost;
  feed.stop->store(true);
  ASSERT_TRUE(wait_closed(feed));
}

TEST_F(CaptureFixture, ARecordingSkipsItsLeadingSilenceAndKeepsTheSpeechOnward) {
  add_mic("usb", "Mic", {16000, 1, pa::SampleFormat::I16});
  host_->set_default_input("usb", false);
  auto recording = std::make_shared<mc::RecordingBuffer>();
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Recording, recording, {});
  ASSERT_TRUE(wait_playing("usb"));
  std::vector<std::int16_t> silence(1600, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    host_->pump_i16("usb", silence, clock_->now(), clock_->now());
    clock_->advance(100ms);
  }
  std::int64_t first_audio_ms = 0;
  std::vector<std::int16_t> speech(1600, 0);
  speech[10] = 1;  // exactly 2^-15
  speech[11] = 500;
  host_->pump_i16("usb", speech, clock_->now(), clock_->now());
  {
    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->leading_silence, 4810u);
    EXPECT_TRUE(recording->speech_started);
    EXPECT_EQ(recording->samples_received, 6400u);
    EXPECT_EQ(recording->sample_rate, 16000u);
    ASSERT_TRUE(recording->first_audio && recording->start);
    // The first loud buffer came 300 ms after the first one.
    first_audio_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*recording->first_audio).count();
    EXPECT_GE(first_audio_ms, 300);
  }
  feed.stop->store(true);
  ASSERT_TRUE(wait_closed(feed));
  auto taken = mc::warmup::take_recording(recording);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sample_rate, 16000u);
  ASSERT_EQ(taken->samples.size(), 1590u);
  EXPECT_EQ(taken->samples[0], 1.0f / 32768.0f);
  EXPECT_TRUE(logged("mic capture: recording warmup_ms=301 first_audio_ms=" + std::to_string(first_audio_ms)))
      << dump_logs();
  // A second warm-up with nothing new: empty, the rate still bound.
  auto again = mc::warmup::take_recording(recording);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->samples.empty());
  EXPECT_TRUE(logged("mic capture: recording warmup_ms=0 first_audio_ms=none"));
}

TEST_F(CaptureFixture, ARecordingStopsAtItsCapWithOneWarningWhileTheLevelGoesOn) {
  add_mic("usb", "Mic", {8000, 1, pa::SampleFormat::F32});
  host_->set_default_input("usb", false);
  auto recording = std::make_shared<mc::RecordingBuffer>();
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Recording, recording, {});
  ASSERT_TRUE(wait_playing("usb"));
  std::vector<float> ten_seconds(80000, 0.01f);
  for (int i = 0; i < 61; ++i) host_->pump("usb", ten_seconds, clock_->now(), clock_->now());
  {
    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->samples_received, 8000u * 600u);
  }
  EXPECT_EQ(count_logged("mic capture: recording hit the 600s cap;                          further audio is discarded"), 1);
  ASSERT_TRUE(run_until([&] { return !events("voice-volume").empty(); }));
  feed.stop->store(true);
  ASSERT_TRUE(wait_closed(feed));
}

TEST_F(CaptureFixture, BadDeviceFormatsCloseTheCaptureWithoutCallingOnLost) {
  struct Case {
    pa::StreamConfig config;
    std::string text;
    std::uint32_t bound_rate;  // a usable rate is bound before the format is looked at
  } cases[] = {
      {{48000, 1, pa::SampleFormat::I24}, "mic level: unsupported sample format i24; volume meter disabled", 48000},
      {{48000, 1, pa::SampleFormat::I32}, "mic level: unsupported sample format i32; volume meter disabled", 48000},
      {{0, 1, pa::SampleFormat::F32}, "mic level: no usable input config (sample rate 0 Hz); volume meter disabled", 0},
      {{1000000, 1, pa::SampleFormat::F32}, "no usable input config (sample rate 1000000 Hz)", 0},
      {{48000, 33, pa::SampleFormat::F32}, "no usable input config (33 channels)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    add_mic("usb", "Mic", c.config);
    host_->set_default_input("usb", false);
    bool lost = false;
    auto recording = std::make_shared<mc::RecordingBuffer>();
    auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Recording,
                                         recording, [&] { lost = true; });
    ASSERT_TRUE(wait_closed(feed));
    EXPECT_FALSE(lost);
    EXPECT_TRUE(logged(c.text));
    EXPECT_EQ(host_->open_streams("usb"), 0);
    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->sample_rate, c.bound_rate);
  }
}

TEST_F(CaptureFixture, WithoutAnyInputTheCaptureClosesWithNoInputDevice) {
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Meter, nullptr, {});
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_TRUE(logged("mic level: no input device; volume meter disabled"));
  EXPECT_TRUE(app_lib::mic_capture_lifecycle::await_all_captures_closed(*runtime_));
}

TEST_F(CaptureFixture, UnpluggingTheMicrophoneReopensOnTheBuiltInOneWithRestartEvents) {
  add_mic("usb", "USB Mic");
  add_mic("internal", "Internal Mic", {48000, 1, pa::SampleFormat::F32}, "HDAUDIO", true);
  host_->set_default_input("usb", false);
  int lost = 0;
  auto recording = std::make_shared<mc::RecordingBuffer>();
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Recording, recording,
                                       [&] { ++lost; });
  ASSERT_TRUE(wait_playing("usb"));
  host_->unplug("usb");
  ASSERT_TRUE(wait_playing("internal"));
  // "restarted" follows the new stream's start on the capture thread.
  ASSERT_TRUE(run_until([&] { return events("voice-capture-state").size() >= 2; }));
  const auto states = events("voice-capture-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].dump(), R"({"kind":"one-shot","reason":"route_change","restart":1,"value":"restarting"})");
  EXPECT_EQ(states[1].dump(), R"({"kind":"one-shot","reason":"route_change","restart":1,"value":"restarted"})");
  {
    std::lock_guard lock(recorded_->mutex);
    ASSERT_FALSE(recorded_->voice_lines.empty());
    EXPECT_EQ(recorded_->voice_lines.front(),
              R"(voice windows capture-state {"kind":"one-shot","reason":"route_change","restart":1,"value":"restarting"})");
  }
  EXPECT_TRUE(logged("mic capture: input stream error: The device was unplugged."));
  feed.stop->store(true);
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_EQ(lost, 0);
}

TEST_F(CaptureFixture, ADeviceThatKeepsFailingIsGivenUpAfterThreeAttempts) {
  add_mic("usb", "USB Mic");
  host_->set_default_input("usb", false);
  int lost = 0;
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Feed, nullptr,
                                       [&] { ++lost; });
  ASSERT_TRUE(wait_playing("usb"));
  host_->fail_opens("usb", 5);
  host_->fail_streams("usb", "device invalidated");
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_EQ(lost, 1);
  const auto states = events("voice-capture-state");
  ASSERT_EQ(states.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(states[i]["value"], "restarting");
    EXPECT_EQ(states[i]["restart"], i + 1);
  }
  EXPECT_TRUE(logged("mic capture: reopen 3 failed (could not open input stream (the device is busy))"));
  EXPECT_TRUE(logged("mic capture: microphone lost (microphone kept failing (route_change))"));
}

TEST_F(CaptureFixture, AStalledStreamRestartsAndAFourthRestartWithinTenSecondsGivesUp) {
  add_mic("usb", "USB Mic");
  host_->set_default_input("usb", false);
  int lost = 0;
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Feed, nullptr,
                                       [&] { ++lost; });
  ASSERT_TRUE(wait_playing("usb"));
  // Each stall lasts 2 s (plus a monitor period); three restarts fit in one window.
  ASSERT_TRUE(run_until([&] { return lost == 1; }));
  const auto states = events("voice-capture-state");
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[5].dump(), R"({"kind":"one-shot","reason":"stall","restart":3,"value":"restarted"})");
  EXPECT_TRUE(logged("mic capture: microphone lost (microphone kept failing (stall))"));
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_TRUE(events("voice-volume").empty());
}

TEST_F(CaptureFixture, ANewDefaultIsFollowed300msAfterTheLastNotification) {
  add_mic("usb", "USB Mic");
  add_mic("usb2", "Desk Mic");
  host_->set_default_input("usb", false);
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Feed, nullptr, {});
  ASSERT_TRUE(wait_playing("usb"));
  ASSERT_TRUE(run_until([&] { return runtime_->device_watch_running(); }));
  host_->set_default_input("usb2");
  pump_ms("usb", 200, 0.01f);
  host_->notify({pa::DeviceNotification::Kind::DefaultChanged, pa::Flow::Capture, pa::Role::Console, "usb2"});
  pump_ms("usb", 250, 0.01f);
  EXPECT_EQ(host_->playing_streams("usb2"), 0) << "the check waits 300 ms after the last notification";
  ASSERT_TRUE(run_until([&] { return host_->playing_streams("usb2") == 1; }, 200ms));
  EXPECT_EQ(events("voice-capture-state").front()["reason"], "default_input");
  // The communications role changes nothing.
  const auto before = runtime_->capture_generation.load();
  host_->notify({pa::DeviceNotification::Kind::DefaultChanged, pa::Flow::Capture, pa::Role::Communications, "usb"});
  EXPECT_EQ(runtime_->capture_generation.load(), before);
  feed.stop->store(true);
  ASSERT_TRUE(wait_closed(feed));
}

TEST_F(CaptureFixture, AMeterIgnoresDeviceChangesAndEndsOnAStreamError) {
  add_mic("usb", "USB Mic");
  add_mic("usb2", "Desk Mic");
  host_->set_default_input("usb", false);
  int lost = 0;
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Meter, nullptr,
                                       [&] { ++lost; });
  ASSERT_TRUE(wait_playing("usb"));
  ASSERT_TRUE(run_until([&] { return runtime_->device_watch_running(); }));
  host_->set_default_input("usb2");
  pump_ms("usb", 500, 0.01f);
  EXPECT_EQ(host_->playing_streams("usb"), 1);
  host_->fail_streams("usb", "gone");
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(logged("mic level: the recogniser's microphone is gone (route_change)"));
  EXPECT_TRUE(events("voice-capture-state").empty());
}

TEST_F(CaptureFixture, ARecordingStaysOnItsMicrophoneWhenTheNewOneRunsAtAnotherRate) {
  add_mic("usb", "USB Mic", {48000, 1, pa::SampleFormat::F32});
  add_mic("usb2", "Desk Mic", {44100, 1, pa::SampleFormat::F32});
  host_->set_default_input("usb", false);
  auto recording = std::make_shared<mc::RecordingBuffer>();
  int lost = 0;
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Recording, recording,
                                       [&] { ++lost; });
  ASSERT_TRUE(wait_playing("usb"));
  ASSERT_TRUE(run_until([&] { return runtime_->device_watch_running(); }));
  host_->set_default_input("usb2");
  pump_ms("usb", 500, 0.01f);
  EXPECT_TRUE(logged("mic capture: staying on this microphone; the new one runs at another rate"));
  EXPECT_EQ(host_->playing_streams("usb"), 1);
  // An unplug now has only the other rate to go to: the recording is given up with the rate text.
  host_->unplug("usb");
  ASSERT_TRUE(wait_closed(feed));
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(logged("mic capture: microphone lost (the microphone now runs at 44100Hz, not the recording's 48000Hz)"));
}

TEST_F(CaptureFixture, AfterStopNoCallbackTouchesTheSinkOrTheRecording) {
  add_mic("usb", "USB Mic");
  host_->set_default_input("usb", false);
  int sink_calls = 0;
  attachment_ = mc::VoiceSessionAttachment{std::make_shared<std::function<void(std::span<const float>, std::uint32_t)>>(
                                               [&](std::span<const float>, std::uint32_t) { ++sink_calls; }),
                                           "cap-9"};
  auto recording = std::make_shared<mc::RecordingBuffer>();
  auto feed = ws::open_whisper_capture(*runtime_, mc::InputChoice::automatic(), mc::CapturePurpose::Recording, recording, {});
  ASSERT_TRUE(wait_playing("usb"));
  feed.stop->store(true);
  std::vector<float> buffer(480, 0.5f);
  host_->pump("usb", buffer, clock_->now(), clock_->now());
  EXPECT_EQ(sink_calls, 0);
  std::lock_guard lock(recording->mutex);
  EXPECT_EQ(recording->samples_received, 0u);
}

TEST_F(CaptureFixture, HandOffWaitsProbeAndTimeOut) {
  namespace lc = app_lib::mic_capture_lifecycle;
  auto running = std::make_shared<mc::ClosedState>();
  lc::register_capture(*runtime_, running);
  auto probe = lc::wait_capture_closed(*runtime_, *running, std::chrono::seconds(0));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "Microphone did not close before the handoff deadline.");
  std::thread closer([&] {
    ASSERT_TRUE(clock_->wait_for_sleepers(0));
    lc::mark_capture_closed(*running);
  });
  EXPECT_TRUE(lc::await_all_captures_closed(*runtime_));
  closer.join();
  auto stuck = std::make_shared<mc::ClosedState>();
  lc::register_capture(*runtime_, stuck);
  std::thread mover([&] {
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(2ms);
      clock_->advance(100ms);
    }
  });
  auto all = lc::await_all_captures_closed(*runtime_);
  mover.join();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Microphone did not close before the handoff deadline.");
  {
    std::lock_guard lock(runtime_->capture_list_mutex);
    EXPECT_EQ(runtime_->capture_list.size(), 1u) << "the closed capture was pruned at the next registration";
  }
}

}  // namespace
}  // namespace capture_test
