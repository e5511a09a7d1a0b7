// Opening and revealing local files through the desktop's own handlers, in the private desktop
// session: the real xdg-open picks a handler registered by a desktop entry and the user's
// mimeapps.list, a risky file opens only with its approval, and revealing asks a file manager on
// the session bus (else opens the folder).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_lib/cursor_control/cursor_control_commands.hpp"
#include "app_lib/desktop_paths/open_reveal.hpp"
#include "platform/desktop/x11.hpp"
#include "peers/build_paths.hpp"
#include "session.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace paths = app_lib::desktop_paths;

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to 20 s of real time (a handler starts at its own pace) for `file` to hold `needle`.
bool eventually_holds(const fs::path& file, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_all(file).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(RealDesktopOpening, TheDesktopsHandlerOpensFilesAndTheFileManagerShowsThem) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  if (std::system("command -v xdg-open gdbus >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-utils or gdbus missing";
  (*session)->enter();
  const fs::path home = (*session)->home();
  // The openers started from here look where the session's applications look.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("BROWSER");

  const fs::path opened = home / "opened.txt";
  const fs::path handler = home / "test-viewer.sh";
  write(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened.string() + "\"\n");
  ::chmod(handler.c_str(), 0755);
  write(home / ".local/share/applications/korvel-test-viewer.desktop",
        "[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=" + handler.string() +
            " %f\nMimeType=text/plain;inode/directory;\n");
  write(home / ".config/mimeapps.list",
        "[Default Applications]\ntext/plain=korvel-test-viewer.desktop\ninode/directory=korvel-test-viewer.desktop\n");
  const fs::path notes = home / "Plans and notes.txt";
  write(notes, "first line\n");

  const auto launcher = paths::system_launcher();

  // ---- open: the handler receives the file ----
  auto shown = paths::shell_open_path(notes.string(), launcher);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(eventually_holds(opened, notes.string() + "\n")) << read_all(opened);

  // ---- open for an agent: a file no known viewer handles waits for its approval ----
  paths::PendingPathApprovals approvals(base::async::real_clock());
  const auto context = paths::system_kind_context();
  auto refused = paths::open_path_task(approvals, "exec-1", std::nullopt, notes, context, launcher);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().starts_with("approval_required: ")) << refused.error();
  const auto approval = nlohmann::json::parse(refused.error().substr(19));
  EXPECT_EQ(approval["reason"], "Plans and notes.txt is an unclassified file");
  fs::remove(opened);
  const std::string token = approval["approval_token"];
  // Until the user allows it the token only waits; then it opens the file.
  auto waiting = paths::open_path_task(approvals, "exec-1", token, notes, context, launcher);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().starts_with("approval_pending: ")) << waiting.error();
  ASSERT_TRUE(approvals.allow(token));
  auto allowed = paths::open_path_task(approvals, "exec-1", token, notes, context, launcher);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(*allowed, "Test Viewer");
  ASSERT_TRUE(eventually_holds(opened, notes.string() + "\n")) << read_all(opened);

  // ---- reveal without a file manager on the bus: the folder is opened ----
  // An installed file manager would be started on the bus by its service file: the session's own
  // one, found first once the bus reads its folders again, names a program that fails.
  write(home / ".local/share/dbus-1/services/org.freedesktop.FileManager1.service",
        "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/bin/false\n");
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.ReloadConfig >/dev/null"),
            0);
  fs::remove(opened);
  auto revealed = paths::reveal_path_task(notes, context, launcher);
  ASSERT_TRUE(revealed) << revealed.error();
  EXPECT_EQ(*revealed, "Test Viewer");  // the folder's handler
  ASSERT_TRUE(eventually_holds(opened, home.string() + "\n")) << read_all(opened);

  // ---- reveal with one: it is asked to show the item ----
  const fs::path calls = home / "file-manager-calls.txt";
  const std::string peer = std::string(KORVEL_FIXTURES_DIR) + "/desktop/file_manager.py";
  auto manager = (*session)->launch({"/usr/bin/python3", peer, calls.string()}, "ready");
  ASSERT_TRUE(manager) << manager.error();
  revealed = paths::reveal_path_task(notes, context, launcher);
  ASSERT_TRUE(revealed) << revealed.error();
  EXPECT_TRUE(eventually_holds(calls, "ShowItems " + paths::file_uri(notes) + "\n")) << read_all(calls);
  EXPECT_NE(paths::file_uri(notes).find("Plans%20and%20notes.txt"), std::string::npos);
}

}  // namespace

namespace {

// The user's pointer as the overlays' answers read it, on the real X11 back-end.
TEST(RealDesktopPointer, ThePointerPositionIsReadFromTheDisplayUnderIt) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& desktop = **opened;
  const auto monitors = desktop.monitors();
  ASSERT_FALSE(monitors.empty());
  ASSERT_TRUE(desktop.move_pointer({monitors[0].frame.left + 300, monitors[0].frame.top + 200}));
  auto position = app_lib::cursor_control::current_pointer_position(desktop);
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(position->display_id, monitors[0].id);
  EXPECT_EQ(position->x, (monitors[0].frame.left + 300) / std::max(1.0, monitors[0].scale_factor));
  EXPECT_EQ(position->y, (monitors[0].frame.top + 200) / std::max(1.0, monitors[0].scale_factor));
}

}  // namespace
