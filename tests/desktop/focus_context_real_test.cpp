// The focus context and the file item risk through the desktop action executor on the real X11
// back-end, in a private desktop session: a GTK3 dialog with a default button in front of its
// window, and Thunar showing a folder with two files selected.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_lib/desktop_focus_context_windows.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "real_executor.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace focus_context_real_test {

namespace fs = std::filesystem;
using namespace app_lib::companion_core::desktop_actions;
using desktop_waits::eventually;
using nlohmann::json;

// The assessment's own members of an answer (the executor adds the outcome's).
std::string verdict(const json& answer) {
  json out = json::object();
  for (const char* key : {"file_manager", "reason", "resolved"})
    if (answer.contains(key)) out[key] = answer[key];
  return out.dump();
}

// The executor on the session's desktop.
struct RealContext {
  std::unique_ptr<desktop_session::Session> session;
  desktop_real::RealExecutor real{"korvel-focus-real"};
  std::shared_ptr<platform::desktop::Desktop> desktop;

  std::string start(std::unique_ptr<desktop_session::Session> started) {
    session = std::move(started);
    session->enter();
    auto opened = platform::desktop::open_x11(session->display());
    if (!opened) return opened.error();
    desktop = *opened;
    return real.start(desktop);
  }
  ActionResult run(std::string action, json params) { return real.run(std::move(action), std::move(params)); }
  std::string window_id(std::string_view title) {
    std::string id;
    eventually([&] {
      auto listed = run("get_windows", nullptr);
      if (!listed) return false;
      for (const auto& w : (*listed)["windows"])
        if (w["title"] == title) id = w["window_id"];
      return !id.empty();
    });
    return id;
  }
};

TEST(RealFocusContext, AGtkDialogInFrontGivesItsTextsAndItsDefaultButton) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  RealContext real;
  ASSERT_EQ(real.start(std::move(*session)), "");
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE(real.session->launch({"/usr/bin/python3", probe, "entry,savedialog"}, "ready"));
  const std::string id = real.window_id("Probe entry");
  ASSERT_FALSE(id.empty()) << "the probe window was not listed";

  json context;
  ASSERT_TRUE(eventually([&] {
    auto read = real.run("focus_context", {{"window_id", id}});
    if (!read) return false;
    context = *read;
    return context["default_button"] == json::array({"Save"});
  })) << context.dump();
  EXPECT_EQ(context["dialog_text"], "Save changes to the document? Unsaved changes are lost.") << context.dump();
  EXPECT_EQ(context["focused"]["role"], "Edit") << context.dump();
  EXPECT_TRUE(context["page_host"].is_null());
}

TEST(RealFileManager, ThunarGivesItsFolderAndSelectionAndTheRiskOfTheSelectedItems) {
  if (std::system("command -v thunar xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "thunar or xdotool missing";
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  RealContext real;
  ASSERT_EQ(real.start(std::move(*session)), "");
  const fs::path home = real.session->home();
  // Thunar shows the folder in its details view with the location entry (its settings, read by
  // the settings service the session bus starts for it).
  const fs::path settings = home / ".config/xfce4/xfconf/xfce-perchannel-xml";
  fs::create_directories(settings);
  std::ofstream(settings / "thunar.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="thunar" version="1.0">
  <property name="last-view" type="string" value="ThunarDetailsView"/>
  <property name="last-location-bar" type="string" value="ThunarLocationEntry"/>
</channel>
)";
  const fs::path folder = home / "Work files";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "notes\n";
  std::ofstream(folder / "launch.desktop") << "[Desktop Entry]\nType=Application\nName=Term\nExec=/usr/bin/xterm -e top\n";
  ASSERT_TRUE(real.session->launch({"thunar", folder.string()}));
  const std::string id = real.window_id("Work files - Thunar");
  ASSERT_FALSE(id.empty()) << "no Thunar window was listed";

  // Before anything is selected the folder is known and nothing resolves.
  json answer;
  ASSERT_TRUE(eventually([&] {
    auto read = real.run("file_item_risk", {{"window_id", id}});
    if (!read) return false;
    answer = *read;
    return verdict(answer) == R"({"file_manager":true,"resolved":false})";
  })) << answer.dump();

  // Select both files with the keyboard (xdotool), again until the window has taken the keys.
  ASSERT_EQ(std::system("xdotool search --name '^Work files - Thunar$' windowactivate --sync"), 0);
  ASSERT_TRUE(eventually([&] {
    if (std::system("xdotool key ctrl+a") != 0) return false;
    auto read = real.run("file_item_risk", {{"window_id", id}});
    if (!read) return false;
    answer = *read;
    return answer.value("resolved", false);
  })) << answer.dump();
  // The view lists launch.desktop first: the first risky item of the two.
  EXPECT_EQ(verdict(answer), R"({"file_manager":true,"reason":"launch.desktop is a shortcut to xterm","resolved":true})");

  // The window read itself: the folder and both names.
  auto view = app_lib::desktop_focus_context_windows::read_explorer_view(*real.desktop, id, true);
  ASSERT_TRUE(view && *view) << (view ? "not a file manager" : view.error());
  EXPECT_EQ((*view)->folder, folder.string());
  EXPECT_EQ((*view)->items, (std::vector<std::string>{"launch.desktop", "notes.txt"}));

  // A named item is judged alone; another program's window is no file manager.
  auto named = real.run("file_item_risk", {{"window_id", id}, {"name", "launch.desktop"}});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ((*named)["reason"], "launch.desktop is a shortcut to xterm");
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE(real.session->launch({"/usr/bin/python3", probe, "entry"}, "ready"));
  const std::string probe_id = real.window_id("Probe entry");
  auto other = real.run("file_item_risk", {{"window_id", probe_id}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(verdict(*other), R"({"file_manager":false})");
}

}  // namespace focus_context_real_test
