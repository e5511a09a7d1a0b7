// The Claude desktop app drive: the rules over snapshots of the app's tree, and the drive itself
// against a simulated Claude app (its windows' elements, the keys it takes, the clipboard and
// the transcript it writes once it takes a prompt) in virtual time.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app_lib/companion_core/direct_session_claude_app_drive.hpp"
#include "app_lib/companion_core/direct_session_claude_transcript.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"
#include "simulated_claude_app.hpp"

namespace direct_session_claude_app_drive_test {

using namespace std::chrono_literals;
namespace cc = app_lib::companion_core;
namespace drive = cc::direct_session_claude_app_drive;
using drive::AppDriveOutcome;
using drive::AppElement;
using drive::ElementKind;
using drive::Snapshot;

AppElement el(std::optional<std::size_t> parent, ElementKind kind, std::string name = {}, std::string value = {},
              bool focused = false) {
  return AppElement{parent, std::move(name), std::move(value), false, focused, kind};
}

// A window: 0 root; 1 header group; 2 folder label; 3 composer group; 4 composer; 5 send button.
Snapshot session_view(std::string folder_label, std::string typed = {}, bool focused = false) {
  return {el(std::nullopt, ElementKind::Other, "Claude"),
          el(0, ElementKind::Other),
          el(1, ElementKind::Text, std::move(folder_label)),
          el(1, ElementKind::Other),
          el(3, ElementKind::TextEntry, "", std::move(typed), focused),
          el(3, ElementKind::Button, "Send message")};
}

TEST(ClaudeAppRules, TheComposerIsTheFocusedUnnamedEntryElseTheOneBesideASendButton) {
  Snapshot view = session_view("repo");
  EXPECT_EQ(drive::find_composer(view), 4u);  // Send-button rule
  view[4].has_keyboard_focus = true;
  EXPECT_EQ(drive::find_composer(view), 4u);  // focus rule
  // A second entry in the send button's group: no composer by that rule.
  Snapshot two = session_view("repo");
  two.push_back(el(3, ElementKind::TextEntry, "Search"));
  EXPECT_EQ(drive::find_composer(two), std::nullopt);
  // Two focused unnamed entries: the send-button rule decides.
  Snapshot side = session_view("repo", "", true);
  side.push_back(el(0, ElementKind::TextEntry, "", "", true));
  EXPECT_EQ(drive::find_composer(side), 4u);
  // A named entry is never the composer; "Sending" is no send button, "send now" is.
  Snapshot named = session_view("repo");
  named[4].name = "Message";
  EXPECT_EQ(drive::find_composer(named), std::nullopt);
  for (const auto& [button, found] : std::vector<std::pair<std::string, bool>>{
           {"Sending", false}, {"Send", true}, {"send now", true}, {"  SEND  ", true}}) {
    Snapshot v = session_view("repo");
    v[5].name = button;
    EXPECT_EQ(drive::find_composer(v).has_value(), found) << button;
  }
}

TEST(ClaudeAppRules, TheTaskFolderIsAWholeWordNearTheComposer) {
  struct Case {
    std::string label;
    std::string folder;
    bool in;
  };
  const std::vector<Case> cases = {
      {"api-server", "api", false}, {"Folder: api", "api", true}, {"API", "api", true},
      {"my_api", "api", false},     {"work/api.", "api", false},  {"anything", "", true},
      {"(api)", "api", true},       {"épi api", "api", true},
  };
  for (const auto& c : cases) EXPECT_EQ(drive::in_task_folder(session_view(c.label), 4, c.folder), c.in) << c.label;
  // A label that only repeats the composer's text never proves the folder.
  Snapshot echo = session_view("fix api", "fix api");
  EXPECT_FALSE(drive::in_task_folder(echo, 4, "api"));
  // Far from the composer (outside its eighth ancestor's subtree): not counted.
  Snapshot deep;
  deep.push_back(el(std::nullopt, ElementKind::Other));
  deep.push_back(el(0, ElementKind::Text, "api"));
  std::size_t parent = 0;
  for (int i = 0; i < 9; ++i) {
    deep.push_back(el(parent, ElementKind::Other));
    parent = deep.size() - 1;
  }
  deep.push_back(el(parent, ElementKind::TextEntry));
  EXPECT_FALSE(drive::in_task_folder(deep, deep.size() - 1, "api"));
  EXPECT_FALSE(drive::near_composer(deep, deep.size() - 1, 1));
}

TEST(ClaudeAppRules, PromptFieldsFolderNamesAndOutcomes) {
  Snapshot v = session_view("repo", "fix  the\nbug", true);
  EXPECT_EQ(drive::find_prompt_field(v, "fix the bug"), 4u);
  EXPECT_EQ(drive::find_prompt_field(v, " \n "), std::nullopt);
  EXPECT_EQ(drive::prompt_ready(v, 4u, "repo"), 4u);
  v[4].has_keyboard_focus = false;
  EXPECT_EQ(drive::prompt_ready(v, 4u, "repo"), std::nullopt);
  EXPECT_EQ(drive::last_word("C:\\Users\\dev\\my repo\\"), "my repo");
  EXPECT_EQ(drive::last_word("/home/dev/repo//"), "repo");
  EXPECT_EQ(drive::last_word("///"), "");
  EXPECT_EQ(drive::collapse_whitespace("  a \t b\u00a0 "), "a b");
  EXPECT_EQ(AppDriveOutcome::not_opened("x").debug(), "NotOpened(\"x\")");
  EXPECT_EQ(AppDriveOutcome::left("y").debug(), "Left(\"y\")");
  EXPECT_EQ(AppDriveOutcome::started().debug(), "Started");
  const auto d = drive::diagnostics(session_view("repo"), 4);
  EXPECT_EQ(drive::list_text(d.labels_near), "[\"Claude\", \"repo\", \"Send message\"]");
  EXPECT_EQ(drive::fields_text(d.fields), "[(\"\", true, false)]");
}

// ---- the drive against the simulated Claude app, through the desktop interfaces

using simulated_claude_app::SimulatedClaudeApp;
namespace pd = platform::desktop;

class ClaudeAppDrive : public ::testing::Test {
 protected:
  ClaudeAppDrive() {
    std::filesystem::create_directories(repo);
    const auto name = cc::direct_session_claude_app_start::project_folder_name(
        cc::direct_session_claude_transcript::canonical_folder(repo.string()));
    start.session_ref = "6f1c2a10-8d0e-4a8b-9a57-0c1d2e3f4a5b";
    start.config_dir = tmp / "claude";
    start.cwd = repo.string();
    start.needles = {cc::direct_session_claude_app_start::StartNeedle::of_text("fix the bug")};
    start.since = std::chrono::system_clock::now() - 1s;
    transcript = start.config_dir / "projects" / *name / "0b7d3c8e-1111-4222-8333-444455556666.jsonl";
    app = std::make_unique<SimulatedClaudeApp>(transcript);
  }
  AppDriveOutcome run(std::chrono::milliseconds deadline = 60s) {
    auto ui = drive::desktop_claude_ui(app->desktop, app->identity());
    return drive::open_new_session(*ui, start, "fix the bug", ui->now() + deadline);
  }
  std::string clipboard_text() { return app->desktop->clipboard_text().value_or("(none)"); }

