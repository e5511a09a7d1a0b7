// The shortcut commands end to end on the simulated desktop: a change is validated, registered by
// the shortcut input thread (which rolls back a combination another program holds), written to
// both files, committed and announced, and the tray items are retitled; a silent input thread, a
// folder that cannot be written and a load error each leave everything as it was.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app_lib/app_language.hpp"
#include "app_lib/hotkeys_windows/binding_commands.hpp"
#include "app_lib/hotkeys_windows/threads.hpp"
#include "app_lib/hotkeys_windows_registered.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/shortcut_labels.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "platform/hotkeys/fake_hotkeys.hpp"

namespace shortcuts_binding_commands_test {

using namespace app_lib;
using command_test::call;
using command_test::text;
using nlohmann::json;
using platform::hotkeys::FakeHotKeys;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::string_view kCtrlShiftV = R"({"keys":["ControlLeft","Shift","KeyV"],"gesture":"chord"})";

class ShortcutCommands : public ::testing::Test {
 protected:
  ShortcutCommands() : config_("XDG_CONFIG_HOME", home_.path().string()), app_(command_test::make_app()) {
    shortcut_registry::keep_app_handle(app_);
    app_.listen("shortcut-bindings-changed", [this](const shell::Event& e) { changed_.push_back(e.payload); });
    app_.listen("shortcut-registration-status", [this](const shell::Event& e) { status_.push_back(e.payload); });
  }
  ~ShortcutCommands() override {
    if (keys_) {
      keys_->stall(false);
      keys_->hold_registrations(false);
    }
    hotkeys_windows::stop_threads();
    shortcut_registry::forget_app_handle();  // it points at this test's app
  }

  // Starts the shortcut input thread on simulated hot keys and waits for its start pass.
  void start_input_thread() {
    auto keys = std::make_unique<FakeHotKeys>();
    keys_ = keys.get();
    if (taken_) keys_->take(taken_->first, taken_->second);
    ASSERT_TRUE(hotkeys_windows::spawn_threads(app_, std::move(keys)));
    // The start pass has committed once the default Alt + Space is in force or failed.
    ASSERT_TRUE(peers::poll_until(
        [&] { return hotkeys_windows_registered::registered().size() + hotkeys_windows_registered::failed().size() > 0; },
        peers::kWaitTimeout, std::chrono::milliseconds(2)));
  }
  json set_binding(std::string_view id, std::string_view binding) {
    return json{{"id", id}, {"binding", json::parse(binding)}};
  }
  fs::path folder() const { return home_ / "example.test.desktop"; }

  peers::TempDir home_;
  peers::ScopedEnv config_;
  shell::App app_;
  FakeHotKeys* keys_ = nullptr;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> taken_;
  std::vector<std::string> changed_;
  std::vector<std::string> status_;
};

TEST_F(ShortcutCommands, AChangeIsNormalisedSavedCommittedAndAnnounced) {
  start_input_thread();
  const auto revision = shortcut_registry::store_revision().load();
  auto r = call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV));
  const std::string payload =
      R"({"overrides":{"shortcut.voice.toggle":{"keys":["Control","Shift","KeyV"],"gesture":"chord"}},"disabled":[],"needsKey":[]})";
  EXPECT_EQ(text(r), payload);
  EXPECT_EQ(changed_, std::vector<std::string>{payload});
  EXPECT_EQ(shortcut_registry::store_revision().load(), revision + 1);
  EXPECT_EQ(keys_->registered().at(2), (std::pair<std::uint32_t, std::uint32_t>{0x0006, 0x56}));
  EXPECT_NE(read(folder() / "shortcut-overrides.json").find("\"KeyV\""), std::string::npos);
  EXPECT_EQ(read(folder() / "shortcut-state.json"), "{}");
  EXPECT_EQ(text(call(app_, "get_saved_shortcuts")), payload);

  // Modifiers only keep their sides; a binding equal to the default drops the override.
  r = call(app_, "set_shortcut_binding",
           set_binding("shortcut.voice.new", R"({"keys":["ControlLeft","ShiftLeft"],"gesture":"chord"})"));
  EXPECT_NE(text(r).find(R"("shortcut.voice.new":{"keys":["ControlLeft","ShiftLeft"])"), std::string::npos) << text(r);
  r = call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", R"([["Control","Meta"],"chord"])"));
  EXPECT_EQ(text(r).find("shortcut.voice.toggle"), std::string::npos) << text(r);
  r = call(app_, "set_shortcut_binding", json{{"id", "shortcut.voice.new"}, {"binding", nullptr}});
  EXPECT_EQ(text(r), R"({"overrides":{},"disabled":[],"needsKey":[]})");
  EXPECT_EQ(read(folder() / "shortcut-overrides.json"), "{}");
}

