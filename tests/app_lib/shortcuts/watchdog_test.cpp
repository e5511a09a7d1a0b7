// The hook's watchdog on a fake desktop clock and idle time: a user who is away never faults the
// stream, a silent stream after the session's input is reopened with three warnings, an error
// at the fourth failure and then every seventh check, a locked desktop only resets the keys, and
// every judgement holds across the wrap of the 32-bit tick.
#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/watchdog.hpp"
#include "peers/log_capture.hpp"

namespace shortcuts_watchdog_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows_watchdog;

bool logged(const peers::LogCapture& log, std::string_view part) {
  for (const auto& r : log.records())
    if (r.message.find(part) != std::string::npos) return true;
  return false;
}

class WatchdogTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  WatchdogTest() : tick_(GetParam()), last_input_(GetParam()) {
    WatchdogServices s;
    s.install = [this] {
      ++installs_;
      return install_works_;
    };
    s.remove = [this] { ++removes_; };
    s.reset_key_state = [this] { ++resets_; };
    s.input_desktop_available = [this] { return desktop_; };
    s.last_input_tick = [this] { return std::optional<std::uint32_t>(last_input_); };
    s.tick = [this] { return tick_; };
    dog_ = std::make_unique<Watchdog>(health_, s);
    dog_->installed();
  }
  // Five seconds pass; the user acts `input_ago` ms before the check (none: not at all) and the
  // stream delivers what it sees when `stream_alive`.
  void tick(std::optional<std::uint32_t> input_ago, bool stream_alive) {
    tick_ += 5000;
    if (input_ago) {
      last_input_ = tick_ - *input_ago;
      if (stream_alive) {
        health_.callbacks.fetch_add(1);
        health_.last_event_tick.store(last_input_);
      }
    }
    dog_->check(hooks_);
  }

  hotkeys_windows::HookHealth health_;
  std::unique_ptr<Watchdog> dog_;
  std::uint32_t tick_, last_input_;
  bool hooks_ = true, desktop_ = true, install_works_ = true;
  int installs_ = 0, removes_ = 0, resets_ = 0;
};

TEST_P(WatchdogTest, AnAbsentUserOrALiveStreamIsNeverFaulted) {
  for (int i = 0; i < 20; ++i) tick(std::nullopt, false);
  for (int i = 0; i < 20; ++i) tick(1000, true);
  // Input the stream has not had time to deliver (under 250 ms) is not held against it.
  for (int i = 0; i < 5; ++i) tick(100, false);
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(dog_->failures(), 0u);
}

TEST_P(WatchdogTest, ASilentStreamIsReopenedThenCheckedLessOftenUntilItAnswers) {
  peers::LogCapture log;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    tick(1000, false);
    EXPECT_EQ(installs_, attempt);
    EXPECT_TRUE(logged(log, fmt::format("hotkeys: keyboard hook stopped answering; reinstalling (attempt {}). 0 callbacks "
                                         "so far; slowest 0ms ours + 0ms in hooks installed before ours; 0 over 100ms. "
                                         "nothing was recorded as slow",
                                         attempt)));
  }
  tick(1000, false);
  EXPECT_EQ(installs_, 4);
  EXPECT_TRUE(logged(log, "hotkeys: the keyboard hook will not stay installed; checking less often from now on."));
  EXPECT_EQ(dog_->skip(), 6u);
  for (int i = 0; i < 6; ++i) tick(1000, false);
  EXPECT_EQ(installs_, 4);
  tick(1000, false);  // the seventh check
  EXPECT_EQ(installs_, 5);
  for (int i = 0; i < 6; ++i) tick(std::nullopt, false);
  tick(1000, true);
  EXPECT_EQ(dog_->failures(), 0u);
  EXPECT_TRUE(logged(log, "hotkeys: the keyboard hook is answering again"));
}

TEST_P(WatchdogTest, TwoFailuresThenLifeSayNothingOfAnsweringAgain) {
  peers::LogCapture log;
  tick(1000, false);
  tick(1000, false);
  tick(1000, true);
  EXPECT_EQ(installs_, 2);
  EXPECT_EQ(dog_->failures(), 0u);
  EXPECT_FALSE(logged(log, "answering again"));
}

TEST_P(WatchdogTest, AFailedReopenRetriesEverySeventhCheck) {
  peers::LogCapture log;
  install_works_ = false;
  tick(1000, false);
  EXPECT_FALSE(hooks_);
  EXPECT_TRUE(logged(log, "hotkeys: the keyboard hook could not be reinstalled"));
  for (int i = 0; i < 7; ++i) tick(std::nullopt, false);
  EXPECT_EQ(installs_, 2);  // the one at the failure, then at the seventh check
  install_works_ = true;
  for (int i = 0; i < 7; ++i) tick(std::nullopt, false);
  EXPECT_TRUE(hooks_);
  EXPECT_TRUE(logged(log, "hotkeys: the keyboard hook is back"));
}

TEST_P(WatchdogTest, ALockedDesktopOnlyResetsTheKeys) {
  desktop_ = false;
  for (int i = 0; i < 3; ++i) tick(1000, false);
  EXPECT_EQ(resets_, 3);
  EXPECT_EQ(installs_, 0);
}

// Just below the wrap of the 32-bit tick, and far from it.
INSTANTIATE_TEST_SUITE_P(Ticks, WatchdogTest, ::testing::Values(0x10000u, 0xFFFFF000u, 0xFFFFFFFFu - 12000u));

TEST(WatchdogTicks, DifferencesWrap) {
  EXPECT_TRUE(input_after(0x30, 0xFFFFFFF0u));   // 64 ms after, across the wrap
  EXPECT_FALSE(input_after(0x05, 0xFFFFFFF0u));  // 21 ms: too close to count
  EXPECT_FALSE(input_after(0xFFFFFFF0u, 0x30));  // before the baseline
  EXPECT_TRUE(input_missed(0x30, 0xFFFFFFF0u, 0x30 + 250));
  EXPECT_FALSE(input_missed(0x30, 0xFFFFFFF0u, 0x30 + 249));  // not yet had time to arrive
  EXPECT_FALSE(input_missed(0x30, 0x30, 0x30 + 1000));       // seen
}

}  // namespace shortcuts_watchdog_test
