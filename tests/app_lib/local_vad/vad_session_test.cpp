// The voice-activity detector on a scripted worker and the manual voice clock: answers reach the
// deliverer in order, the first failure stops it with one failure payload, queueing refuses bad
// frames, an exhausted text budget and a full queue (reported once), and the age rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app_lib/local_vad/vad_session.hpp"
#include "app_lib/voice_clock.hpp"
#include "app_lib/voice_runtime.hpp"
#include "peers/wait.hpp"

namespace vad_session_test {

namespace lv = app_lib::local_vad;
namespace lw = app_lib::local_vad_worker;
using nlohmann::json;
using namespace std::chrono_literals;

// Answers each request with the next scripted reply (a function of the frame), holding while
// the test keeps the gate shut.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int requests = 0;
  std::function<std::expected<json, std::string>(const lw::VadFrame&)> reply = [](const lw::VadFrame& f) {
    return std::expected<json, std::string>(json{{"ok", true}, {"capture_id", f.capture_id}, {"segment_id", f.segment_id},
                                                 {"audio_seq", f.audio_seq}, {"speech_probability", 0.75},
                                                 {"audio_duration_ms", 10}});
  };
};

class ScriptedWorker final : public lv::VadRequester {
 public:
  explicit ScriptedWorker(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<json, std::string> request(const lw::VadFrame& frame) override {
    std::unique_lock lock(s_->mutex);
    ++s_->requests;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return s_->open; });
    return s_->reply(frame);
  }

 private:
  std::shared_ptr<Script> s_;
};

class VadSession : public ::testing::Test {
 protected:
  void SetUp() override {
    app_lib::voice_runtime::VoiceRuntime::Options options;
    options.clock = clock_;
    options.emit = [this](std::string_view event, const json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      emitted_.push_back(json{{"event", event}, {"payload", payload}});
      return {};
    };
    runtime_ = std::make_shared<app_lib::voice_runtime::VoiceRuntime>(std::move(options));
  }

  std::shared_ptr<lv::LocalVadSession> start(std::expected<void, std::string> spawn_result = {}) {
    lv::VadDetectorParts parts;
    parts.runtime = runtime_;
    parts.spawn = [this, spawn_result](auto) -> std::expected<std::unique_ptr<lv::VadRequester>, std::string> {
      ++spawns_;
      if (spawn_gate_) {
        std::unique_lock l(spawn_mutex_);
        spawn_changed_.wait(l, [&] { return !spawn_gate_; });
      }
      if (!spawn_result) return std::unexpected(spawn_result.error());
      return std::make_unique<ScriptedWorker>(script_);
    };
    parts.deliver = [this](const json& payload) {
      std::lock_guard lock(mutex_);
      delivered_.push_back(payload);
    };
    return lv::start_local_vad("cap", std::move(parts));
  }
  void submit(lv::LocalVadSession& session, std::uint64_t seq, std::uint64_t segment = 1) {
    lv::submit_vad_frame(*runtime_, session, "cap", segment, frame_, true, seq, true);
  }
  std::vector<json> delivered(std::size_t count) {
    peers::wait_until([&] { std::lock_guard l(mutex_); return delivered_.size() >= count; }, "delivered results");
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  void shut() { std::lock_guard l(script_->mutex); script_->open = false; }
  void open() {
    { std::lock_guard l(script_->mutex); script_->open = true; }
    script_->changed.notify_all();
  }
  void wait_requests(int n) {
    std::unique_lock l(script_->mutex);
    ASSERT_TRUE(script_->changed.wait_for(l, peers::kWaitTimeout, [&] { return script_->requests >= n; }))
        << "the worker got no request " << n;
  }

  std::shared_ptr<app_lib::voice_clock::ManualVoiceClock> clock_ = std::make_shared<app_lib::voice_clock::ManualVoiceClock>();
  std::shared_ptr<app_lib::voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::vector<float> frame_ = std::vector<float>(480, 0.25f);
  std::mutex mutex_;
  std::vector<json> delivered_, emitted_;
  std::atomic<int> spawns_{0};
  std::atomic<bool> spawn_gate_{false};
  std::mutex spawn_mutex_;
  std::condition_variable spawn_changed_;
  void open_spawn() {
    { std::lock_guard l(spawn_mutex_); spawn_gate_ = false; }
    spawn_changed_.notify_all();
  }
};

TEST_F(VadSession, AnswersAreDeliveredInOrderFromOneWorkerStartedByTheFirstFrame) {
  auto session = start();
  EXPECT_EQ(spawns_.load(), 0);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) submit(*session, seq);
  auto results = delivered(3);
  EXPECT_EQ(spawns_.load(), 1);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i],
              (json{{"audio_duration_ms", 10.0}, {"audio_seq", i + 1}, {"capture_id", "cap"}, {"echo_cancelled", true},
                    {"recognition_echo_cancelled", true}, {"segment_id", 1}, {"speech_probability", 0.75}}));
  }
  EXPECT_EQ(session->queued_text(), 0u);
}

