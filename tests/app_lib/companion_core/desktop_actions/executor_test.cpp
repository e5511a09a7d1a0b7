// The desktop action executor on a simulated desktop: its frame (mutation mark, owner, gates,
// dispatch, finishes) and the state, window, path and setup actions it carries out.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/windows_desktop_windows/installed_apps.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"
#include "shell/app.hpp"

namespace {

using namespace app_lib::companion_core::desktop_actions;
using app_lib::companion_core::desktop_semantic_registry::SemanticSnapshotRegistry;
using nlohmann::json;
using platform::desktop::Monitor;
using platform::desktop::Rect;
using platform::desktop::Simulated;

constexpr std::string_view kOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kHint =
    " The user can turn it on under Settings > Preferences > Screen and pointer, with the switch called \"Let agents "
    "control this PC\".";

shell::App make_app() {
  shell::Context context;
  context.config.identifier = "ai.korvel.desktop.test";
  context.config.product_name = "Korvel";
  return shell::App(std::move(context));
}

struct Executing : ::testing::Test {
  peers::TempDir dir{"korvel-executor"};
  peers::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  peers::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  std::shared_ptr<Simulated> sim = std::make_shared<Simulated>();
  base::async::Runtime rt{{.workers = 1, .blocking = 2}};
  SemanticSnapshotRegistry registry{base::async::real_clock()};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::string> samples;
  shell::App app = make_app();
  Executor executor{services()};

  ExecutorServices services() {
    ExecutorServices s;
    s.desktop = sim;
    s.runtime = &rt;
    s.registry = &registry;
    s.record_failure = [this](std::string_view action) {
      std::lock_guard lock(mutex);
      failures.emplace_back(action);
    };
    s.record_interaction = [this](std::string_view action, const json&, std::chrono::milliseconds) {
      std::lock_guard lock(mutex);
      samples.emplace_back(action);
    };
    return s;
  }

  void SetUp() override {
    sim->set_monitors({Monitor{1, "DP-1", true, {0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0},
                       Monitor{2, "HDMI-1", false, {1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 1.0}});
    sim->set_cursor(platform::desktop::Point{100, 100});
    sim->set_process(4312, Simulated::Process{"/usr/bin/mousepad", "Mousepad"});
  }

  void allow() { ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, true)); }

