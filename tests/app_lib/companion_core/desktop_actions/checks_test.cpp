// The checks the desktop actions run on their records before anything reaches the desktop, the
// key labels and guards, and the interaction labels of results.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/action_classes.hpp"
#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/pointer_params.hpp"
#include "app_lib/companion_core/desktop_actions/window_params.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
using Json = nlohmann::json;

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

DragPathParams line(std::size_t points, std::uint64_t duration = 600) {
  DragPathParams p;
  for (std::size_t i = 0; i < points; ++i) p.path.push_back({static_cast<double>(i), 0});
  p.duration_ms = duration;
  return p;
}

TEST(DesktopActionChecks, DragPath) {
  const std::string count = "drag_path requires between 2 and 256 global path points";
  EXPECT_EQ(error_of(validate_drag_path(line(1))), count);
  EXPECT_EQ(error_of(validate_drag_path(line(257))), count);
  EXPECT_EQ(error_of(validate_drag_path(line(300, 20000))), count);
  EXPECT_EQ(error_of(validate_drag_path(line(256))), "<ok>");
  EXPECT_EQ(error_of(validate_drag_path(line(2, 10000))), "<ok>");
  EXPECT_EQ(error_of(validate_drag_path(line(2, 10001))), "drag duration_ms must be at most 10000");
  DragPathParams same{{{5, 5}, {5, 5}, {5, 5}}, 600};
  EXPECT_EQ(error_of(validate_drag_path(same)), "drag_path must move between distinct global points");
  DragPathParams nan{{{0, 0}, {std::nan(""), 1}}, 600};
  EXPECT_EQ(error_of(validate_drag_path(nan)), "global input coordinates must be finite");
  const double big = std::numeric_limits<double>::max() / 2;
  DragPathParams far{{{big, big}, {-big, -big}}, 600};
  EXPECT_EQ(error_of(validate_drag_path(far)), "<ok>");
}

TEST(DesktopActionChecks, ClickCount) {
  EXPECT_FALSE(validate_click_count(1));
  EXPECT_FALSE(validate_click_count(2));
  EXPECT_EQ(validate_click_count(3), "click_count must be 1 or 2");
  EXPECT_EQ(validate_click_count(0), "click_count must be 1 or 2");
}

TEST(DesktopActionChecks, OpenAppTargetAndFindApps) {
  using By = OpenAppTarget::By;
  struct Case {
    OpenAppParams params;
    std::optional<OpenAppTarget> target;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"com.x", std::nullopt, std::string("  "), false}, std::nullopt},
      {{"com.x", std::string(" Mousepad "), std::string("  "), false}, OpenAppTarget{By::name, "Mousepad"}},
      {{" com.x ", std::string("Name"), std::nullopt, false}, OpenAppTarget{By::identifier, "com.x"}},
      {{"com.x", std::nullopt, std::string("/usr/bin/app"), false}, OpenAppTarget{By::identifier, "/usr/bin/app"}},
  };
  for (const Case& c : cases) {
    auto target = open_app_target(c.params);
    if (c.target) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(*target, *c.target);
    } else {
      EXPECT_EQ(error_of(target), "bundle_id, app_name, or path is required");
    }
  }
  EXPECT_EQ(error_of(find_apps_query(" \t ")), "query must not be empty");
  EXPECT_EQ(find_apps_query(" mouse ").value_or(""), "mouse");
  EXPECT_EQ(find_apps_limit(0), 1u);
  EXPECT_EQ(find_apps_limit(7), 7u);
  EXPECT_EQ(find_apps_limit(500), 20u);
}

