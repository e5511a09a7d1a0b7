// The hotkey worker fed by the hook on scripted raw input, with a fake clock: held chords,
// holds, the lone Shift and the digits while voice listens, the hook's own decisions, the
// recording of a shortcut and the input stamps.
#include <thread>

#include <gtest/gtest.h>

#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/hotkeys_windows/worker.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/shortcut_registry/catalogue.hpp"

namespace shortcuts_worker_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using hotkeys_windows_worker::HotkeyWorker;
using hotkeys_windows_worker::WorkerServices;
using platform::hotkeys::FakeInput;
using J = nlohmann::ordered_json;

constexpr std::uint16_t kLCtrl = 0xA2, kLWin = 0x5B, kLShift = 0xA0, kRShift = 0xA1, kEsc = 0x1B;

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    lib::speech_active_flag() = false;
    lib::voice_active_flag() = false;
    lib::shortcut_recording_flag() = false;
    set_dictation_anywhere_active(false, 0);
    WorkerServices s;
    s.emit = [this](std::string_view name, const J& payload) { emitted_.emplace_back(std::string(name), payload); };
    s.bindings = [] { return hotkeys_windows_registered::active_bindings({}); };
    s.revision = [this] { return revision_; };
    s.note_key_input = [this] { ++key_stamps_; };
    s.note_user_input = [this] { ++user_stamps_; };
    s.start_early_capture = [this] { ++early_captures_; };
    worker_ = std::make_unique<HotkeyWorker>(s, start_);
    HookServices hs;
    hs.describe_binding = [](std::string_view id) -> std::optional<shortcut_registry::Binding> {
      for (const auto& b : hotkeys_windows_registered::active_bindings({}))
        if (b.definition.id == id) return b.binding;
      return std::nullopt;
    };
    hook_ = std::make_unique<Hook>(input_, hs, [this](HookEvent e) { worker_->handle(e); }, [this] { return now_; });
    hook_->install();
    worker_->step(now_);
    emitted_.clear();
  }

  // Delivers what is queued, then lets `ms` pass in the worker's 20 ms steps.
  void pass(int ms) {
    for (auto batch = input_.wait_events(std::chrono::milliseconds(0)); !batch.empty();
         batch = input_.wait_events(std::chrono::milliseconds(0)))
      for (const auto& e : batch) {
        hook_->process(e);
        worker_->step(now_);
      }
    for (int t = 0; t < ms; t += 20) {
      now_ += std::chrono::milliseconds(20);
      input_.advance(20);
      worker_->step(now_);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : emitted_) out.push_back(name + (payload.empty() ? "" : " " + payload.dump()));
    return out;
  }

  Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::uint64_t revision_ = 1;
  FakeInput input_;
  std::unique_ptr<HotkeyWorker> worker_;
  std::unique_ptr<Hook> hook_;
  std::vector<std::pair<std::string, J>> emitted_;
  int key_stamps_ = 0, user_stamps_ = 0, early_captures_ = 0;
};

TEST_F(WorkerTest, AHeldChordTogglesVoiceOnReleaseAndALongHoldLocksIt) {
  input_.key(kLCtrl, true, 0x1D);
  input_.key(kLWin, true, 0x15B);
  pass(1000);
  EXPECT_TRUE(emitted_.empty());
  input_.key(kLWin, false, 0x15B);
  input_.key(kLCtrl, false, 0x1D);
  pass(100);
  EXPECT_EQ(names(), std::vector<std::string>{"voice-toggle"});
  EXPECT_EQ(early_captures_, 1);  // the microphone opens as the push-to-talk chord fires

  emitted_.clear();
  input_.key(kLCtrl, true, 0x1D);
  input_.key(kLWin, true, 0x15B);
  pass(2600);
  input_.key(kLWin, false, 0x15B);
  input_.key(kLCtrl, false, 0x1D);
  pass(100);
  EXPECT_EQ(names(), std::vector<std::string>{"voice-lock"});
  EXPECT_EQ(key_stamps_, 4);
  EXPECT_EQ(early_captures_, 1);  // the lock opens none

  // While voice already listens, the chord opens no microphone early.
  lib::voice_active_flag() = true;
  input_.key(kLCtrl, true, 0x1D);
  input_.key(kLWin, true, 0x15B);
  input_.key(kLWin, false, 0x15B);
  input_.key(kLCtrl, false, 0x1D);
  pass(100);
  EXPECT_EQ(early_captures_, 1);
  lib::voice_active_flag() = false;
}