  ActionResult run(std::string action, json params = nullptr, std::optional<std::string> execution = std::nullopt) {
    DesktopRequest request{std::move(action), std::move(params), std::move(execution), std::nullopt, nullptr};
    return rt.block_on(execute_desktop_action(executor, std::move(request), app));
  }
  std::string error_of(std::string action, json params = nullptr, std::optional<std::string> execution = std::nullopt) {
    auto result = run(std::move(action), std::move(params), std::move(execution));
    EXPECT_FALSE(result) << result->dump();
    return result ? std::string() : result.error();
  }
  platform::desktop::WindowHandle window(std::string title, Rect frame) {
    platform::desktop::WindowFacts f;
    f.pid = 4312;
    f.visible = true;
    f.cloaked = false;
    f.title = std::move(title);
    f.frame = frame;
    return sim->add_window(std::move(f));
  }
};

TEST_F(Executing, UnknownNamesFailAsSuppliedAndCountOneFailure) {
  for (std::string name : {"", "Get_Screens", "get_screens ", "page_media"})
    EXPECT_EQ(error_of(name), "unknown desktop action: " + name);
  EXPECT_EQ(failures.size(), 4u);
  // page_media is mutating: its mark was raised and released like any other.
  EXPECT_EQ(registry.mutation_marks(), (SemanticSnapshotRegistry::MutationMarks{2, 0}));
  // Foreground names are neither sampled nor counted; nor are the stages before the dispatch.
  EXPECT_EQ(error_of("key_press", {{"key", "a"}}), std::string(kKeyboardUnavailable));
  EXPECT_EQ(error_of("type_text"), std::string(kKeyboardUnavailable));
  EXPECT_EQ(error_of("menu_ui_element"), "unknown desktop action: menu_ui_element");
  EXPECT_EQ(error_of("get_browser_connection"), "execution_id is required for browser connection inspection");
  EXPECT_EQ(failures.size(), 4u);
  // Every mutating call released its mark, whatever its end.
  EXPECT_EQ(registry.mutation_marks().in_flight, 0u);
  EXPECT_EQ(registry.mutation_marks().generation, 8u);
}

TEST_F(Executing, GatesRefuseInTheirOrderWithTheExactTexts) {
  const std::string read = "Korvel has not been allowed to read what is on this computer." + std::string(kHint);
  const std::string screen = "Korvel has not been allowed to see this computer's screen." + std::string(kHint);
  const std::string input = "Korvel has not been allowed to control the keyboard and mouse on this computer." + std::string(kHint);
  // Consent comes before the owner, the owner before the parameters.
  EXPECT_EQ(error_of("get_ui_tree", {{"bogus", 1}}), read);
  EXPECT_EQ(error_of("find_window_text"), screen);
  EXPECT_EQ(error_of("screenshot_area"), screen);
  EXPECT_EQ(error_of("element_at_point"), read);
  EXPECT_EQ(error_of("rename_path", {{"path", "/x"}, {"new_name", "y"}}), input);
  EXPECT_EQ(error_of("get_field_text"), read);
  EXPECT_EQ(error_of("select_text"), input);
  EXPECT_EQ(error_of("route_outcome", {{"outcome", "press_control"}, {"target", {{"snapshot_id", "s"}, {"element_id", "e"}, {"window_id", "w"}}}},
                     std::string(kOwner)),
            input);
  allow();
  EXPECT_EQ(error_of("get_ui_tree", {{"bogus", 1}}), "execution_id is required for semantic UI inspection");
  // A session id alone makes no owner.
  DesktopRequest request{"find_ui_elements", nullptr, std::nullopt, std::string("session"), nullptr};
  auto refused = rt.block_on(execute_desktop_action(executor, request, app));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "execution_id is required for semantic UI inspection");
  EXPECT_EQ(error_of("route_outcome", {{"outcome", "press_control"}, {"target", {{"snapshot_id", "s"}, {"element_id", "e"}, {"window_id", "w"}}}}),
            "execution_id is required for outcome routing");
}

TEST_F(Executing, OwnerChecksOfTheBrowserAndPageActions) {
  EXPECT_EQ(error_of("setup_browser_extension", {{"browser", "Chrome"}, {"setup_id", kOwner}}),
            "This Korvel action requires its execution owner.");
  EXPECT_EQ(error_of("setup_browser_extension", {{"browser", "Chrome"}, {"setup_id", kOwner}}, "abc"),
            "Invalid Korvel action owner.");
  EXPECT_EQ(error_of("setup_browser_extension", {{"browser", "Chrome"}, {"setup_id", "nope"}}, "{" + std::string(kOwner) + "}"),
            "Invalid browser extension setup.");
  EXPECT_EQ(error_of("setup_browser_extension", {{"browser", "Netscape"}, {"setup_id", kOwner}}, std::string(kOwner)),
            "Korvel does not know a browser called Netscape on this computer.");
  EXPECT_EQ(error_of("cancel_browser_extension_setup", {{"setup_id", "x"}}, std::string(kOwner)),
            "Invalid browser extension setup.");
  auto cancelled = run("cancel_browser_extension_setup", {{"setup_id", kOwner}}, std::string(kOwner));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->dump(), R"({"status":"cancelled"})");
  EXPECT_EQ(error_of("open_korvel_page", {{"page", "settings"}}), "This Korvel action requires its execution owner.");
  EXPECT_EQ(error_of("open_korvel_page", {{"page", "Settings"}}, std::string(kOwner)), "Invalid Korvel page.");
  auto connection = run("get_browser_connection", {{"window_id", "browser:" + std::string(kOwner)}}, "x");
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ((*connection)["status"], "unsupported");
  EXPECT_FALSE(connection->contains("clipboard_used"));  // the stages get no outcome fields
}

