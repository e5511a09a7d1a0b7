// The wake microphone on the simulated audio host and the manual clock: what its buffers become,
// the buffers that end it, the devices it refuses, its 5 s startup deadline, the hand-off probe,
// and its restarts until it gives up.
#include <cmath>
#include <future>
#include <limits>

#include "app_lib/mic_capture/capture_fixture.hpp"
#include "app_lib/mic_capture/wake_microphone.hpp"

namespace capture_test {
namespace {

namespace mw = app_lib::mic_capture_wake;
namespace mr = app_lib::mic_capture_restart;

struct Delivered {
  std::mutex mutex;
  std::vector<std::pair<std::vector<float>, std::uint32_t>> blocks;
  std::vector<std::string> errors;
};

class WakeMicrophone : public CaptureFixture {
 protected:
  mc::SampleSink sink() {
    return std::make_shared<std::function<void(std::span<const float>, std::uint32_t)>>(
        [d = delivered_](std::span<const float> s, std::uint32_t rate) {
          std::lock_guard lock(d->mutex);
          d->blocks.emplace_back(std::vector<float>(s.begin(), s.end()), rate);
        });
  }
  mw::ErrorSink error_sink() {
    return std::make_shared<std::function<void(const std::string&)>>([d = delivered_](const std::string& e) {
      std::lock_guard lock(d->mutex);
      d->errors.push_back(e);
    });
  }
  std::size_t blocks() {
    std::lock_guard lock(delivered_->mutex);
    return delivered_->blocks.size();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(delivered_->mutex);
    return delivered_->errors;
  }
  // The owner started aside while the device `id` delivers 10 ms buffers.
  std::expected<mc::LiveFeed, std::string> start_while_pumping(const std::string& id, mc::InputChoice choice = {}) {
    auto started = std::async(std::launch::async, [&] { return mr::start_wake_microphone_owner(*runtime_, choice, sink(), error_sink()); });
    EXPECT_TRUE(wait_playing(id));
    pump_ms(id, 30, 0.25f);
    return started.get();
  }
  // A callback state as one opened stream has it.
  std::shared_ptr<mw::WakeCallbackState> state(std::size_t channels, std::uint32_t rate) {
    auto s = std::make_shared<mw::WakeCallbackState>();
    s->runtime = runtime_.get();
    s->start = clock_->now();
    s->stop = std::make_shared<std::atomic<bool>>(false);
    s->sink = sink();
    s->channels = channels;
    s->sample_rate = rate;
    return s;
  }
  std::optional<std::string> failure(mw::WakeCallbackState& s) {
    std::lock_guard lock(s.failure_mutex);
    return s.failure;
  }

  std::shared_ptr<Delivered> delivered_ = std::make_shared<Delivered>();
};

TEST_F(WakeMicrophone, BuffersBecomeTheFirstChannelAtTheDeviceRate) {
  auto s = state(2, 48000);
  std::vector<float> stereo(960);
  for (std::size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = static_cast<float>(i) / 1000.0f;
    stereo[2 * i + 1] = -0.5f;
  }
  stereo[0] = 3.0f;  // clamped
  mw::on_wake_data(*s, stereo);
  ASSERT_EQ(blocks(), 1u);
  const auto& [mono, rate] = delivered_->blocks[0];
  EXPECT_EQ(rate, 48000u);
  ASSERT_EQ(mono.size(), 480u);
  EXPECT_EQ(mono[0], 1.0f);
  EXPECT_FLOAT_EQ(mono[479], 0.479f);
  EXPECT_GT(s->heartbeat->load(), 0u);
  EXPECT_FALSE(failure(*s));

  auto ints = state(1, 16000);
  const std::vector<std::uint16_t> u16 = {0, 65535};
  mw::on_wake_data_u16(*ints, u16);
  const std::vector<std::int16_t> i16 = {-32768, 16384};
  mw::on_wake_data_i16(*ints, i16);
  ASSERT_EQ(blocks(), 3u);
  EXPECT_EQ(delivered_->blocks[1].first, (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_EQ(delivered_->blocks[2].first, (std::vector<float>{-1.0f, 0.5f}));
}

TEST_F(WakeMicrophone, BadBuffersEndTheStreamAndDeliverNothing) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::uint32_t rate;
    std::vector<float> values;
    const char* failure;
  };
  const char* oversized = "Wake microphone returned an oversized or incomplete audio buffer.";
  std::vector<float> with_nan(480, 0.1f);
  with_nan[200] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_inf(480, 0.1f);
  with_inf[479] = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"20,000 frames", 1, 48000, std::vector<float>(20000), oversized},
      {"one second and one frame", 1, 48000, std::vector<float>(48001), oversized},
      {"more frames than the rate", 1, 8000, std::vector<float>(8001), oversized},
      {"a split stereo frame", 2, 48000, std::vector<float>(961), oversized},
      {"a NaN", 1, 48000, with_nan, "Wake microphone returned non-finite audio."},
      {"an infinity", 1, 48000, with_inf, "Wake microphone returned non-finite audio."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = state(c.channels, c.rate);
    const auto before = blocks();
    mw::on_wake_data(*s, c.values);
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(failure(*s), c.failure);
    EXPECT_TRUE(s->stop->load());
    mw::record_wake_failure(*s, "a later failure");
    EXPECT_EQ(failure(*s), c.failure) << "the first failure is kept";
  }
  auto exact = state(1, 16000);
  mw::on_wake_data(*exact, std::vector<float>(16000));
  EXPECT_FALSE(failure(*exact)) << "one second of audio is still one buffer";
}

TEST_F(WakeMicrophone, OpensOnTheDeviceDefaultsItAccepts) {
  struct Case {
    const char* name;
    pa::StreamConfig config;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"44.1 kHz, 6 channels", {44100, 6, pa::SampleFormat::F32}, std::nullopt},
      {"16-bit unsigned", {16000, 1, pa::SampleFormat::U16}, std::nullopt},
      {"4,000 Hz", {4000, 1, pa::SampleFormat::F32}, "Wake microphone has an unsupported sample rate or channel count."},
      {"64 channels", {48000, 64, pa::SampleFormat::F32}, "Wake microphone has an unsupported sample rate or channel count."},
      {"24-bit", {48000, 2, pa::SampleFormat::I24}, "Wake microphone has an unsupported sample format."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("mic-") + std::to_string(c.config.sample_rate) + "-" +
                           std::to_string(c.config.channels) + "-" + std::string(pa::format_name(c.config.format));
    add_mic(id, c.name, c.config);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto opened = mw::open_wake_stream(*runtime_, mc::InputChoice::explicit_id(id), stop, sink());
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_TRUE(*opened);
      EXPECT_EQ((*opened)->endpoint_id, id);
    }
  }
  auto stopped = mw::open_wake_stream(*runtime_, mc::InputChoice::explicit_id("mic-16000-1-u16"),
                                      std::make_shared<std::atomic<bool>>(true), sink());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(*stopped) << "stop was already set";
}