TEST(DesktopActionChecks, MediaControl) {
  struct Case {
    MediaControlParams params;
    const char* error;  // nullptr: passes
  };
  auto p = [](std::string command) {
    MediaControlParams m;
    m.bundle_id = "com.spotify.client";
    m.command = std::move(command);
    return m;
  };
  auto with = [](MediaControlParams m, auto set) {
    set(m);
    return m;
  };
  const std::vector<Case> cases = {
      {with(p("set_volume"), [](auto& m) { m.volume = 101; }), "set_volume requires volume between 0 and 100"},
      {with(p("set_volume"), [](auto& m) { m.volume = 100; }), nullptr},
      {p("set_volume"), "set_volume requires volume between 0 and 100"},
      {p("seek"), "seek requires position_ms"},
      {with(p("pause"), [](auto& m) { m.position_ms = 5; }), "position_ms is only accepted with the seek command"},
      {with(p("play"), [](auto& m) { m.enabled = true; }),
       "enabled is only accepted with the set_shuffle or set_repeat command"},
      {p("set_repeat"), "set_repeat requires enabled (true or false)"},
      {p("Play"), "unsupported media command: Play"},
      {with(p("pause"), [](auto& m) { m.uri = "x"; }), "uri is only accepted with the play command"},
      {with(p("play"), [](auto& m) { m.context_uri = "spotify:album:abc123"; }),
       "context_uri needs a track uri to play inside it"},
      {with(p("play"),
            [](auto& m) {
              m.uri = "spotify:track:abc";
              m.context_uri = "spotify:album:Def9";
            }),
       nullptr},
      {with(p("play"), [](auto& m) { m.uri = "spotify:song:abc"; }),
       "invalid media uri; expected spotify:(track|album|playlist|artist|episode|show):<alphanumeric id>"},
      {with(p("play"), [](auto& m) { m.uri = "spotify:track:a-b"; }),
       "invalid media uri; expected spotify:(track|album|playlist|artist|episode|show):<alphanumeric id>"},
      {with(p("play"),
            [](auto& m) {
              m.uri = "spotify:track:abc";
              m.context_uri = "spotify:track:abc";
            }),
       "invalid media context_uri; expected spotify:(album|playlist|artist|show):<alphanumeric id>"},
      {with(p("play"), [](auto& m) { m.uri = "spotify:episode:E1"; }), nullptr},
  };
  for (const Case& c : cases) {
    auto checked = check_media_control(c.params, "spotify");
    EXPECT_EQ(checked ? std::string("<ok>") : checked.error(), c.error ? c.error : "<ok>") << c.params.command;
  }
  EXPECT_TRUE(media_adapter_for("com.spotify.client"));
  EXPECT_EQ(error_of(media_adapter_for("org.mpris.vlc")),
            "app_not_scriptable: no media scripting adapter for org.mpris.vlc; supported: com.spotify.client");
}

KeyCombination combo(Key key, bool ctrl = false, bool alt = false, bool shift = false, bool win = false) {
  return KeyCombination{ctrl, alt, shift, win, key};
}

TEST(DesktopActionChecks, KeyLabels) {
  EXPECT_EQ(key_combination_label(combo(LetterKey{'S'}, true, false, true)), "Ctrl+Shift+S");
  EXPECT_EQ(key_combination_label(combo(FunctionKey{4}, false, true)), "Alt+F4");
  EXPECT_EQ(key_combination_label(combo(LetterKey{'L'}, false, false, false, true)), "Win+L");
  EXPECT_EQ(key_combination_label(combo(NamedKey::PageDown, false, false, true)), "Shift+PageDown");
  EXPECT_EQ(key_combination_label(combo(NamedKey::Delete, true, true, true, true)), "Ctrl+Alt+Shift+Win+Delete");
  EXPECT_EQ(key_combination_label(combo(DigitKey{'7'})), "7");
  EXPECT_EQ(key_combination_label(combo(SymbolKey{U'é'}, true)), "Ctrl+é");
}

