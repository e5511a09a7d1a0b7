// The attention thread's events on explicit instants and a two-display desktop (the second at
// scale 1.5): stroke numbering across sessions, the thinning of close move points, logical
// coordinates, points outside every display, the text session's shift release, and clicks
// without a session.
#include <gtest/gtest.h>

#include "app_lib/attention_gesture/attention_worker.hpp"

namespace attention_worker_test {

using namespace app_lib::attention_gesture;
using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

class Attention : public ::testing::Test {
 protected:
  Attention() {
    AttentionServices s;
    s.emit = [this](std::string_view name, const J& p) { events_.emplace_back(std::string(name), p); };
    s.displays = [] {
      app_lib::windows_displays::DisplayRecord a, b;
      a.id = 1, a.width = 1000, a.height = 800, a.scale_factor = 0;  // an unusable scale counts as 1
      b.id = 2, b.x = 1000, b.width = 1500, b.height = 900, b.scale_factor = 1.5;
      return std::vector{a, b};
    };
    s.now = [this] { return now_; };
    worker_ = std::make_unique<AttentionWorker>(s, t0);
  }
  void session(std::optional<std::string> id, std::uint8_t source = 0) {
    worker_->handle(SessionChanged{std::move(id), now_, source});
  }
  void point(std::chrono::milliseconds at, std::int32_t x, std::int32_t y, StrokePhase phase) {
    worker_->handle(StrokePoint{std::nullopt, t0 + at, x, y, phase});
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : events_)
      if (name == "voice-attention-gesture") out.push_back(p["phase"].get<std::string>());
    return out;
  }

  Clock::time_point now_ = t0;
  std::unique_ptr<AttentionWorker> worker_;
  std::vector<std::pair<std::string, J>> events_;
};

TEST_F(Attention, StrokesAreNumberedAcrossSessionsAndCloseMovesAreThinned) {
  session("s1");
  point(0ms, 100, 100, StrokePhase::Start);
  point(11ms, 101, 100, StrokePhase::Move);  // 11 ms and 1 px: dropped
  point(23ms, 102, 100, StrokePhase::Move);  // 12 ms after the last kept point
  point(30ms, 104, 100, StrokePhase::Move);  // 2 px
  point(31ms, 104, 100, StrokePhase::End);   // the same place: an end always passes
  EXPECT_EQ(phases(), (std::vector<std::string>{"start", "move", "move", "end"}));
  EXPECT_EQ(events_[0].second, (J{{"recordingId", "s1"}, {"clip", nullptr}, {"strokeId", "1"}, {"phase", "start"},
                                  {"tMs", 0}, {"displayId", 1}, {"x", 100.0}, {"y", 100.0}}));
  events_.clear();
  session("s2");
  point(1000ms, 1300, 150, StrokePhase::Start);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second["strokeId"], "2");
  EXPECT_EQ(events_[0].second["x"], 1300 / 1.5);
  EXPECT_EQ(events_[0].second["y"], 100.0);
  EXPECT_EQ(events_[0].second["tMs"], 1000);
  // Ending outside every display sends no end.
  point(1100ms, -50, 150, StrokePhase::End);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(Attention, WithoutASessionNothingIsSentButClicksStillCount) {
  point(0ms, 100, 100, StrokePhase::Start);
  worker_->handle(TextShiftUp{t0});
  worker_->handle(PointerAction{{std::nullopt, t0, 50, 50, true, PointerAct::Press}});
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(worker_->strokes(), 0u);
}

TEST_F(Attention, TheShiftReleaseBelongsToTextSessionsOnly) {
  session("v", 0);
  worker_->handle(TextShiftUp{t0 + 5ms});
  EXPECT_TRUE(events_.empty());
  session("t", 1);
  worker_->handle(TextShiftUp{t0 + 40ms});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (std::pair<std::string, J>{"text-attention-shift-up", J{{"recordingId", "t"}, {"tMs", 40}}}));
}

TEST_F(Attention, AClickIsReportedOnItsDisplayAndSettlesAfterItsRelease) {
  session("s1");
  worker_->handle(PointerAction{{std::nullopt, t0 + 10ms, 1200, 20, true, PointerAct::Press}});
  worker_->handle(PointerAction{{std::nullopt, t0 + 60ms, 1210, 20, true, PointerAct::Release}});
  EXPECT_EQ(worker_->next_deadline(), t0 + 310ms);
  worker_->tick(t0 + 310ms);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].second, (J{{"recordingId", "s1"}, {"clip", nullptr}, {"revision", 1}, {"phase", "start"},
                                  {"tMs", 10}, {"displayId", 2}, {"x", 1200.0}, {"y", 20.0}, {"kind", "click"}}));
  EXPECT_EQ(events_[1].second["phase"], "settled");
  EXPECT_EQ(events_[1].second["tMs"], 310);
}

}  // namespace attention_worker_test