TEST_F(ShortcutCommands, RefusalsChangeNothing) {
  start_input_thread();
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {set_binding("shortcut.nope", kCtrlShiftV), "Unknown shortcut: shortcut.nope"},
      {set_binding("shortcut.voice.toggle", R"({"keys":["Control","KeyQ2"],"gesture":"chord"})"),
       "Choose a supported keyboard shortcut"},
      {json{{"id", "shortcut.voice.toggle"}, {"binding", {{"keys", {std::string(10'000, 'K')}}, {"gesture", "chord"}}}},
       "Choose a supported keyboard shortcut"},
      {set_binding("shortcut.voice.toggle", R"({"keys":["Control","Shift"],"gesture":"hold"})"),
       "This gesture cannot be used for this action"},
      {set_binding("shortcut.voice.cancel", R"({"keys":["Control","Meta"],"gesture":"chord"})"),
       "This shortcut is already used by shortcut.voice.cancel"},
  };
  for (const auto& c : cases) {
    auto r = call(app_, "set_shortcut_binding", c.args);
    EXPECT_EQ(text(r), "error: " + c.error);
  }
  auto bad = call(app_, "set_shortcut_binding",
                  set_binding("shortcut.voice.toggle", R"({"keys":["Alt"],"gesture":"chord","label":"x"})"));
  EXPECT_TRUE(text(bad).starts_with("error: invalid args `binding` for command `set_shortcut_binding`")) << text(bad);
  EXPECT_EQ(text(call(app_, "set_shortcut_disabled", json{{"id", "shortcut.nope"}, {"disabled", true}})),
            "error: Unknown shortcut: shortcut.nope");
  EXPECT_TRUE(changed_.empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(shortcut_registry::store().get(), shortcut_registry::ShortcutStore{});
}

TEST_F(ShortcutCommands, AKeyAnotherProgramHoldsIsRefusedAndRolledBack) {
  taken_ = {0x0006, 0x56};
  start_input_thread();
  ASSERT_TRUE(call(app_, "set_shortcut_disabled", json{{"id", "shortcut.draw"}, {"disabled", true}}));
  const std::string files = read(folder() / "shortcut-state.json") + read(folder() / "shortcut-overrides.json");
  const auto before = keys_->registered();
  auto r = call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV));
  EXPECT_EQ(text(r), "error: Ctrl + Shift + V is unavailable or already used by another app (" +
                         std::string(FakeHotKeys::kTakenText) + ")");
  EXPECT_EQ(keys_->registered(), before);
  EXPECT_EQ(read(folder() / "shortcut-state.json") + read(folder() / "shortcut-overrides.json"), files);
  EXPECT_EQ(changed_.size(), 1u);
  EXPECT_FALSE(shortcut_registry::store().get().overrides.contains("shortcut.voice.toggle"));
}

TEST_F(ShortcutCommands, ASilentInputThreadTimesOutAfterFiveSecondsAndChangesNothing) {
  std::atomic<std::int64_t> now_ms{0};
  std::atomic<int> reads{0};
  hotkeys_windows::set_exchange_clock([&] {
    ++reads;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  });
  start_input_thread();
  keys_->stall(true);
  auto answer = std::async(std::launch::async, [&] {
    return text(call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV)));
  });
  ASSERT_TRUE(peers::poll_until([&] { return reads.load() >= 2; }, peers::kWaitTimeout, std::chrono::milliseconds(2)));
  now_ms = 4'999;
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  now_ms = 5'000;
  ASSERT_EQ(answer.wait_for(peers::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(answer.get(), "error: Shortcut input thread did not respond. Try again after input recovers");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(changed_.empty());
  // The thread comes back and drops the request without touching a hot key.
  const auto calls = keys_->calls().size();
  keys_->stall(false);
  EXPECT_TRUE(call(app_, "reset_shortcut_bindings"));
  EXPECT_EQ(keys_->registered().size(), 1u);
  EXPECT_EQ(keys_->registered().at(0).second, 0x20u);
  EXPECT_EQ(keys_->calls().size(), calls);
  hotkeys_windows::set_exchange_clock({});
}

TEST_F(ShortcutCommands, ARequestTheThreadTookBeforeTheLimitIsAwaitedNotAbandoned) {
  std::atomic<std::int64_t> now_ms{0};
  hotkeys_windows::set_exchange_clock(
      [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); });
  start_input_thread();
  const auto calls = keys_->calls().size();
  keys_->hold_registrations(true);
  auto answer = std::async(std::launch::async, [&] {
    return text(call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV)));
  });
  // The pass is under way (its registration waits) when the five seconds pass.
  ASSERT_TRUE(peers::poll_until([&] { return keys_->calls().size() > calls; }, peers::kWaitTimeout,
                                std::chrono::milliseconds(2)));
  now_ms = 5'000;
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  keys_->hold_registrations(false);
  ASSERT_EQ(answer.wait_for(peers::kWaitTimeout), std::future_status::ready);
  // The change went through as a whole: what the hot keys follow is what was saved.
  EXPECT_TRUE(answer.get().find("KeyV") != std::string::npos);
  EXPECT_EQ(keys_->registered().at(2).second, 0x56u);
  EXPECT_TRUE(shortcut_registry::store().get().overrides.contains("shortcut.voice.toggle"));
  hotkeys_windows::set_exchange_clock({});
}

TEST_F(ShortcutCommands, AFolderThatCannotBeWrittenRestoresTheRegistrations) {
  taken_ = {0x0001, 0x20};
  start_input_thread();
  const auto earlier = lib::shortcut_registration_status().get();
  ASSERT_TRUE(earlier);
  std::ofstream(home_ / "example.test.desktop") << "a file where the folder should be";
  status_.clear();
  auto r = call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV));
  EXPECT_TRUE(text(r).starts_with("error: ")) << text(r);
  EXPECT_NE(text(r).find("example.test.desktop"), std::string::npos) << text(r);
  EXPECT_FALSE(keys_->registered().contains(2));
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back(), json(*earlier).dump());
  EXPECT_EQ(lib::shortcut_registration_status().get(), earlier);
  EXPECT_EQ(text(call(app_, "get_saved_shortcuts")), R"({"overrides":{},"disabled":[],"needsKey":[]})");
}

