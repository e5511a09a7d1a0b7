// The wake-word detector with a scripted worker and the manual voice clock: the frames the
// microphone's blocks become, the queue's two limits, every bad reply, a frame or a reply that
// comes too late, a silent microphone, and that only the first failure of a capture is reported.
#include <future>

#include <gtest/gtest.h>

#include "app_lib/local_vad_worker/wake_detector.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "peers/wait.hpp"

namespace wake_detector_test {
namespace {

namespace lv = app_lib::local_vad;
namespace lw = app_lib::local_vad_worker;
using namespace std::chrono_literals;
using nlohmann::json;

// Answers each frame with what `answer` makes of it, after `delay` of voice time.
struct ScriptedWorker final : lv::WakeWorker {
  std::function<json(const lw::VadFrame&)> answer;
  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<std::atomic<int>> asked;
  std::expected<json, std::string> request_reply(const lw::VadFrame& frame) override {
    ++*asked;
    if (delay.count() > 0) clock->advance(delay);
    auto reply = answer(frame);
    if (reply.is_string()) return std::unexpected(reply.get<std::string>());
    return reply;
  }
};

json echo(const lw::VadFrame& f, bool detected = false) {
  return {{"ok", true}, {"capture_id", f.capture_id}, {"segment_id", f.segment_id}, {"audio_seq", f.audio_seq},
          {"wake_detected", detected}};
}

class WakeDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.clock = clock_;
    options.emit = [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      return {};
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  }

  lv::WakeEventContext context() {
    lv::WakeEventContext c;
    c.runtime = runtime_;
    c.capture_id = "cap-1";
    c.start_failure_task = [this](const std::string& id, const std::string& failure) {
      std::lock_guard lock(mutex_);
      failures_.emplace_back(id, failure);
    };
    return c;
  }
  // A running detector for capture "cap-1", stored in the wake capture's record.
  std::shared_ptr<lw::WakeDetector> start(std::function<json(const lw::VadFrame&)> answer,
                                          std::chrono::milliseconds delay = 0ms) {
    auto detector = lw::start_wake_detector_with(
        "cap-1", context(), [&](auto) -> std::expected<std::unique_ptr<lv::WakeWorker>, std::string> {
          auto w = std::make_unique<ScriptedWorker>();
          w->answer = std::move(answer);
          w->clock = clock_;
          w->delay = delay;
          w->asked = asked_;
          return w;
        });
    EXPECT_TRUE(detector) << detector.error();
    auto shared = std::make_shared<lw::WakeDetector>(std::move(*detector));
    std::lock_guard lock(runtime_->wake_capture_mutex);
    runtime_->wake_capture.capture_id = "cap-1";
    runtime_->wake_capture.detector = shared;
    return shared;
  }
  void push(const app_lib::mic_capture::SampleSink& sink, std::size_t samples = 480) {
    std::vector<float> block(samples, 0.1f);
    (*sink)(block, 48000);
  }

  std::vector<json> events(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [e, p] : events_) {
      if (e == name) out.push_back(p);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  bool wait_failure() {
    return peers::poll_until([&] { return !failures().empty(); }, 10s, 1ms);
  }

  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

TEST_F(WakeDetector, BlocksBecomeNumberedFramesAndAHeardWordIsTold) {
  std::vector<lw::VadFrame> seen;
  std::mutex seen_mutex;
  auto detector = start([&](const lw::VadFrame& f) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(f);
    return echo(f, f.audio_seq == 3);
  });
  auto sink = lw::wake_sample_sink(context());
  for (int i = 0; i < 4; ++i) push(sink);
  ASSERT_TRUE(peers::poll_until([&] { return asked_->load() == 4; }, 10s, 1ms));
  EXPECT_TRUE(detector->answered->load());
  std::lock_guard lock(seen_mutex);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].audio_seq, i + 1);
    EXPECT_EQ(seen[i].segment_id, 1u);
    EXPECT_EQ(seen[i].sample_rate, 48000u);
    EXPECT_EQ(seen[i].pcm_f32le, lw::encode_pcm(std::vector<float>(480, 0.1f)));
    EXPECT_FALSE(seen[i].echo_cancelled);
  }
  ASSERT_TRUE(peers::poll_until([&] { return events("voice-wake").size() == 1; }, 10s, 1ms));
  EXPECT_EQ(events("voice-wake")[0], (json{{"audio_seq", 3}, {"capture_id", "cap-1"}, {"detected", true}}));
  EXPECT_TRUE(failures().empty());
}