TEST_F(Executing, StateActionsDescribeScreensPointerAndWindows) {
  allow();
  auto probe = run("get_state", {{"focus_only", true}});
  ASSERT_TRUE(probe);
  EXPECT_TRUE((*probe)["focus_marker"].is_null());
  EXPECT_FALSE(probe->contains("screens"));
  EXPECT_EQ((*probe)["lane"], "app_native");

  auto editor = window("notes.txt - Mousepad", Rect{100, 100, 900, 700});
  sim->set_foreground(editor);
  sim->set_cursor(platform::desktop::Point{1920, 1079});  // the right edge belongs to the next display
  auto state = run("get_state", {{"focus_only", "true"}});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["cursor"].dump(), R"({"screen_id":2,"screen_x":0.0,"screen_y":1079.0,"x":1920.0,"y":1079.0})");
  ASSERT_EQ((*state)["screens"].size(), 2u);
  EXPECT_EQ((*state)["screens"][0]["window_count"], 1);
  EXPECT_EQ((*state)["screens"][1]["window_count"], 0);
  EXPECT_EQ((*state)["screens"][0]["id"], (*state)["screens"][0]["screen_id"]);
  EXPECT_EQ((*state)["focused_window"]["title"], "notes.txt - Mousepad");
  EXPECT_EQ((*state)["working_window"]["source"], "frontmost");
  EXPECT_EQ((*state)["windows"].size(), 1u);
  EXPECT_FALSE(state->contains("window_error"));

  sim->set_cursor(std::nullopt);  // an unreadable pointer counts as (0, 0)
  auto cursor = run("get_cursor");
  ASSERT_TRUE(cursor);
  EXPECT_EQ((*cursor)["cursor"]["screen_id"], 1);
  auto screens = run("get_screens", {{"anything", 1}});
  ASSERT_TRUE(screens);
  EXPECT_EQ((*screens)["focus_changed"], false);
  EXPECT_EQ((*screens)["verification_level"], "direct");
  EXPECT_EQ((*screens)["clipboard_used"], false);
  EXPECT_FALSE(screens->contains("route_id"));
  EXPECT_EQ((*screens)["screens"][1]["position_label"], "right");

  sim->fail_enumeration("the window manager went away");
  auto listed = run("get_windows");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["windows"], json::array());
  EXPECT_NE((*listed)["window_error"].get<std::string>().find("the window manager went away"), std::string::npos);
  EXPECT_EQ(samples.size(), 5u);
}

TEST_F(Executing, WindowTitlesNeedTheReadConsent) {
  window("secret plans - Mousepad", Rect{100, 100, 900, 700});
  const std::string read = "Korvel has not been allowed to read what is on this computer." + std::string(kHint);
  auto listed = run("get_windows");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["windows"], json::array());
  EXPECT_EQ((*listed)["window_error"], read);
  auto state = run("get_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["window_error"], read);
  EXPECT_TRUE((*state)["focused_window"].is_null());
  EXPECT_FALSE((*state)["screens"][0].contains("window_count"));
}

