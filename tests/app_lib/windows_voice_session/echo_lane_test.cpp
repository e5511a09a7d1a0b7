// The echo lane on the simulated sound card: the loopback of the default output as reference, a
// scripted canceller, the hold of 50 frames before frames count as cancelled, the resettle and
// off reports; and the real WebRTC canceller on a synthetic echo (its echo return loss
// enhancement).
#include <random>

#include "hands_free_fixture.hpp"

namespace hands_free_test {

namespace pa = platform::audio;

// Removes the echo entirely (zeroes the frame), and counts its calls.
struct ScriptedCanceller final : wel::EchoCanceller {
  explicit ScriptedCanceller(std::shared_ptr<std::atomic<int>> captures, std::shared_ptr<std::atomic<int>> fail_after)
      : captures_(std::move(captures)), fail_after_(std::move(fail_after)) {}
  int process_reverse(std::span<float>) override { return 0; }
  int process_capture(std::span<float> frame) override {
    const int n = ++*captures_;
    if (*fail_after_ > 0 && n > *fail_after_) return -1;
    std::fill(frame.begin(), frame.end(), 0.0f);
    return 0;
  }
  std::shared_ptr<std::atomic<int>> captures_, fail_after_;
};

class EchoLane : public HandsFreeFixture {
 protected:
  void SetUp() override {
    HandsFreeFixture::SetUp();
    host_->add_device(pa::SimDevice{.id = "speakers", .name = std::string("Speakers"), .config = pa::StreamConfig{48000, 2, pa::SampleFormat::F32},
                                    .output = true});
    host_->set_default_output("speakers");
    wvs::HandsFree::Parts parts;
    parts.make_canceller = [this]() -> std::expected<std::unique_ptr<wel::EchoCanceller>, std::string> {
      return std::make_unique<ScriptedCanceller>(captures_, fail_after_);
    };
    hf_ = make(std::move(parts));
    ASSERT_TRUE(wvs::start_hands_free(*hf_, no_windows(), whisper_args()));
    auto attached = wvs::attach_voice_session(*hf_);
    ASSERT_TRUE(attached);
    sink_ = attached->sink;
    peers::wait_until([&] { return host_->playing_streams("speakers") == 1; }, "the loopback stream");
  }
  // 10 ms of what the speakers play, captured `at_ms` after the first buffer.
  void play(std::int64_t at_ms, float level = 0.2f) {
    const std::vector<float> stereo(960, level);
    const auto at = app_lib::voice_clock::Instant{} + std::chrono::milliseconds(at_ms);
    host_->pump("speakers", stereo, at, at);
  }
  // One 10 ms microphone chunk, waited for until the lane has handed it on.
  void speak(float level = 0.3f) {
    const auto before = events_named("voice-activity").size();
    const std::vector<float> chunk(480, level);
    (*sink_)(chunk, 48000);
    wait_events("voice-activity", before + 1, "the lane's frame");
  }