TEST_F(ShortcutCommands, WaitingShortcutsComeBackWhenTheirKeysAreFree) {
  // Saved: shortcut.input.open on Alt + Space, the default keys of shortcut.toggle_workspace.
  fs::create_directories(folder());
  std::ofstream(folder() / "shortcut-overrides.json")
      << R"({"shortcut.input.open":{"keys":["Alt","Space"],"gesture":"chord"}})";
  shortcut_registry::load_store(app_);
  ASSERT_EQ(shortcut_registry::store().get().needs_key, std::set<std::string>{"shortcut.input.open"});
  // Enabling it while it still clashes is refused.
  EXPECT_EQ(text(call(app_, "set_shortcut_disabled", json{{"id", "shortcut.input.open"}, {"disabled", false}})),
            "error: This shortcut is already used by shortcut.input.open");
  // Moving the workspace shortcut frees the keys: after any change it is back on.
  auto r = call(app_, "set_shortcut_binding", set_binding("shortcut.toggle_workspace", R"([["Alt","KeyW"],"chord"])"));
  EXPECT_NE(text(r).find(R"("disabled":[],"needsKey":[])"), std::string::npos) << text(r);
  // Disabling a waiting shortcut takes it out of needsKey; a reset keeps it disabled.
  shortcut_registry::store().replace({{{"shortcut.voice.toggle", {{"Control", "KeyJ"}, "chord", {}, {}, {}}}},
                                      {"shortcut.draw"},
                                      {"shortcut.draw"}});
  r = call(app_, "set_shortcut_disabled", json{{"id", "shortcut.draw"}, {"disabled", true}});
  EXPECT_EQ(text(r), R"({"overrides":{"shortcut.voice.toggle":{"keys":["Control","KeyJ"],"gesture":"chord"}},)"
                     R"("disabled":["shortcut.draw"],"needsKey":[]})");
  EXPECT_EQ(text(call(app_, "reset_shortcut_bindings")),
            R"({"overrides":{},"disabled":["shortcut.draw"],"needsKey":[]})");
}

TEST_F(ShortcutCommands, ALoadErrorIsShownUntilASuccessfulSave) {
  shortcut_registry::load_error().set("Saved shortcuts could not be loaded. Reset to defaults to recover: x");
  EXPECT_EQ(text(call(app_, "get_saved_shortcuts")),
            "error: Saved shortcuts could not be loaded. Reset to defaults to recover: x");
  EXPECT_EQ(text(call(app_, "get_shortcut_status")),
            "\"Saved shortcuts could not be loaded. Reset to defaults to recover: x\"");
  // Without an input thread the change is saved without any wait.
  EXPECT_TRUE(call(app_, "reset_shortcut_bindings"));
  EXPECT_EQ(text(call(app_, "get_saved_shortcuts")), R"({"overrides":{},"disabled":[],"needsKey":[]})");
  EXPECT_EQ(text(call(app_, "get_shortcut_status")), "null");
  EXPECT_TRUE(fs::exists(folder() / "shortcut-state.json"));
}