TEST_F(Executing, PromptScreensOfTheExecutionOrOfTheParamsAndThoseElementAtPointReads) {
  auto registry_state = std::make_shared<app_lib::companion_core::prompt_screens::PromptScreenRegistry>();
  app.manage(registry_state);
  app_lib::companion_core::prompt_screens::PromptScreen screen;
  screen.index = 0;
  screen.display_id = 7;
  screen.scale_factor = 1;
  screen.width_px = screen.scaled_width = 1920;
  screen.height_px = screen.scaled_height = 1080;
  registry_state->store("run-1", {screen});
  auto from_params = run("get_prompt_screens", {{"execution_id", "run-1"}});
  ASSERT_TRUE(from_params);
  ASSERT_EQ((*from_params)["screens"].size(), 1u);
  EXPECT_EQ((*from_params)["screens"][0]["displayId"], 7);
  auto none = run("get_prompt_screens", {{"execution_id", 5}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["screens"], json::array());
  // element_at_point reads the screens of the request's own execution only.
  allow();
  const json at_screen = {{"screenshot_point", {{"screen", 1}, {"x", 5}, {"y", 5}}}, {"execution_id", "run-1"}};
  EXPECT_EQ(error_of("element_at_point", at_screen), "no screenshot attached to this prompt has that screen index");
  EXPECT_EQ(error_of("element_at_point", at_screen, "run-1"), "UI Automation is unavailable: no accessibility service is running")
      << "the point was found on the execution's screen and read";
}

TEST_F(Executing, WindowActionsComputeTheFrameAndReportTheCurrentId) {
  allow();
  auto editor = window("Mousepad", Rect{100, 140, 900, 740});
  auto listed = run("get_windows");
  ASSERT_TRUE(listed) << listed.error();
  const std::string id = (*listed)["windows"][0]["window_id"];

  auto focused = run("focus_window", {{"window_id", id}});
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ((*focused)["window_id"], id);
  EXPECT_TRUE((*focused)["focus_changed"].is_null());  // may change the front window, not reported
  EXPECT_EQ(sim->foreground_window(), editor);

  auto small = run("set_window_frame", {{"window_id", id}, {"x", 10.4}, {"y", 20}, {"width", 50}, {"height", 20}});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ((*small)["frame"].dump(), R"({"height":80.0,"width":120.0,"x":10.4,"y":20.0})");
  EXPECT_EQ(sim->facts_of(editor).frame, (Rect{10, 20, 130, 100}));

  auto centred = run("arrange_window", {{"window_id", id}, {"preset", "center"}});
  ASSERT_TRUE(centred) << centred.error();
  EXPECT_EQ((*centred)["frame"].dump(), R"({"height":760.0,"width":1344.0,"x":288.0,"y":160.0})");
  EXPECT_EQ((*centred)["method"], "set_window_pos");
  EXPECT_EQ(error_of("arrange_window", {{"window_id", id}, {"preset", "Center"}}), "unknown arrange preset: Center");
  EXPECT_EQ(error_of("arrange_window", {{"window_id", "9:9"}, {"preset", "center"}}), "window_id not found in current desktop state");

  auto moved = run("move_window_to_screen", {{"window_id", id}, {"screen_id", 2}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["screen_id"], 2);
  EXPECT_EQ((*moved)["frame"].dump(), R"({"height":760.0,"width":1344.0,"x":2208.0,"y":160.0})");
  EXPECT_EQ(error_of("move_window_to_screen", {{"window_id", id}, {"screen_id", 7}}), "unknown screen_id: 7");
  EXPECT_EQ(error_of("set_window_frame", {{"window_id", id}, {"screen_id", 7}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}),
            "unknown screen_id: 7");

  auto minimized = run("minimize_window", {{"window_id", id}});
  ASSERT_TRUE(minimized) << minimized.error();
  EXPECT_EQ((*minimized)["minimized"], true);
  EXPECT_TRUE(sim->facts_of(editor).iconic);
  EXPECT_EQ(error_of("focus_window", {{"window_id", "nonsense"}}), "malformed window id: nonsense");
  EXPECT_EQ(error_of("focus_window", {{"window", id}}).rfind("invalid desktop tool parameters: ", 0), 0u);
  EXPECT_EQ(registry.mutation_marks().in_flight, 0u);
}

TEST_F(Executing, PathActionsCheckInOrderAndRenameWithConsent) {
  const auto folder = dir.path() / "files";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "Report.txt") << "x"; }
  EXPECT_EQ(error_of("open_path", {{"path", "relative.txt"}}), "path must be absolute");
  EXPECT_EQ(error_of("reveal_path", {{"path", (folder / "missing").string()}}), "path does not exist");
  EXPECT_EQ(error_of("search_files", {{"query", " Report "}, {"file_types", {"video"}}}), "unsupported file type: video");
  EXPECT_EQ(error_of("search_files", {{"query", "Report"}}),
            "this platform has no desktop search index; pass within_path to search a specific directory instead");
  auto found = run("search_files", {{"query", " report "}, {"within_path", folder.string()}, {"limit", 0}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["query"], "report");
  EXPECT_EQ((*found)["results"].size(), 1u);
  EXPECT_EQ((*found)["lane"], "cli_or_api");
  EXPECT_EQ((*found)["route_id"], "files.find");

  allow();
  EXPECT_EQ(error_of("rename_path", {{"path", (folder / "Report.txt").string()}, {"new_name", "../x"}}),
            "new_name must be a basename, not a path");
  auto renamed = run("rename_path", {{"path", (folder / "Report.txt").string()}, {"new_name", " Final.txt "}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["operation"], "rename");
  EXPECT_TRUE(std::filesystem::exists(folder / "Final.txt"));
  EXPECT_EQ(error_of("move_path", {{"path", (folder / "Final.txt").string()}, {"destination_dir", (folder / "Final.txt").string()}}),
            "path must be a directory");
}

TEST_F(Executing, SettingsPanesAndPermissionStatus) {
  EXPECT_EQ(error_of("system_settings_open_pane", {{"pane", "Microphone"}}),
            "unknown pane Microphone; this platform has: microphone, camera, speech_recognition");
  EXPECT_EQ(error_of("system_settings_open_pane", {{"pane", ""}}), "unknown pane ; this platform has: microphone, camera, speech_recognition");
  auto status = run("get_permission_status", {{"test_path", "relative"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["accessibility"]["status"], "denied");
  EXPECT_EQ((*status)["files"]["reason"], "test_path must be absolute");
  EXPECT_EQ((*status)["app_identity"]["bundle_id"], "ai.korvel.desktop.test");
}

TEST_F(Executing, SemanticLookupsCheckTheirOptionsBeforeAnyRead) {
  allow();
  const std::string owner(kOwner);
  struct Case {
    std::string action;
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"find_ui_element", {{"require_complete", nullptr}}, "require_complete must be a boolean"},
      {"find_ui_element", {{"require_complete", "true"}}, "require_complete must be a boolean"},
      {"find_ui_element", {{"require_visible", false}}, "require_visible:false requires require_complete:true"},
      {"find_ui_element", {{"focused", true}}, "the control holding the caret is looked up on macOS only"},
      {"find_ui_element", {{"window_id", 1}, {"title", "Save"}}, "invalid native element lookup parameters"},
      {"find_ui_elements", {{"window_id", "1:1"}, {"targets", json::array()}}, "find_ui_elements takes between 1 and 60 labels, not 0"},
      {"search_ui_elements", {{"window_id", "1:1"}, {"query", {{"title", "a"}, {"title_any", {"b"}}}}},
       "query requires title or title_any with 1..12 alternative terms"},
      {"search_ui_elements", {{"window_id", "1:1"}, {"query", {{"title", "a"}}}, {"limit", 161}}, "limit must be between 1 and 160"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.action, c.params, owner), c.error) << c.params.dump();
}

TEST_F(Executing, AppsAreTheInstalledDesktopEntriesAndCapabilitiesNeedNothing) {
  const auto apps = dir.path() / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "org.test.Zyxnotes.desktop") << "[Desktop Entry]\nType=Application\nName=Zyxnotes\nExec=/bin/true\n";
  app_lib::windows_desktop_windows::clear_installed_apps_cache();
  auto found = run("find_apps", {{"query", "  ZYXNOTES "}, {"limit", 0}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["total"], 1);
  ASSERT_EQ((*found)["apps"].size(), 1u);
  EXPECT_EQ((*found)["apps"][0]["path"], (apps / "org.test.Zyxnotes.desktop").string());
  EXPECT_EQ((*found)["apps"][0]["bundle_id"], "org.test.Zyxnotes.desktop");
  EXPECT_EQ(error_of("find_apps", {{"query", "  "}}), "query must not be empty");
  EXPECT_EQ(error_of("open_app", {{"app_name", " NoSuchAppZyx "}}), "no app found matching \"nosuchappzyx\"");
  EXPECT_EQ(error_of("open_app", {{"path", "  "}, {"bundle_id", "org.test.Zyxnotes"}}), "bundle_id, app_name, or path is required");
  EXPECT_EQ(error_of("app_windows", {{"app_id", "x"}, {"extra", 1}}).rfind("invalid desktop tool parameters: ", 0), 0u);

  auto plain = run("get_outcome_capabilities", {{"anything", true}});
  auto owned = run("get_outcome_capabilities", nullptr, std::string(kOwner));
  ASSERT_TRUE(plain && owned);
  EXPECT_EQ(*plain, *owned);
  EXPECT_EQ((*plain)["fallback_policy"], "unsupported_before_mutation_only");
  EXPECT_FALSE(plain->contains("lane"));
}

TEST_F(Executing, PressKeyChecksEverythingBeforeTheFirstKeyAndGuardsPasswordFields) {
  allow();
  auto editor = window("Mousepad", Rect{100, 140, 900, 740});
  auto listed = run("get_windows");
  ASSERT_TRUE(listed) << listed.error();
  const std::string id = (*listed)["windows"][0]["window_id"];
  EXPECT_EQ(error_of("press_key", {{"x", 0}, {"y", 0}, {"keys", "Ctrl+S"}, {"repeat", 0}, {"window_id", id}}), "repeat must be between 1 and 50");
  EXPECT_EQ(error_of("press_key", {{"x", 0}, {"y", 0}, {"keys", "Ctrl+S"}}),
            "a key is aimed at exactly one thing: an element (semantic_target), a window (window_id) or the system (scope "
            "'system')");
  EXPECT_EQ(error_of("press_key", {{"x", 0}, {"y", 0}, {"keys", "Alt+F4"}, {"scope", "system"}}),
            "Alt+F4 quits, closes, locks or logs out, so Korvel never sends it system-wide; ask the user to press it");
  EXPECT_EQ(error_of("press_key", {{"x", 0}, {"y", 0}, {"keys", "Ctrl+S"}, {"repeat", 300}, {"window_id", id}}).rfind("invalid key parameters: ", 0), 0u);
  // Nothing tells whether the field that has the keyboard is a password field: no key goes out.
  sim->set_focus_error(platform::desktop::Desktop::FocusError::Unavailable, "the accessibility bus is gone");
  EXPECT_EQ(error_of("press_key", {{"x", 0}, {"y", 0}, {"keys", "Ctrl+S"}, {"window_id", id}}).rfind("the field that has the keyboard could not be read", 0), 0u);
  EXPECT_TRUE(sim->inputs().empty());
  auto field = std::make_shared<platform::desktop::SimulatedElement>();
  field->is_password = true;
  sim->set_focused(field);
  EXPECT_EQ(error_of("press_key", {{"x", 0}, {"y", 0}, {"keys", "Ctrl+A"}, {"window_id", id}}).rfind("a password field has the keyboard", 0), 0u);
  EXPECT_TRUE(sim->inputs().empty());
  auto tabbed = run("press_key", {{"x", 0}, {"y", 0}, {"keys", "Shift+Tab"}, {"window_id", id}, {"repeat", 2}});
  ASSERT_TRUE(tabbed) << tabbed.error();
  EXPECT_EQ((*tabbed)["keys"], "Shift+Tab");
  EXPECT_EQ((*tabbed)["target_source"], "window");
  EXPECT_EQ(sim->inputs().size(), 8u);  // two presses of Shift down, Tab down and up, Shift up
  EXPECT_EQ(sim->foreground_window(), editor);
  EXPECT_TRUE(failures.empty());  // a foreground action: no interaction failures counted
}

TEST_F(Executing, PointerActionsCheckThenMoveTheRealPointer) {
  const std::string input = "Korvel has not been allowed to control the keyboard and mouse on this computer." + std::string(kHint);
  EXPECT_EQ(error_of("click_point", {{"x", 10}, {"y", 10}, {"click_count", 3}}), "click_count must be 1 or 2");
  EXPECT_EQ(error_of("click_point", {{"x", 10}, {"y", 10}}), input);
  allow();
  EXPECT_EQ(error_of("click_point", json::object()), "click_point requires either x/y or screen_id/screen_x/screen_y");
  EXPECT_EQ(error_of("hover_point", {{"x", 1}, {"y", 1}, {"dwell_ms", 99}}), "dwell_ms must be between 100 and 1500");
  EXPECT_EQ(error_of("scroll_at", {{"x", 1}, {"y", 1}, {"delta_y", 4001}}), "scroll deltas must be between -4000 and 4000");
  EXPECT_EQ(error_of("drag_path", {{"path", {{{"x", 1}, {"y", 1}}}}}), "drag_path requires between 2 and 256 global path points");
  auto clicked = run("click_point", {{"screen_id", 2}, {"screen_x", 5}, {"screen_y", 6}, {"button", "right"}});
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["x"], 1925.0);
  EXPECT_EQ((*clicked)["lane"], "physical_pointer");
  EXPECT_EQ((*clicked)["route_id"], "physical.click");
  EXPECT_FALSE(sim->inputs().empty());
  DesktopRequest stopped{"scroll_at", {{"x", 1}, {"y", 1}, {"delta_y", 120}}, std::nullopt, std::nullopt,
                         std::make_shared<std::atomic<bool>>(true)};
  auto cancelled = rt.block_on(execute_desktop_action(executor, stopped, app));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "foreground scroll was cancelled");
}

}  // namespace