TEST_F(WorkerTest, ShiftAndDigitsAreReportedOnlyWhileVoiceListens) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint16_t, bool>> keys;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Shift alone", {{kLShift, true}, {kLShift, false}}, {R"(global-key-down {"key":"Shift"})", R"(global-key-up {"key":"Shift"})"}},
      {"Shift then Ctrl",
       {{kLShift, true}, {kLCtrl, true}, {kLCtrl, false}, {kLShift, false}},
       {R"(global-key-down {"key":"Shift"})", R"(global-key-cancel {"key":"Shift"})", R"(global-key-up {"key":"Shift"})"}},
      {"Ctrl then Shift", {{kLCtrl, true}, {kLShift, true}, {kLShift, false}, {kLCtrl, false}}, {}},
      {"both Shifts", {{kLShift, true}, {kRShift, true}, {kLShift, false}, {kRShift, false}},
       {R"(global-key-down {"key":"Shift"})", R"(global-key-up {"key":"Shift"})"}},
      {"3", {{'3', true}, {'3', false}}, {R"(global-key-down {"key":"3"})"}},
      {"Ctrl+3", {{kLCtrl, true}, {'3', true}, {'3', false}, {kLCtrl, false}}, {}},
      {"0", {{'0', true}, {'0', false}}, {}},
  };
  lib::voice_active_flag() = true;
  for (const auto& c : cases) {
    emitted_.clear();
    for (auto [vk, down] : c.keys) input_.key(vk, down, vk == kRShift ? 0x36 : 0x10);
    pass(40);
    EXPECT_EQ(names(), c.want) << c.what;
    pass(600);  // let whatever the chord started settle before the next case
  }
  emitted_.clear();
  lib::voice_active_flag() = false;
  input_.key(kLShift, true, 0x2A);
  input_.key(kLShift, false, 0x2A);
  input_.tap('3', 0x04);
  pass(40);
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(WorkerTest, AResetCancelsAReportedShift) {
  lib::voice_active_flag() = true;
  input_.key(kLShift, true, 0x2A);
  pass(20);
  hook_->reset_key_state();
  EXPECT_EQ(names(), (std::vector<std::string>{R"(global-key-down {"key":"Shift"})", R"(global-key-cancel {"key":"Shift"})",
                                               R"(global-key-up {"key":"Shift"})"}));
}

TEST_F(WorkerTest, TheHooksDecisionsBecomeTheirEvents) {
  lib::speech_active_flag() = true;
  input_.tap(kEsc, 0x01);
  pass(100);
  set_dictation_anywhere_active(true, 3);
  input_.key(kLWin, true, 0x15B);
  input_.tap('2', 0x03);
  input_.key(kLWin, false, 0x15B);
  pass(100);
  input_.tap(kEsc, 0x01);
  pass(100);
  EXPECT_EQ(names(), (std::vector<std::string>{"tts-escape", R"(dictation-anywhere-prompt {"prompt":2})",
                                               "dictation-anywhere-escape"}));
}

