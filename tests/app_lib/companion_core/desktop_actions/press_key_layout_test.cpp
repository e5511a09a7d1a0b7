// press_key on a keyboard layout where symbols need Shift or AltGr: the keys that reach a window,
// and the system-wide refusals of what the layout would send, on the simulated desktop.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"
#include "shell/app.hpp"

namespace press_key_layout_test {

using namespace app_lib::companion_core::desktop_actions;
using app_lib::companion_core::desktop_semantic_registry::SemanticSnapshotRegistry;
using nlohmann::json;
using platform::desktop::InputEvent;
using platform::desktop::KeyInput;
using platform::desktop::LayoutKey;
using platform::desktop::Simulated;
namespace keysym = platform::desktop::keysym;

shell::App make_app() {
  shell::Context context;
  context.config.identifier = "ai.korvel.desktop.test";
  context.config.product_name = "Korvel";
  return shell::App(std::move(context));
}

struct PressingOnALayout : ::testing::Test {
  peers::TempDir dir{"korvel-press-layout"};
  peers::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  peers::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  std::shared_ptr<Simulated> sim = std::make_shared<Simulated>();
  base::async::Runtime rt{{.workers = 1, .blocking = 2}};
  SemanticSnapshotRegistry registry{base::async::real_clock()};
  shell::App app = make_app();
  Executor executor{services()};
  platform::desktop::WindowHandle editor = 0;
  std::string editor_id;

  ExecutorServices services() {
    ExecutorServices s;
    s.desktop = sim;
    s.runtime = &rt;
    s.registry = &registry;
    return s;
  }

  void SetUp() override {
    ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, true));
    sim->set_monitors({platform::desktop::Monitor{1, "DP-1", true, {0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0}});
    sim->set_process(4312, Simulated::Process{"/usr/bin/mousepad", "Mousepad"});
    platform::desktop::WindowFacts f;
    f.pid = 4312;
    f.visible = true;
    f.title = "notes.txt - Mousepad";
    f.frame = {100, 140, 900, 740};
    editor = sim->add_window(std::move(f));
    sim->set_foreground(editor);
    auto listed = run("get_windows", nullptr);
    ASSERT_TRUE(listed) << listed.error();
    editor_id = (*listed)["windows"][0]["window_id"];
    // A German layout: "/" is Shift+7, "[" is AltGr+8, a backtick is on no key.
    sim->set_keyboard_layout(std::map<char32_t, LayoutKey>{
        {U'/', {'7', true, false}}, {U'[', {'8', false, true}}, {U'-', {'-', false, false}}});
  }

  ActionResult run(std::string action, json params) {
    DesktopRequest request{std::move(action), std::move(params), std::nullopt, std::nullopt, nullptr};
    return rt.block_on(execute_desktop_action(executor, std::move(request), app));
  }
  json at_window(std::string keys) { return {{"keys", std::move(keys)}, {"x", 0}, {"y", 0}, {"window_id", editor_id}}; }
  json system_wide(std::string keys) { return {{"keys", std::move(keys)}, {"x", 0}, {"y", 0}, {"scope", "system"}}; }
};

std::vector<InputEvent> chord(std::vector<std::uint32_t> modifiers, std::uint32_t key) {
  std::vector<InputEvent> out;
  for (auto m : modifiers) out.emplace_back(KeyInput{m, true});
  out.emplace_back(KeyInput{key, true});
  out.emplace_back(KeyInput{key, false});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.emplace_back(KeyInput{*it, false});
  return out;
}

TEST_F(PressingOnALayout, AWindowGetsTheKeysTheLayoutTypesTheSymbolWith) {
  struct Case {
    std::string keys;
    std::vector<InputEvent> sent;
  };
  const std::vector<Case> cases = {
      {"Ctrl+/", chord({keysym::kControlL, keysym::kShiftL}, '7')},
      {"Ctrl+[", chord({keysym::kControlL, keysym::kLevel3Shift}, '8')},
      {"Alt+-", chord({keysym::kAltL}, '-')},
      {"Ctrl+Shift+S", chord({keysym::kControlL, keysym::kShiftL}, 's')},
  };
  for (const auto& c : cases) {
    sim->clear_inputs();
    auto pressed = run("press_key", at_window(c.keys));
    ASSERT_TRUE(pressed) << c.keys << ": " << pressed.error();
    EXPECT_EQ((*pressed)["keys"], c.keys);  // the requested combination, not the one sent
    EXPECT_EQ(sim->inputs(), c.sent) << c.keys;
  }
}

TEST_F(PressingOnALayout, TheUsersHeldModifiersStayOutsideThePlannedKeys) {
  sim->set_held_keys(std::vector<std::uint32_t>{keysym::kShiftR});
  auto pressed = run("press_key", at_window("Ctrl+/"));
  ASSERT_TRUE(pressed) << pressed.error();
  auto expected = chord({keysym::kControlL, keysym::kShiftL}, '7');
  expected.insert(expected.begin(), KeyInput{keysym::kShiftR, false});
  expected.emplace_back(KeyInput{keysym::kShiftR, true});
  EXPECT_EQ(sim->inputs(), expected);
}

TEST_F(PressingOnALayout, NothingIsSentForWhatTheLayoutCannotOrMustNotSend) {
  const std::vector<std::pair<json, std::string>> cases = {
      {at_window("Ctrl+`"), "no key for ` on this keyboard layout"},
      {system_wide("Ctrl+`"), "no key for ` on this keyboard layout"},
      {system_wide("Ctrl+["),
       "on this keyboard layout Ctrl+[ is typed with AltGr, so it would type a character into the front app rather than "
       "press a shortcut; aim the key at its window instead"},
  };
  for (const auto& [params, error] : cases) {
    auto result = run("press_key", params);
    ASSERT_FALSE(result) << params.dump();
    EXPECT_EQ(result.error(), error) << params.dump();
  }
  // A layout where the apostrophe is typed with Shift on the W key: system-wide it would close.
  sim->set_keyboard_layout(std::map<char32_t, LayoutKey>{{U'\'', {'w', true, false}}});
  auto closing = run("press_key", system_wide("Ctrl+'"));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(),
            "on this keyboard layout Ctrl+' is sent as Ctrl+Shift+W: Ctrl+Shift+W quits, closes, locks or logs out, so "
            "Korvel never sends it system-wide; ask the user to press it");
  EXPECT_TRUE(sim->inputs().empty());
  // The same key into a window is the user's own shortcut there.
  auto into_window = run("press_key", at_window("Ctrl+'"));
  ASSERT_TRUE(into_window) << into_window.error();
  EXPECT_EQ(sim->inputs(), chord({keysym::kControlL, keysym::kShiftL}, 'w'));
}

TEST_F(PressingOnALayout, ASystemWideSymbolOnAPlainOrShiftedLevelIsPressed) {
  auto pressed = run("press_key", system_wide("Ctrl+/"));
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ((*pressed)["keys"], "Ctrl+/");
  EXPECT_EQ((*pressed)["target_source"], "system");
  EXPECT_EQ(sim->inputs(), chord({keysym::kControlL, keysym::kShiftL}, '7'));
}

}  // namespace press_key_layout_test