  std::shared_ptr<std::atomic<int>> captures_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> fail_after_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<wvs::HandsFree> hf_;
  app_lib::mic_capture::SampleSink sink_;
};

TEST_F(EchoLane, TheFirstReferenceTurnsItOnAndFramesCountAsCancelledAfterTheHold) {
  speak();  // before any reference: waiting, not processed
  EXPECT_EQ(captures_->load(), 0);
  std::int64_t t = 0;
  for (int i = 0; i < 60; ++i, t += 10) {
    play(t);
    speak();
  }
  const auto voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane on"), 1);
  const auto activity = events_named("voice-activity");
  // 50 frames after the processor came in are held unsettled; the rest count as cancelled.
  int settled = 0;
  for (const auto& a : activity) settled += a["echo_cancelled"].get<bool>() ? 1 : 0;
  EXPECT_EQ(settled, 60 - 50);
  EXPECT_EQ(activity.back()["speech_probability"], 0.05) << "the canceller's output went on (it removed everything)";
  EXPECT_EQ(activity.back()["recognition_echo_cancelled"], false) << "the segment began unsettled";
  std::lock_guard lock(hf_->mutex);
  const auto* segment = hf_->session->segmenter.find(1);
  ASSERT_NE(segment, nullptr);
  EXPECT_TRUE(segment->frames.back().has_levels);
  EXPECT_NEAR(segment->frames.back().levels.first, 0.3f, 1e-4) << "the microphone before cancellation";
  EXPECT_GT(segment->frames.back().levels.second, 0.1f) << "the smoothed reference";
}

TEST_F(EchoLane, ProblemsAreCountedOutsideTheHoldAndLoggedAtPowersOfTwo) {
  std::int64_t t = 0;
  for (int i = 0; i < 55; ++i, t += 10) {
    play(t);
    speak();
  }
  play(t + 10);  // 20 ms after the last buffer: a gap
  speak();
  t += 10;
  for (int i = 0; i < 3; ++i) {  // inside the hold the next gap is not counted
    t += 10;
    play(t + 10);
    t += 10;
    speak();
  }
  const auto voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane resettle reason=reference_gap count=1"), 1);
  EXPECT_EQ(std::count_if(voice.begin(), voice.end(), [](const std::string& l) { return l.find("resettle") != std::string::npos; }), 1);
}

TEST_F(EchoLane, AFailingCancellerTurnsTheLaneOffForGoodAndFramesPassUncancelled) {
  *fail_after_ = 55;
  std::int64_t t = 0;
  for (int i = 0; i < 60; ++i, t += 10) {
    play(t);
    speak();
  }
  const auto voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane off reason=processing_failed"), 1);
  const auto activity = events_named("voice-activity");
  EXPECT_EQ(activity.back()["echo_cancelled"], false);
  EXPECT_EQ(activity.back()["speech_probability"], 0.9) << "the microphone's own audio went on";
  EXPECT_EQ(host_->open_streams("speakers"), 0) << "the loopback is closed when the lane goes off";
}

TEST_F(EchoLane, ALoopbackThatDeliversNothingForOverASecondTurnsTheLaneOff) {
  speak();
  clock_->advance(1001ms);
  speak();
  speak();
  const auto voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane off reason=loopback_silent"), 1);
  EXPECT_EQ(captures_->load(), 0) << "no processor ran";
}

TEST_F(EchoLane, ALoopbackThatVanishesIsReopenedOnTheNewDefaultOrTurnsTheLaneOff) {
  std::int64_t t = 0;
  for (int i = 0; i < 5; ++i, t += 10) {
    play(t);
    speak();
  }
  // A new default output: the lane follows it at its next check, a second on.
  host_->add_device(pa::SimDevice{.id = "headphones", .name = std::string("Headphones"),
                                  .config = pa::StreamConfig{44100, 2, pa::SampleFormat::F32}, .output = true});
  host_->set_default_output("headphones");
  clock_->advance(1001ms);
  speak();
  auto voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane followed the output"), 1);
  EXPECT_EQ(host_->open_streams("headphones"), 1);
  EXPECT_EQ(host_->open_streams("speakers"), 0);
  // The headphones go and nothing takes their place: after a second look 300 ms later, off.
  host_->unplug("headphones");
  const std::vector<float> chunk(480, 0.3f);
  (*sink_)(chunk, 48000);
  ASSERT_TRUE(clock_->wait_for_sleepers(1)) << "the lane's second look";
  clock_->advance(300ms);
  wait_events("voice-activity", 7, "the frame after the loopback failed");
  speak();
  voice = lines();
  EXPECT_EQ(std::count(voice.begin(), voice.end(), "windows echo lane off reason=loopback_failed"), 1);
  EXPECT_EQ(events_named("voice-activity").back()["echo_cancelled"], false);
}

// The library's canceller on a synthetic room: the microphone hears the played noise 120 ms late
// at half its level, which only the delay-finding mode and the long filter reach (19 dB removed
// without them, 42 dB with them). After it has adapted, what is left of the echo is measured.
TEST(WebrtcCanceller, RemovesMostOfADelayedEcho) {
  auto made = wel::webrtc_canceller();
  if (!made) GTEST_SKIP() << made.error() << " (scripts/setup installs libwebrtc-audio-processing-dev)";
  auto& apm = **made;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  const int delay = 120 * 48;
  std::vector<float> played(48000 * 12);
  for (auto& v : played) v = noise(rng);
  double in_power = 0.0, out_power = 0.0;
  for (std::size_t frame = 0; frame + 1 < played.size() / 480; ++frame) {
    std::vector<float> reference(played.begin() + frame * 480, played.begin() + (frame + 1) * 480);
    ASSERT_EQ(apm.process_reverse(reference), 0);
    std::vector<float> mic(480, 0.0f);
    for (int i = 0; i < 480; ++i) {
      const long at = static_cast<long>(frame * 480 + i) - delay;
      if (at >= 0) mic[i] = 0.5f * played[at];
    }
    double before = 0.0, after = 0.0;
    for (float v : mic) before += v * v;
    ASSERT_EQ(apm.process_capture(mic), 0);
    for (float v : mic) after += v * v;
    if (frame >= 800) {  // the last 4 s
      in_power += before;
      out_power += after;
    }
  }
  const double erle = 10.0 * std::log10(in_power / std::max(out_power, 1e-12));
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GT(erle, 30.0) << "echo return loss enhancement " << erle << " dB";
}

}  // namespace hands_free_test