TEST_F(WorkerTest, RecordingAShortcutSilencesEveryShortcutButNotTheHook) {
  lib::shortcut_recording_flag() = true;
  lib::voice_active_flag() = true;
  revision_ = 2;  // the recording flag counts as a store change
  input_.key(kLCtrl, true, 0x1D);
  input_.key(kLWin, true, 0x15B);
  input_.key(kLWin, false, 0x15B);
  input_.key(kLCtrl, false, 0x1D);
  input_.tap('3', 0x04);
  pass(3000);
  worker_->handle(RegisteredHotKeyEvent{2});
  EXPECT_TRUE(emitted_.empty());
  worker_->handle(HookActionEvent{0, 0});
  EXPECT_EQ(names(), std::vector<std::string>{"tts-escape"});
}

TEST_F(WorkerTest, InjectedInputLeavesTheStampsAloneAndAClickSpoilsAPendingChord) {
  input_.key(0x43, true, 0x2E, true);  // XTest typing
  input_.key(0x43, false, 0x2E, true);
  input_.button(platform::hotkeys::kButtonLeft, true, true);
  pass(20);
  EXPECT_EQ(key_stamps_, 0);
  EXPECT_EQ(user_stamps_, 0);

  // Ctrl + Win with a click while it is held does not fire at its release.
  input_.key(kLCtrl, true, 0x1D);
  input_.key(kLWin, true, 0x15B);
  input_.button(platform::hotkeys::kButtonLeft, true);
  pass(200);
  input_.key(kLWin, false, 0x15B);
  input_.key(kLCtrl, false, 0x1D);
  pass(200);
  EXPECT_EQ(key_stamps_, 2);
  EXPECT_EQ(user_stamps_, 1);
  EXPECT_TRUE(emitted_.empty());
  input_.key(kLCtrl, true, 0x1D);
  input_.key(kLWin, true, 0x15B);
  input_.key(kLWin, false, 0x15B);
  input_.key(kLCtrl, false, 0x1D);
  pass(200);
  EXPECT_EQ(names(), std::vector<std::string>{"voice-toggle"});
}

TEST(WorkerLoop, EndsWhenTheChannelClosesAndHandsOnEveryEvent) {
  HookChannel channel;
  std::vector<std::string> seen;
  WorkerServices s;
  s.emit = [&](std::string_view name, const J&) { seen.emplace_back(name); };
  HotkeyWorker worker(s, Clock::now());
  channel.send(HookActionEvent{1, 0});
  channel.send(HookActionEvent{0, 0});
  channel.close();
  hotkeys_windows_worker::run_worker(channel, worker);
  EXPECT_EQ(seen, (std::vector<std::string>{"dictation-anywhere-escape", "tts-escape"}));
}

}  // namespace shortcuts_worker_test

namespace shortcuts_worker_threads_test {

using namespace app_lib;
using namespace app_lib::hotkeys_windows;
using hotkeys_windows_worker::HotkeyWorker;
using hotkeys_windows_worker::WorkerServices;

TEST(WorkerLoopThreads, EveryEventOfSeveralSendersArrivesInEachSendersOrder) {
  HookChannel channel;
  std::vector<int> seen[2];
  WorkerServices s;
  s.emit = [&](std::string_view, const nlohmann::ordered_json& p) {
    const int digit = p["prompt"].get<int>();
    seen[digit / 5].push_back(digit);
  };
  HotkeyWorker worker(s, Clock::now());
  std::thread consumer([&] { hotkeys_windows_worker::run_worker(channel, worker); });
  std::vector<std::thread> senders;
  for (int who = 0; who < 2; ++who)
    senders.emplace_back([&, who] {
      for (int i = 0; i < 500; ++i) channel.send(HookActionEvent{2, static_cast<std::uint8_t>(who * 5 + 1 + i % 4)});
    });
  for (auto& t : senders) t.join();
  channel.close();
  consumer.join();  // the loop ends once the closed channel is drained
  for (int who = 0; who < 2; ++who) {
    ASSERT_EQ(seen[who].size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[who][i], who * 5 + 1 + i % 4);
  }
}

}  // namespace shortcuts_worker_threads_test