TEST_F(WakeMicrophone, NoMicrophoneAtAll) {
  auto started = mr::start_wake_microphone_owner(*runtime_, {}, sink(), error_sink());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No microphone is available for wake listening.");
}

TEST_F(WakeMicrophone, StartsOnceAudioArrivesAndStopsWithoutAFailure) {
  add_mic("usb", "USB microphone");
  auto feed = start_while_pumping("usb");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_GE(blocks(), 1u);
  EXPECT_FALSE(closed(*feed));
  feed->stop->store(true);
  ASSERT_TRUE(wait_closed(*feed));
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(host_->open_streams("usb"), 0);
}

TEST_F(WakeMicrophone, AMicrophoneThatNeverDeliversFailsTheStartAfterFiveSeconds) {
  add_mic("usb", "USB microphone");
  const auto begun = clock_->now();
  auto starting = std::async(std::launch::async, [&] { return mr::start_wake_microphone_owner(*runtime_, {}, sink(), error_sink()); });
  ASSERT_TRUE(wait_playing("usb"));
  ASSERT_TRUE(run_until([&] { return clock_->now() - begun >= 4950ms; }));
  EXPECT_EQ(starting.wait_for(20ms), std::future_status::timeout) << "still waiting before 5 s";
  ASSERT_TRUE(run_until([&] { return starting.wait_for(0s) == std::future_status::ready; }));
  EXPECT_GE(clock_->now() - begun, 5s);
  auto started = starting.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Wake microphone did not deliver audio before the startup deadline.");
  ASSERT_TRUE(run_until([&] { return host_->open_streams("usb") == 0; })) << "the owner ends after its starter gave up";
}

TEST_F(WakeMicrophone, AStreamErrorBeforeTheFirstAudioFailsTheStart) {
  add_mic("usb", "USB microphone");
  auto starting = std::async(std::launch::async, [&] { return mr::start_wake_microphone_owner(*runtime_, {}, sink(), error_sink()); });
  ASSERT_TRUE(wait_playing("usb"));
  host_->fail_streams("usb", "the device was unplugged");
  ASSERT_TRUE(run_until([&] { return starting.wait_for(0s) == std::future_status::ready; }, 1s));
  auto started = starting.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Wake microphone stream failed before delivering audio.");
}

TEST_F(WakeMicrophone, APreviousWakeMicrophoneStillOpenRefusesTheNextAtOnce) {
  add_mic("usb", "USB microphone");
  auto first = start_while_pumping("usb");
  ASSERT_TRUE(first) << first.error();
  auto second = mr::start_wake_microphone_owner(*runtime_, {}, sink(), error_sink());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Microphone did not close before the handoff deadline.");
  first->stop->store(true);
  ASSERT_TRUE(wait_closed(*first));
}

TEST_F(WakeMicrophone, UnpluggedItRestartsThenGivesUpWithTheReason) {
  add_mic("usb", "USB microphone");
  auto feed = start_while_pumping("usb");
  ASSERT_TRUE(feed) << feed.error();
  host_->unplug("usb");
  ASSERT_TRUE(run_until([&] { return !errors().empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "Wake microphone stopped delivering audio: microphone kept failing (route_change)"});
  EXPECT_TRUE(closed(*feed));
  const auto states = events("voice-capture-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states[0]["value"], "restarting");
  EXPECT_EQ(states[0]["kind"], "wake");
  EXPECT_EQ(states[0]["reason"], "route_change");
  EXPECT_EQ(states.back()["restart"], 3);
  EXPECT_TRUE(logged("wake microphone: reopening (route_change)"));
  EXPECT_EQ(count_logged("mic capture: reopen "), 3);
}

TEST_F(WakeMicrophone, AStopDuringTheReopenPauseEndsWithoutAFailure) {
  add_mic("usb", "USB microphone");
  auto feed = start_while_pumping("usb");
  ASSERT_TRUE(feed) << feed.error();
  host_->unplug("usb");
  ASSERT_TRUE(run_until([&] { return count_logged("mic capture: reopen 1 failed") == 1; }));
  feed->stop->store(true);
  ASSERT_TRUE(wait_closed(*feed));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace capture_test