TEST_F(VadSession, TheFirstFailureStopsTheDetectorWithOneFailurePayload) {
  struct Case {
    const char* name;
    std::function<std::expected<json, std::string>(const lw::VadFrame&)> reply;
    std::expected<void, std::string> spawn;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad duration", [](const lw::VadFrame& f) {
         return std::expected<json, std::string>(json{{"ok", true}, {"capture_id", "cap"}, {"segment_id", 1}, {"audio_seq", f.audio_seq},
                                                      {"speech_probability", nullptr}, {"audio_duration_ms", 10}});
       }, {}, "Local speech detector returned invalid audio duration."},
      {"worker failed", [](const lw::VadFrame&) { return std::expected<json, std::string>(std::unexpected("Local speech detector disconnected.")); },
       {}, "Local speech detector disconnected."},
      {"no start", nullptr, std::unexpected("Local speech detection requires the bundled Node runtime."),
       "Local speech detection requires the bundled Node runtime."},
      {"ok false, empty error", [](const lw::VadFrame&) { return std::expected<json, std::string>(json{{"ok", false}, {"error", ""}}); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mutex_);
      delivered_.clear();
    }
    if (c.reply) script_->reply = c.reply;
    auto session = start(c.spawn);
    submit(*session, 1);
    auto results = delivered(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (json{{"audio_seq", 1}, {"capture_id", "cap"}, {"echo_cancelled", true}, {"error", c.error},
                                {"recognition_echo_cancelled", true}, {"segment_id", 1}, {"speech_probability", nullptr}}));
    EXPECT_TRUE(session->stop()->load());
    submit(*session, 2);  // dropped without a word
    std::lock_guard l(mutex_);
    EXPECT_EQ(delivered_.size(), 1u);
    EXPECT_TRUE(emitted_.empty());
  }
}

TEST_F(VadSession, QueueingRefusesBadFramesAndAnExhaustedBudgetOnce) {
  auto session = start();
  lv::submit_vad_frame(*runtime_, *session, "", 1, frame_, false, 1, false);  // no capture id
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0]["event"], "voice-activity");
  EXPECT_EQ(emitted_[0]["payload"]["error"], lw::kInvalidFrame);
  EXPECT_TRUE(session->stop()->load());

  shut();
  auto budget = start();
  submit(*budget, 1);
  wait_requests(1);  // the worker holds the first frame; the rest wait in the queue
  std::uint64_t seq = 2;
  while (emitted_.size() < 2 && seq < 5000) submit(*budget, seq++);
  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[1]["payload"]["error"], lv::kBacklogExceeded);
  EXPECT_EQ(seq - 1, 2u + lv::kVadQueuedTextBudget / 2560) << "8 MiB of 2560-character frames";
  EXPECT_LE(budget->queued_text(), lv::kVadQueuedTextBudget);
  submit(*budget, seq);
  EXPECT_EQ(emitted_.size(), 2u);
  open();
}

TEST_F(VadSession, AFullQueueIsReportedOnceAndLaterFramesAreDropped) {
  shut();
  auto session = start();
  lw::VadFrame small{"cap", 1, 1, 48000, "AAAAAA==", false, false};
  ASSERT_TRUE(session->queue_frame(small));
  wait_requests(1);
  for (std::size_t i = 0; i < lv::kVadQueueFrames; ++i) {
    small.audio_seq = i + 2;
    ASSERT_TRUE(session->queue_frame(small)) << i;
  }
  small.audio_seq += 1;
  auto overflow = session->queue_frame(small);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), lv::kQueueOverflowed);
  EXPECT_TRUE(session->queue_frame(small)) << "reported once";
  open();
}

TEST_F(VadSession, FramesOlderThanSixSecondsAreNotJudgedAndLateRepliesFail) {
  shut();
  auto session = start();
  submit(*session, 1);
  wait_requests(1);
  submit(*session, 2);
  clock_->advance(6001ms);  // frame 1's reply comes too late, frame 2 is never judged
  open();
  auto results = delivered(1);
  EXPECT_EQ(results[0]["error"], lv::kTooLate);
  EXPECT_EQ(results[0]["audio_seq"], 1);
  EXPECT_EQ(script_->requests, 1);

  // A worker whose start takes longer than the frame may wait: the frame is not sent.
  spawn_gate_ = true;
  {
    std::lock_guard l(mutex_);
    delivered_.clear();
  }
  auto second = start();
  submit(*second, 1);
  peers::wait_until([&] { return spawns_.load() == 2; }, "the second worker's start");
  clock_->advance(6001ms);
  open_spawn();
  results = delivered(1);
  EXPECT_EQ(results[0]["error"], lv::kFellBehind);
  EXPECT_EQ(script_->requests, 1);
}

}  // namespace vad_session_test