TEST(DesktopActionChecks, KeyPressAim) {
  const std::string aim =
      "a key is aimed at exactly one thing: an element (semantic_target), a window (window_id) or the system (scope "
      "'system')";
  PressKeyParams base{"Ctrl+Q", 1, 0, 0};
  auto target = [&](auto set, KeyCombination keys = combo(LetterKey{'Q'}, true)) {
    PressKeyParams p = base;
    set(p);
    auto out = key_press_target(p, keys);
    return out ? std::string(out == KeyTarget::semantic ? "semantic" : out == KeyTarget::window ? "window" : "system")
               : out.error();
  };
  const SemanticTargetParams t{"s", "e", "w"};
  EXPECT_EQ(target([](auto&) {}), aim);
  EXPECT_EQ(target([&](auto& p) { p.semantic_target = t; }), "semantic");
  EXPECT_EQ(target([](auto& p) { p.window_id = "1:2"; }), "window");
  EXPECT_EQ(target([](auto& p) { p.scope = KeyScope::system; }), "system");
  EXPECT_EQ(target([&](auto& p) {
              p.semantic_target = t;
              p.window_id = "1:2";
            }),
            aim);
  EXPECT_EQ(target([](auto& p) {
              p.window_id = "1:2";
              p.scope = KeyScope::system;
            }),
            aim);
  for (int repeat : {0, 51}) {
    EXPECT_EQ(target([&](auto& p) {
                p.window_id = "w";
                p.repeat = static_cast<std::uint8_t>(repeat);
              }),
              "repeat must be between 1 and 50");
  }
  EXPECT_EQ(target([](auto& p) {
              p.window_id = "w";
              p.repeat = 50;
            }),
            "window");
  auto system = [&](KeyCombination keys) { return target([](auto& p) { p.scope = KeyScope::system; }, keys); };
  EXPECT_EQ(system(combo(LetterKey{'A'}, false, false, true)),
            "Shift+A is not a global shortcut: a system-wide key carries Ctrl, Alt or Win or is F1-F20. Aim any other "
            "key at its window");
  EXPECT_EQ(system(combo(FunctionKey{5})), "system");
  for (auto keys : {combo(FunctionKey{4}, true, true), combo(FunctionKey{4}, false, true), combo(FunctionKey{4}, true),
                    combo(LetterKey{'W'}, true), combo(LetterKey{'W'}, true, false, true),
                    combo(LetterKey{'L'}, false, false, false, true)}) {
    EXPECT_EQ(system(keys), key_combination_label(keys) +
                                " quits, closes, locks or logs out, so Korvel never sends it system-wide; ask the user "
                                "to press it");
  }
}

TEST(DesktopActionChecks, KeyPressResult) {
  const Json result = key_press_result(combo(LetterKey{'S'}, true), 2, KeyTarget::window, "xtest");
  EXPECT_EQ(result.dump(),
            R"({"focus_method":"window","input_delivery":"xtest","keys":"Ctrl+S","method":"key_press",)"
            R"("moves_system_cursor":false,"repeat":2,"status":"ok","target_source":"window"})");
  EXPECT_EQ(key_press_result(combo(NamedKey::Enter), 1, KeyTarget::semantic, "x")["focus_method"], "application");
  EXPECT_EQ(key_press_result(combo(FunctionKey{5}), 1, KeyTarget::system, "x")["focus_method"], "none");
}

