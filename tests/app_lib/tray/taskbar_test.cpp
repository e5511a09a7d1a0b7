// The launcher's task list and the choice of the program's taskbar button.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "app_lib/app_language.hpp"
#include "app_lib/tray/texts.hpp"
#include "app_lib/windows_jump_list.hpp"
#include "app_lib/windows_taskbar_button.hpp"

namespace {

namespace jl = app_lib::windows_jump_list;
namespace tb = app_lib::windows_taskbar_button;

TEST(JumpList, FourteenTasksThreeSeparatorsInTheLanguage) {
  auto tasks = jl::jump_list_tasks();
  ASSERT_EQ(tasks.size(), 17u);
  std::vector<std::string> actions;
  int separators = 0;
  for (const auto& t : tasks) t.action.empty() ? (void)++separators : actions.push_back(t.action);
  EXPECT_EQ(separators, 3);
  EXPECT_EQ(actions, (std::vector<std::string>{"toggle_workspace", "tray_text_chat", "tray_voice_chat", "settings",
                                               "tray_about", "check_updates", "send_feedback", "restart_onboarding",
                                               "skip_onboarding", "perm_agent_control", "perm_windows_microphone",
                                               "perm_windows_speech", "sign_out", "quit"}));
  EXPECT_EQ(tasks[0].title, "Show Workspace");
  EXPECT_EQ(tasks[16].title, "Quit Korvel");
  (void)app_lib::tray::workspace_toggle_label(true);
  EXPECT_EQ(jl::jump_list_tasks()[0].title, "Hide Workspace");
  (void)app_lib::tray::workspace_toggle_label(false);
  ASSERT_TRUE(app_lib::app_language::set_app_language("de").has_value());
  EXPECT_EQ(jl::jump_list_tasks()[16].title, "Korvel beenden");
  ASSERT_TRUE(app_lib::app_language::set_app_language("en").has_value());
}

TEST(JumpList, TheDesktopEntryStartsTheProgramWithEachAction) {
  const std::vector<jl::JumpTask> tasks = {{"settings", "Settings…"}, {}, {"quit", "Quit\nKorvel"}};
  EXPECT_EQ(jl::desktop_entry(tasks, "/opt/korvel dir/korvel-desktop"),
            "[Desktop Entry]\nType=Application\nName=Korvel\nExec=\"/opt/korvel dir/korvel-desktop\"\n"
            "Terminal=false\nActions=task1;task2;\n\n"
            "[Desktop Action task1]\nName=Settings…\nExec=\"/opt/korvel dir/korvel-desktop\" --korvel-action settings\n\n"
            "[Desktop Action task2]\nName=Quit\\nKorvel\nExec=\"/opt/korvel dir/korvel-desktop\" --korvel-action quit\n");
}

TEST(JumpList, ABurstOfNoticesDuringAWriteGivesOneMoreWrite) {
  std::atomic<int> writes{0};
  std::latch first_started(1), release(1);
  jl::JumpListWorker worker([&](const std::vector<jl::JumpTask>&) -> std::expected<void, std::string> {
    if (writes.fetch_add(1) == 0) {
      first_started.count_down();
      release.wait();
    }
    return {};
  });
  worker.notify();
  first_started.wait();
  for (int i = 0; i < 3; ++i) worker.notify();
  release.count_down();
  worker.drain();
  EXPECT_EQ(writes.load(), 2);
}

TEST(TaskbarButton, GroupedNamesBeatExactOnesAndHintsPickTheNearest) {
  struct Case {
    const char* what;
    std::vector<tb::TaskbarButton> buttons;
    std::vector<std::string> names;
    std::optional<tb::Point> hint;
    std::optional<std::string> chosen;  // by name and x
  };
  auto b = [](std::string name, int x, unsigned w = 48) { return tb::TaskbarButton{std::move(name), x, 1040, w, 40}; };
  const Case cases[] = {
      {"grouped beats exact", {b("Korvel", 0), b("Korvel - 2 running windows", 100)}, {"Korvel"}, {}, "100"},
      {"a blank and a word is no match", {b("Korvel Beta", 0)}, {"Korvel"}, {}, {}},
      {"the earlier name's group beats a later exact", {b("Korvel Dev", 0), b("Korvel - 3", 100)},
       {"Korvel Dev", "Korvel"}, {}, "100"},
      {"zero width never counts", {b("Korvel", 0, 0)}, {"Korvel"}, {}, {}},
      {"first found without a hint", {b("Korvel", 0), b("Korvel", 500)}, {"Korvel"}, {}, "0"},
      {"nearest with a hint", {b("Korvel", 0), b("Korvel", 500)}, {"Korvel"}, tb::Point{480, 1000}, "500"},
      {"equal distance: the earlier", {b("Korvel", 0), b("Korvel", 200)}, {"Korvel"}, tb::Point{124, 1060}, "0"},
  };
  for (const auto& c : cases) {
    auto got = tb::choose_button(c.buttons, c.names, c.hint);
    EXPECT_EQ(got ? std::optional<std::string>(std::to_string(got->x)) : std::nullopt, c.chosen) << c.what;
  }
  EXPECT_EQ(tb::score("Korvel - 2", {"Korvel"}), 0u);
  EXPECT_EQ(tb::score("Korvel", {"A", "Korvel"}), 3u);
  EXPECT_EQ(tb::score("Korvel - x", {"Korvel"}), std::nullopt);
}

}  // namespace