TEST_F(WakeDetector, BadRepliesEndDetectionWithTheirText) {
  struct Case {
    const char* name;
    std::function<json(const lw::VadFrame&)> answer;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"ok false", [](const lw::VadFrame& f) { auto r = echo(f); r["ok"] = false; return r; }, "Local wake word detection failed."},
      {"ok as a text", [](const lw::VadFrame& f) { auto r = echo(f); r["ok"] = "true"; return r; }, "Local wake word detection failed."},
      {"segment 2", [](const lw::VadFrame& f) { auto r = echo(f); r["segment_id"] = 2; return r; },
       "Wake detector returned an unrelated audio frame."},
      {"the next frame's reply", [](const lw::VadFrame& f) { auto r = echo(f); r["audio_seq"] = f.audio_seq + 1; return r; },
       "Wake detector returned an unrelated audio frame."},
      {"another capture", [](const lw::VadFrame& f) { auto r = echo(f); r["capture_id"] = "cap-2"; return r; },
       "Wake detector returned an unrelated audio frame."},
      {"a negative sequence", [](const lw::VadFrame& f) { auto r = echo(f); r["audio_seq"] = -1; return r; },
       "Wake detector returned an unrelated audio frame."},
      {"detection as a number", [](const lw::VadFrame& f) { auto r = echo(f); r["wake_detected"] = 1; return r; },
       "Wake detector returned an invalid detection."},
      {"no detection", [](const lw::VadFrame& f) { auto r = echo(f); r.erase("wake_detected"); return r; },
       "Wake detector returned an invalid detection."},
      {"the worker's own failure", [](const lw::VadFrame&) { return json("Oversized speech detector response."); },
       "Oversized speech detector response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      failures_.clear();
    }
    auto detector = start(c.answer);
    push(lw::wake_sample_sink(context()));
    ASSERT_TRUE(wait_failure());
    EXPECT_EQ(failures()[0], (std::pair<std::string, std::string>("cap-1", c.failure)));
    EXPECT_TRUE(detector->stop->load());
    EXPECT_FALSE(detector->answered->load());
    std::lock_guard lock(runtime_->wake_capture_mutex);
    EXPECT_EQ(runtime_->wake_capture.failure, c.failure);
    runtime_->wake_capture = {};
  }
  EXPECT_TRUE(events("voice-wake").empty());
}

TEST_F(WakeDetector, FramesAndRepliesOlderThanOneSecondAreNotJudged) {
  // Stamped 1.2 s before the thread takes it.
  auto detector = start([](const lw::VadFrame& f) { return echo(f); });
  ASSERT_TRUE(lw::queue_wake_frame(*detector, lw::VadFrame{"cap-1", 1, 1, 48000, "AAAA", false, false},
                                   clock_->now() - 1200ms));
  ASSERT_TRUE(wait_failure());
  EXPECT_EQ(failures()[0].second, "Wake detection fell behind microphone capture.");
  EXPECT_EQ(asked_->load(), 0);

  {
    std::lock_guard lock(mutex_);
    failures_.clear();
    runtime_->wake_capture = {};
  }
  auto slow = start([](const lw::VadFrame& f) { return echo(f, true); }, 1001ms);
  push(lw::wake_sample_sink(context()));
  ASSERT_TRUE(wait_failure());
  EXPECT_EQ(failures()[0].second, "Wake detection response arrived too late.");
  EXPECT_TRUE(events("voice-wake").empty()) << "a late detection is not told";
}

TEST_F(WakeDetector, ASilentMicrophoneFailsFiveSecondsAfterTheLastFrame) {
  auto detector = start([](const lw::VadFrame& f) { return echo(f); });
  push(lw::wake_sample_sink(context()));
  ASSERT_TRUE(peers::poll_until([&] { return detector->answered->load(); }, 10s, 1ms));
  clock_->advance(5s);
  ASSERT_TRUE(wait_failure());
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{{"cap-1", "Wake microphone stopped delivering audio."}}));
}