  peers::TempDir tmp{"app-drive"};
  std::filesystem::path repo = tmp / "work" / "repo";
  std::filesystem::path transcript;
  cc::direct_session_claude_app_start::PendingAppStart start;
  std::unique_ptr<SimulatedClaudeApp> app;
  peers::LogCapture logs;
};

TEST_F(ClaudeAppDrive, ThePromptIsPastedEnteredAndTakenAndTheUsersClipboardComesBack) {
  EXPECT_EQ(run(), AppDriveOutcome::started());
  EXPECT_EQ(app->keys, (std::vector<std::string>{"Ctrl+N", "Ctrl+V", "Enter"}));
  EXPECT_EQ(app->desktop->clipboard(), (std::vector<pd::ClipboardItem>{{"text/plain;charset=utf-8", "the user's copy"}}));
  EXPECT_TRUE(cc::direct_session_claude_app_start::find_app_session(start).has_value());
  // The composer got the focus through the accessibility tree, not the pointer.
  const auto acts = app->tree->acts();
  EXPECT_NE(std::ranges::find(acts, std::pair<std::uint64_t, std::string>{app->composer, "focus"}), acts.end());
  for (const auto& e : app->desktop->inputs()) EXPECT_TRUE(std::holds_alternative<pd::KeyInput>(e));
  EXPECT_EQ(logs.count("[claude-app-start] bringing Claude forward"), 0);
  EXPECT_EQ(logs.count("[claude-app-start] Enter pressed: true"), 1);
}

TEST_F(ClaudeAppDrive, TheUsersHeldShiftIsLetGoForEachChordAndPressedAgain) {
  app->desktop->set_held_keys(std::vector<std::uint32_t>{pd::keysym::kShiftL});
  EXPECT_EQ(run(), AppDriveOutcome::started());
  EXPECT_EQ(app->desktop->held_keys(), (std::vector<std::uint32_t>{pd::keysym::kShiftL}));
  const auto inputs = app->desktop->inputs();
  ASSERT_GE(inputs.size(), 6u);
  EXPECT_EQ(inputs[0], pd::InputEvent(pd::KeyInput{pd::keysym::kShiftL, false}));
  EXPECT_EQ(inputs[5], pd::InputEvent(pd::KeyInput{pd::keysym::kShiftL, true}));
}

TEST_F(ClaudeAppDrive, ACopyMadeWhileThePromptIsOnTheClipboardIsKept) {
  app->after_paste = [](SimulatedClaudeApp& a) { a.desktop->copy_from_other_program({{"text/plain;charset=utf-8", "copied meanwhile"}}); };
  EXPECT_EQ(run(), AppDriveOutcome::started());
  EXPECT_EQ(clipboard_text(), "copied meanwhile");
}

TEST_F(ClaudeAppDrive, EachStopGivesItsReason) {
  struct Case {
    std::string what;
    std::function<void(SimulatedClaudeApp&)> set_up;
    AppDriveOutcome outcome;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"the user keeps typing", [](SimulatedClaudeApp& a) { a.user_busy_for(130s); },
       AppDriveOutcome::not_opened("Claude did not come forward"), {}},
      {"the desktop takes no keys", [](SimulatedClaudeApp& a) { a.desktop->accept_inputs(0); },
       AppDriveOutcome::not_opened("Claude's New session command was not found"), {}},
      {"the user takes the keyboard once the composer has it",
       [](SimulatedClaudeApp& a) {
         a.tree->on_act([&a](std::uint64_t, const std::string& call) {
           if (call != "focus") return;
           a.desktop->set_foreground(a.other);
           a.desktop->refuse_foreground(a.window);
         });
       },
       AppDriveOutcome::not_opened("Claude did not keep the keyboard on the new session"), {"Ctrl+N"}},
      {"the keys stop being taken after the paste",
       [](SimulatedClaudeApp& a) {
         a.after_paste = [](SimulatedClaudeApp& x) {
           x.desktop->at(1ms, [](pd::Simulated& d) { d.accept_inputs(0); });
         };
       },
       AppDriveOutcome::left("Enter was not pressed"), {"Ctrl+N", "Ctrl+V"}},
      {"another folder", [](SimulatedClaudeApp& a) { a.folder_label = "elsewhere"; },
       AppDriveOutcome::not_opened("the new session is not in the task folder"), {"Ctrl+N"}},
      {"no clipboard", [](SimulatedClaudeApp& a) { a.desktop->fail_clipboard_reads("the clipboard's owner did not answer in time"); },
       AppDriveOutcome::not_opened("the prompt could not be pasted"), {"Ctrl+N"}},
      {"the user switches away after the paste",
       [](SimulatedClaudeApp& a) {
         a.after_paste = [](SimulatedClaudeApp& x) {
           x.desktop->set_foreground(x.other);
           x.desktop->refuse_foreground(x.window);  // and keeps the editor in front
         };
       },
       AppDriveOutcome::left("Claude lost the keyboard before Enter"), {"Ctrl+N", "Ctrl+V"}},
      {"nothing reaches the composer",
       [](SimulatedClaudeApp& a) { a.after_paste = [](SimulatedClaudeApp& x) { x.set_composer_text(""); }; },
       AppDriveOutcome::left("the pasted prompt did not show in Claude"), {"Ctrl+N", "Ctrl+V"}},
      {"Claude never takes it",
       [](SimulatedClaudeApp& a) {
         a.writes_transcript = false;
         a.enter_clears = false;
       },
       AppDriveOutcome::left("Claude did not take the prompt in time"), {"Ctrl+N", "Ctrl+V", "Enter"}},
  };
  for (const auto& c : cases) {
    app = std::make_unique<SimulatedClaudeApp>(tmp / "unused.jsonl");
    c.set_up(*app);
    EXPECT_EQ(run(), c.outcome) << c.what;
    EXPECT_EQ(app->keys, c.keys) << c.what;
  }
  EXPECT_EQ(logs.count("[claude-app-start] no session in repo: view changed true, composer true, labels near it "
                       "[\"Claude\", \"elsewhere\", \"Send message\"], fields (label, empty, focused) "
                       "[(\"\", true, false)], buttons [\"Send message\"]"),
            1);
}