TEST(DesktopActionChecks, PasswordFields) {
  struct Case {
    FocusedElement element;
    bool password;
  };
  const std::vector<Case> cases = {
      {{"Edit", std::nullopt, std::string("txtPassword"), false}, true},
      {{"Edit", std::string("SecureEdit"), std::nullopt, false}, true},
      {{std::nullopt, std::nullopt, std::nullopt, false}, false},
      {{std::nullopt, std::nullopt, std::nullopt, true}, true},
      {{"Edit", std::string("PASSWORD_BOX"), std::nullopt, false}, true},
      {{"Edit", std::string("P\xD0\x90SSWORD"), std::nullopt, false}, false},  // a Cyrillic look-alike A
      {{"Edit", std::string("Entry"), std::string("name"), false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_password_field(c.element), c.password) << c.element.class_name.value_or("");
  const std::optional<FocusedElement> field = FocusedElement{"Edit", std::nullopt, std::nullopt, true};
  const std::string refusal =
      "a password field has the keyboard, and Korvel does not fill password fields: only Tab, Enter, Escape, the "
      "arrows, Home and End may be pressed there. Leave it for the user to type";
  for (auto keys : {combo(NamedKey::Tab, false, false, true), combo(NamedKey::Enter), combo(NamedKey::Up),
                    combo(NamedKey::Right), combo(NamedKey::Home), combo(NamedKey::End), combo(NamedKey::Escape)}) {
    EXPECT_FALSE(password_field_guard(field, keys)) << key_combination_label(keys);
  }
  for (auto keys : {combo(LetterKey{'A'}, true), combo(NamedKey::Backspace), combo(NamedKey::Space),
                    combo(LetterKey{'x'}), combo(NamedKey::Delete), combo(FunctionKey{1}), combo(NamedKey::Tab, false, true),
                    combo(NamedKey::Left, false, false, false, true), combo(DigitKey{'1'}), combo(NamedKey::PageUp)}) {
    EXPECT_EQ(password_field_guard(field, keys), refusal) << key_combination_label(keys);
  }
  EXPECT_FALSE(password_field_guard(std::nullopt, combo(LetterKey{'A'})));
  EXPECT_FALSE(password_field_guard(FocusedElement{"Edit", std::nullopt, std::nullopt, false}, combo(LetterKey{'A'})));
}

TEST(DesktopActionClasses, Names) {
  EXPECT_TRUE(is_foreground_action("click_point"));
  EXPECT_TRUE(is_mutating_action("click_point"));
  EXPECT_TRUE(may_change_front_window("open_app"));
  for (auto name : {"Click_point", "click_point ", "get_browser_connection", "get_browser_tabs", "media_status",
                    "find_window_text", ""}) {
    EXPECT_FALSE(is_foreground_action(name)) << name;
    EXPECT_FALSE(is_mutating_action(name)) << name;
    EXPECT_FALSE(may_change_front_window(name)) << name;
  }
  EXPECT_FALSE(is_foreground_action("activate_browser_tab"));
  EXPECT_TRUE(is_mutating_action("activate_browser_tab"));
  EXPECT_TRUE(may_change_front_window("activate_browser_tab"));
  EXPECT_TRUE(is_mutating_action("system_settings_open_pane"));
  EXPECT_FALSE(may_change_front_window("system_settings_open_pane"));
}

TEST(DesktopActionClasses, OutcomeFields) {
  struct Case {
    const char* action;
    const char* result;
    const char* completed;
  };
  const std::vector<Case> cases = {
      {"scroll_at", R"({"method":"accessibility.scroll"})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"accessibility","method":"accessibility.scroll",)"
       R"("moves_system_cursor":false,"route_id":"accessibility.scroll","verification_level":"visual"})"},
      {"click_point", R"({"moves_system_cursor":true})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"physical_pointer","moves_system_cursor":true,)"
       R"("route_id":"physical.click","verification_level":"visual"})"},
      {"move_path", "{}",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"cli_or_api","moves_system_cursor":false,)"
       R"("verification_level":"direct"})"},
      {"open_app", R"({"focus_changed":null})",
       R"({"clipboard_used":false,"focus_changed":null,"lane":"app_native","moves_system_cursor":false,)"
       R"("verification_level":"direct"})"},
      {"hover_point", R"({"route_id":"mine","lane":"own"})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"own","moves_system_cursor":false,)"
       R"("route_id":"physical.hover","verification_level":"direct"})"},
      {"open_app", R"({"method":"Accessibility"})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"app_native","method":"Accessibility",)"
       R"("moves_system_cursor":false,"verification_level":"direct"})"},
      {"open_app", R"({"method":"accessibilit"})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"app_native","method":"accessibilit",)"
       R"("moves_system_cursor":false,"verification_level":"direct"})"},
      {"get_ui_tree", "{}",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"accessibility","moves_system_cursor":false,)"
       R"("verification_level":"direct"})"},
      {"press_ui_element", R"({"moves_system_cursor":"yes"})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"accessibility","moves_system_cursor":"yes",)"
       R"("route_id":"accessibility.press","verification_level":"visual"})"},
      {"copy_selection", "{}",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"app_native","moves_system_cursor":false,)"
       R"("verification_level":"direct"})"},
      {"paste_text_at_point", R"({"clipboard_staged":true})",
       R"({"clipboard_staged":true,"clipboard_used":true,"focus_changed":false,"lane":"app_native",)"
       R"("moves_system_cursor":false,"route_id":"accessibility.insert_text","verification_level":"direct"})"},
      {"paste_text_at_point", R"({"clipboard_staged":"true"})",
       R"({"clipboard_staged":"true","clipboard_used":false,"focus_changed":false,"lane":"app_native",)"
       R"("moves_system_cursor":false,"route_id":"accessibility.insert_text","verification_level":"direct"})"},
      {"search_files", R"({"moves_system_cursor":true})",
       R"({"clipboard_used":false,"focus_changed":false,"lane":"physical_pointer","moves_system_cursor":true,)"
       R"("route_id":"files.find","verification_level":"visual"})"},
      {"open_app", "[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) {
    Json result = Json::parse(c.result);
    action_outcome_fields(c.action, result);
    EXPECT_EQ(result.dump(), c.completed) << c.action << " " << c.result;
  }
}

}  // namespace