TEST_F(ShortcutCommands, ARegisteredHotKeySendsItsEventExceptWhileAShortcutIsRecorded) {
  std::mutex mutex;
  std::vector<std::string> seen;
  for (const char* name : {"toggle-workspace", "voice-toggle", "summon-input-bar"})
    app_.listen(name, [&](const shell::Event& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e.name + " " + e.payload);
    });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  start_input_thread();
  ASSERT_TRUE(call(app_, "set_shortcut_binding", set_binding("shortcut.voice.new", R"([["Control","Shift","KeyN"],"chord"])")));
  ASSERT_TRUE(keys_->press(0x0001, 0x20));
  ASSERT_TRUE(peers::poll_until([&] { return count() == 1; }, peers::kWaitTimeout, std::chrono::milliseconds(2)));
  ASSERT_TRUE(keys_->press(0x0006, 0x4E));
  ASSERT_TRUE(peers::poll_until([&] { return count() == 2; }, peers::kWaitTimeout, std::chrono::milliseconds(2)));
  ASSERT_TRUE(call(app_, "set_shortcut_recording", json{{"recording", true}}));
  ASSERT_TRUE(keys_->press(0x0001, 0x20));
  // The thread has taken the press, and handled it before it answers a later change.
  ASSERT_TRUE(peers::poll_until([&] { return keys_->pending_events() == 0; }, peers::kWaitTimeout,
                                std::chrono::milliseconds(2)));
  ASSERT_TRUE(call(app_, "set_shortcut_disabled", json{{"id", "shortcut.draw"}, {"disabled", true}}));
  ASSERT_TRUE(call(app_, "set_shortcut_recording", json{{"recording", false}}));
  ASSERT_TRUE(keys_->press(0x0001, 0x20));
  ASSERT_TRUE(peers::poll_until([&] { return count() == 3; }, peers::kWaitTimeout, std::chrono::milliseconds(2)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(toggle-workspace {"source":"hotkey","displayId":0})",
                                            R"(voice-toggle {"startNewConversation":true})",
                                            R"(toggle-workspace {"source":"hotkey","displayId":0})"}));
}

TEST_F(ShortcutCommands, ChangesAtTheSameTimeTakeTurns) {
  start_input_thread();
  auto first = std::async(std::launch::async, [&] {
    return text(call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV)));
  });
  auto second = std::async(std::launch::async, [&] {
    return text(call(app_, "set_shortcut_disabled", json{{"id", "shortcut.draw"}, {"disabled", true}}));
  });
  const auto a = first.get(), b = second.get();
  // Whichever ran second saw the first one's change; the store and the files hold both.
  EXPECT_TRUE(a.find("shortcut.draw") != std::string::npos || b.find("KeyV") != std::string::npos) << a << b;
  const auto store = shortcut_registry::store().get();
  EXPECT_TRUE(store.overrides.contains("shortcut.voice.toggle"));
  EXPECT_TRUE(store.disabled.contains("shortcut.draw"));
  EXPECT_EQ(changed_.size(), 2u);
  EXPECT_NE(read(folder() / "shortcut-state.json").find("shortcut.draw"), std::string::npos);
  EXPECT_NE(read(folder() / "shortcut-overrides.json").find("KeyV"), std::string::npos);
}

TEST_F(ShortcutCommands, TheTrayItemsShowTheNewKeysInTheLanguage) {
  shell::TrayIcon tray;
  tray.id = "main";
  for (const char* id : {"toggle_workspace", "tray_text_chat", "tray_voice_chat"}) tray.menu.push_back({id, "?"});
  app_.set_tray(tray);
  auto entry = [&](const char* id) { return std::make_shared<app_language::TrayMenuEntry>(app_, "main", id); };
  shortcut_labels::refresh_tray_labels();  // before the tray registered its items: nothing
  EXPECT_EQ(shell::find_menu_item(app_.tray("main")->menu, "tray_voice_chat")->text, "?");
  shortcut_labels::register_tray_items(entry("toggle_workspace"), entry("tray_text_chat"), entry("tray_voice_chat"));
  ASSERT_TRUE(call(app_, "set_shortcut_binding", set_binding("shortcut.voice.toggle", kCtrlShiftV)));
  ASSERT_TRUE(call(app_, "set_shortcut_disabled", json{{"id", "shortcut.input.open"}, {"disabled", true}}));
  auto item = [&](const char* id) { return shell::find_menu_item(app_.tray("main")->menu, id)->text; };
  EXPECT_EQ(item("tray_voice_chat"), "Voice Chat    Ctrl + Shift + V");
  EXPECT_EQ(item("tray_text_chat"), "Text Chat");
  EXPECT_EQ(item("toggle_workspace"), "Show Workspace    Alt + Space");
  ASSERT_TRUE(app_language::set_app_language("de"));
  shortcut_labels::refresh_tray_labels();
  EXPECT_EQ(item("toggle_workspace"), "Workspace einblenden    Alt + Space");
}

}  // namespace shortcuts_binding_commands_test