TEST_F(ClaudeAppDrive, AComposerThatRefusesTheFocusIsLoggedAndNothingIsPasted) {
  auto* a = app.get();
  a->tree->on_call([a] {
    if (a->composer != 0) a->tree->refuse(a->composer, "focus", std::string("the window is busy"));
  });
  EXPECT_EQ(run(), AppDriveOutcome::not_opened("the new session's composer did not take the keyboard"));
  EXPECT_EQ(app->keys, (std::vector<std::string>{"Ctrl+N"}));
  EXPECT_EQ(logs.count("[claude-app-start] UI Automation action failed: the application refused the focus: the window is busy"), 1);
  EXPECT_EQ(clipboard_text(), "the user's copy");
}

TEST_F(ClaudeAppDrive, AClaudeWindowNotInFrontIsRaisedEveryFiveSecondsUntilTheBound) {
  app->desktop->set_foreground(app->other);
  app->desktop->refuse_foreground(app->window);
  EXPECT_EQ(run(20s), AppDriveOutcome::not_opened("Claude did not come forward"));
  EXPECT_TRUE(app->keys.empty());
  EXPECT_TRUE(app->desktop->inputs().empty());
  EXPECT_EQ(logs.count("[claude-app-start] bringing Claude forward: false"), 4);  // at 0, 5, 10 and 15 s
}

TEST_F(ClaudeAppDrive, AClaudeWindowBehindAnotherIsBroughtForwardFirst) {
  app->desktop->set_foreground(app->other);
  EXPECT_EQ(run(), AppDriveOutcome::started());
  EXPECT_EQ(logs.count("[claude-app-start] bringing Claude forward: true"), 1);
  EXPECT_EQ(app->keys, (std::vector<std::string>{"Ctrl+N", "Ctrl+V", "Enter"}));
}

}  // namespace direct_session_claude_app_drive_test
