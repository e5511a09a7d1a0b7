// The start of a wake detection session with a fake worker and a detection loop that only waits
// for frames: a worker that cannot start, a session dropped at once, and the 2,048-frame queue.
#include <future>

#include <gtest/gtest.h>

#include "app_lib/local_vad/wake_session.hpp"

namespace wake_session_test {

namespace lv = app_lib::local_vad;

struct FakeWorker final : lv::WakeWorker {
  std::shared_ptr<std::promise<void>> released;
  ~FakeWorker() override { released->set_value(); }
  std::expected<nlohmann::json, std::string> request_reply(const app_lib::local_vad_worker::VadFrame&) override {
    return std::unexpected(std::string("not asked here"));
  }
};

struct Fixture {
  std::atomic<int> threads{0};
  std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
  std::promise<void> loop_ended;
  lv::WakeDetectionParts parts(bool worker_starts) {
    lv::WakeDetectionParts p;
    p.spawn_worker = [this, worker_starts](auto) -> std::expected<std::unique_ptr<lv::WakeWorker>, std::string> {
      if (!worker_starts) return std::unexpected(std::string("Local speech detection requires the bundled Node runtime."));
      auto w = std::make_unique<FakeWorker>();
      w->released = released;
      return w;
    };
    p.run_detection = [this](lv::WakeFrameReceiver frames, lv::WakeEventContext, std::string, std::unique_ptr<lv::WakeWorker>,
                             auto stop, auto, auto) {
      ++threads;
      lv::WakeFrame frame;
      while (!stop->load() && frames.next(frame) != lv::WakeFrameReceiver::Wait::Closed) {
      }
      loop_ended.set_value();
    };
    return p;
  }
};

TEST(WakeDetectionSession, WorkerFailureStartsNoThread) {
  Fixture f;
  auto session = lv::start_wake_detection("cap-1", {}, f.parts(false));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Local speech detection requires the bundled Node runtime.");
  EXPECT_EQ(f.threads.load(), 0);
}

TEST(WakeDetectionSession, DroppedSessionEndsTheThreadAndTheWorker) {
  Fixture f;
  auto ended = f.loop_ended.get_future();
  auto released = f.released->get_future();
  {
    auto session = lv::start_wake_detection("cap-1", {}, f.parts(true));
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->stop->load());
    EXPECT_FALSE(session->answered->load());
    EXPECT_EQ(session->backlog->load(), 0u);
  }
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

lv::WakeFrame frame_of(std::uint64_t seq) {
  return lv::WakeFrame{{"cap", 1, seq, 16000, std::string(2560, 'A'), false, false}, {}};
}

TEST(WakeDetectionSession, QueueHoldsTwoThousandFortyEightFrames) {
  auto queue = std::make_shared<lv::detail::WakeQueue>();
  lv::WakeFrameSender sender(queue);
  lv::WakeFrameReceiver receiver(queue);
  for (std::size_t i = 0; i < lv::kWakeQueueFrames; ++i)
    ASSERT_TRUE(sender.try_push(frame_of(i + 1)));
  EXPECT_FALSE(sender.try_push(frame_of(9999)));
  lv::WakeFrame frame;
  EXPECT_EQ(receiver.next(frame, std::chrono::milliseconds(0)), lv::WakeFrameReceiver::Wait::Item);
  EXPECT_EQ(frame.frame.audio_seq, 1u);
}

}  // namespace wake_session_test
