// The recovery of failed pages on a fake clock: the reload, rebuild, leave, reload sequence of
// one overlay, the unresponsive renderer that is then ended, the browser exit before and after
// the first 30 s with a single restart, windows that are not overlays, and a rebuild whose
// window does not close.
#include <gtest/gtest.h>

#include "app_lib/windows_webview_recovery.hpp"

namespace webview_recovery_test {

using namespace app_lib::windows_webview_recovery;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(FailureClass, FromTheFailureKindAndReason) {
  EXPECT_EQ(failure_class(FailureKind::RendererExited, std::nullopt), 0);
  EXPECT_EQ(failure_class(FailureKind::RendererExited, Reason::Other), 0);
  EXPECT_EQ(failure_class(FailureKind::RendererExited, Reason::Unresponsive), 1);
  EXPECT_EQ(failure_class(FailureKind::RendererExited, Reason::Terminated), 1);
  EXPECT_EQ(failure_class(FailureKind::BrowserExited, Reason::Other), 2);
  EXPECT_EQ(failure_class(FailureKind::RendererUnresponsive, std::nullopt), 4);
  EXPECT_EQ(failure_class(FailureKind::Other, std::nullopt), 5);
  EXPECT_EQ(failure_class(std::nullopt, std::nullopt), 5);
}

TEST(Decide, AnOverlayIsReloadedThenRebuiltThenLeftThenReloadedAgain) {
  FailureRecords r;
  struct Step {
    std::chrono::seconds at;
    Action want;
  };
  for (const Step& s : {Step{0s, Action::Reload}, Step{10s, Action::Rebuild}, Step{20s, Action::Leave},
                        Step{40s, Action::Reload}})
    EXPECT_EQ(r.decide("display-0", 0, true, t0 + s.at, 1min), s.want) << s.at.count();
  // A record 15 s old no longer counts; at 14.9 s it does.
  FailureRecords q;
  q.decide("display-1", 0, true, t0, 1min);
  EXPECT_EQ(q.decide("display-1", 0, true, t0 + 14900ms, 1min), Action::Rebuild);
  FailureRecords p;
  p.decide("display-1", 0, true, t0, 1min);
  EXPECT_EQ(p.decide("display-1", 0, true, t0 + 15s, 1min), Action::Reload);
}

TEST(Decide, OtherWindowsAndOtherFailures) {
  FailureRecords r;
  // The main window and a first-run card host are reloaded but never rebuilt.
  EXPECT_EQ(r.decide("main", 0, false, t0, 1min), Action::Reload);
  EXPECT_EQ(r.decide("main", 0, false, t0 + 5s, 1min), Action::Leave);
  // Unresponsive, then ended for it: the second report is expected.
  EXPECT_EQ(r.decide("display-2", 4, true, t0, 1min), Action::Reload);
  EXPECT_EQ(r.decide("display-2", 1, true, t0 + 3s, 1min), Action::Expected);
  // The browser process: left alone in the first 30 s, else a restart; an unknown failure: left.
  EXPECT_EQ(r.decide("main", 2, false, t0, 20s), Action::Leave);
  EXPECT_EQ(r.decide("main", 2, false, t0, 60s), Action::Restart);
  EXPECT_EQ(r.decide("display-3", 5, true, t0, 60s), Action::Leave);
  EXPECT_EQ(r.records().size(), 2u);
}

TEST(FailureLine, ReadValuesAndMissingOnes) {
  EXPECT_EQ(failure_line("display-1", 1, 3, -1, Action::Reload),
            "display-1 process failed kind=Some(1) reason=Some(3) exit=Some(-1); Reload");
  EXPECT_EQ(failure_line("main", std::nullopt, std::nullopt, std::nullopt, Action::Leave),
            "main process failed kind=None reason=None exit=None; Leave");
}

class Recovery : public ::testing::Test {
 protected:
  Recovery() {
    s_.recoverable_overlay = [](std::string_view l) { return l.starts_with("display-"); };
    s_.make_click_through = [this](std::string_view l) -> std::expected<void, std::string> {
      calls_.push_back("click-through " + std::string(l));
      return {};
    };
    s_.release_activities = [this](std::string_view l) { calls_.push_back("release " + std::string(l)); };
    s_.presence_gone = [this](std::string_view l) { calls_.push_back("presence " + std::string(l)); };
    s_.reload = [](std::string_view) -> std::optional<std::expected<void, std::string>> {
      return std::expected<void, std::string>{};
    };
    s_.destroy = [this](std::string_view) -> std::expected<void, std::string> {
      closing_ = true;
      return {};
    };
    s_.window_exists = [this](std::string_view) { return closing_ && now_ < closed_at_; };
    s_.rebuild_overlays = [this] { calls_.push_back("rebuild"); };
    s_.restart = [this] { calls_.push_back("restart"); };
    s_.sleep = [this](std::chrono::milliseconds d) { now_ += d; };
    s_.now = [this] { return now_; };
    s_.channel = [this](const std::string& line) { lines_.push_back(line); };
  }
  RecoveryServices s_;
  std::vector<std::string> calls_, lines_;
  Clock::time_point now_ = t0, closed_at_ = t0 + 300ms;
  bool closing_ = false;
};

TEST_F(Recovery, ARebuildWaitsForTheWindowToCloseAndAnExpectedFailureTouchesNothing) {
  run_recovery(s_, "display-0", 0, Action::Rebuild);
  EXPECT_EQ(calls_, (std::vector<std::string>{"click-through display-0", "release display-0", "presence display-0", "rebuild"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"display-0 rebuilt"});

  calls_.clear();
  lines_.clear();
  closing_ = false;
  closed_at_ = t0 + 1h;  // never closes
  now_ = t0;
  run_recovery(s_, "display-0", 0, Action::Rebuild);
  EXPECT_EQ(lines_, std::vector<std::string>{"display-0 did not close; not rebuilt"});
  EXPECT_GE(now_ - t0, 5s);

  calls_.clear();
  run_recovery(s_, "display-0", 1, Action::Expected);
  run_recovery(s_, "display-0", 5, Action::Leave);
  EXPECT_TRUE(calls_.empty());

  // The main window is reloaded without being made click-through.
  lines_.clear();
  run_recovery(s_, "main", 0, Action::Reload);
  EXPECT_EQ(calls_, (std::vector<std::string>{"release main", "presence main"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"main reloaded"});
}

TEST_F(Recovery, TheProgramRestartsOnceHoweverManyWindowsReportTheBrowser) {
  run_recovery(s_, "main", 2, Action::Restart);
  run_recovery(s_, "display-0", 2, Action::Restart);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "restart"), 1);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "the WebView2 browser process is gone; restarting Korvel"), 1);
}

}  // namespace webview_recovery_test