TEST_F(WakeDetector, TheQueueHoldsAtMostItsFramesAndItsText) {
  auto stop_answers = std::make_shared<std::promise<void>>();
  auto held = stop_answers->get_future().share();
  auto frame = [](std::uint64_t seq, std::size_t chars) {
    return lw::VadFrame{"cap-1", 1, seq, 48000, std::string(chars, 'A'), false, false};
  };
  // The thread holds the first frame; the queue fills behind it.
  auto detector = start([held](const lw::VadFrame& f) {
    held.wait();
    return echo(f);
  });
  ASSERT_TRUE(lw::queue_wake_frame(*detector, frame(1, 2560), clock_->now()));
  ASSERT_TRUE(peers::poll_until([&] { return asked_->load() == 1; }, 10s, 1ms));
  for (std::uint64_t i = 0; i < lv::kWakeQueueFrames; ++i) {
    ASSERT_TRUE(lw::queue_wake_frame(*detector, frame(i + 2, 16), clock_->now())) << i;
  }
  auto over = lw::queue_wake_frame(*detector, frame(9999, 16), clock_->now());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Wake audio queue overflowed.");
  EXPECT_TRUE(detector->stop->load());
  EXPECT_EQ(detector->backlog->load(), lv::kWakeQueueFrames * 16);
  EXPECT_TRUE(lw::queue_wake_frame(*detector, frame(10000, 16), clock_->now())) << "a stopped detector drops frames";
  stop_answers->set_value();

  {
    std::lock_guard lock(mutex_);
    runtime_->wake_capture = {};
  }
  // 4 MiB of text waiting behind a frame the thread holds.
  std::promise<void> hold_text;
  auto text_held = hold_text.get_future().share();
  auto text = start([text_held](const lw::VadFrame& f) {
    text_held.wait();
    return echo(f);
  });
  const int asked = asked_->load();
  ASSERT_TRUE(lw::queue_wake_frame(*text, frame(1, 16), clock_->now()));
  ASSERT_TRUE(peers::poll_until([&] { return asked_->load() == asked + 1; }, 10s, 1ms));
  text->backlog->store(lw::kWakeBacklogLimit - 100);
  ASSERT_TRUE(lw::queue_wake_frame(*text, frame(2, 100), clock_->now())) << "exactly the limit";
  auto too_much = lw::queue_wake_frame(*text, frame(3, 1), clock_->now());
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error(), "Wake audio backlog exceeded its memory limit.");
  EXPECT_TRUE(text->stop->load());
  hold_text.set_value();

  auto invalid = start([](const lw::VadFrame& f) { return echo(f); });
  auto bad = lw::queue_wake_frame(*invalid, frame(0, 16), clock_->now());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid microphone frame for local speech detection.");
}

TEST_F(WakeDetector, OnlyTheFirstFailureOfACaptureIsReported) {
  auto detector = start([](const lw::VadFrame& f) { return echo(f); });
  auto c = context();
  lw::report_wake_failure(c, "cap-1", "Wake audio queue overflowed.");
  lw::report_wake_failure(c, "cap-1", "Wake microphone stopped delivering audio.");
  lw::report_wake_failure(c, "cap-0", "another capture's failure");
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{{"cap-1", "Wake audio queue overflowed."}}));
  EXPECT_TRUE(detector->stop->load());
  // Frames after the failure are dropped before the queue.
  const auto before = detector->backlog->load();
  push(lw::wake_sample_sink(c));
  EXPECT_EQ(detector->backlog->load(), before);
}

TEST_F(WakeDetector, ARequestEndedByAStopIsNoFailure) {
  // The stop ends the worker while a frame is asked about; its failed reply is not reported.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto detector = start([&](const lw::VadFrame&) {
    released.wait();
    return json("Local speech detector disconnected.");
  });
  push(lw::wake_sample_sink(context()));
  ASSERT_TRUE(peers::poll_until([&] { return asked_->load() == 1; }, 10s, 1ms));
  detector->stop->store(true);
  release.set_value();
  // The thread has ended once the frame queue's receiver is gone: a push then fails.
  ASSERT_TRUE(peers::poll_until([&] { return !detector->frames.try_push(lv::WakeFrame{}); }, 10s, 1ms));
  EXPECT_TRUE(failures().empty());
}

TEST_F(WakeDetector, NoDetectionIsToldOnceTheCaptureStops) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto detector = start([&](const lw::VadFrame& f) {
    released.wait();
    return echo(f, true);
  });
  auto sink = lw::wake_sample_sink(context());
  push(sink);
  push(sink);
  ASSERT_TRUE(peers::poll_until([&] { return asked_->load() == 1; }, 10s, 1ms));
  {
    std::lock_guard lock(runtime_->wake_capture_mutex);
    runtime_->wake_capture.stopping = true;
  }
  release.set_value();
  // The second frame is asked for once the first frame's outcome was dealt with.
  ASSERT_TRUE(peers::poll_until([&] { return asked_->load() == 2; }, 10s, 1ms));
  EXPECT_TRUE(events("voice-wake").empty());
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace wake_detector_test