namespace webview_recovery_sessions_test {

using namespace app_lib::windows_webview_recovery;
using namespace std::chrono_literals;

class Sessions : public ::testing::Test {
 protected:
  Sessions()
      : sessions_([this](const std::optional<AttentionSession>&, const std::optional<AttentionSession>& now) {
          changes_.push_back(now);
        }, [this] { return now_; }) {}
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(2);
  std::vector<std::optional<AttentionSession>> changes_;
  AttentionSessions sessions_;
};

TEST_F(Sessions, TheVoiceSessionKeepsItsStartAndWinsOverTheTextSession) {
  sessions_.note_voice_activity("v1", 2000);
  now_ += 5s;
  sessions_.note_voice_activity("v1", 0);  // the same session: its start stays
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0]->start, Clock::time_point{} + std::chrono::hours(2) - 2s);
  sessions_.note_text_attention(true, "t1");  // the voice session is still current
  EXPECT_EQ(changes_.size(), 1u);
  sessions_.note_voice_activity(std::nullopt, std::nullopt);
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[1], (AttentionSession{"t1", now_, true}));
  // A start further back than ten minutes is taken as ten minutes.
  sessions_.note_voice_activity("v2", 3600000);
  EXPECT_EQ(changes_.back()->start, now_ - 600s);
}

TEST_F(Sessions, TheTextSessionEndsOnlyWithItsOwnId) {
  sessions_.note_text_attention(true, "t1");
  sessions_.note_text_attention(false, "t2");
  sessions_.note_text_attention(false, std::nullopt);
  EXPECT_EQ(sessions_.current()->id, "t1");
  sessions_.note_text_attention(false, "t1");
  EXPECT_FALSE(sessions_.current());
  EXPECT_EQ(changes_.size(), 2u);
}

}  // namespace webview_recovery_sessions_test
