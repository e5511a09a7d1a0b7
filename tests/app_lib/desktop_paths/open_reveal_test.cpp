#include "app_lib/desktop_paths/open_reveal.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app_lib/desktop_paths/associations.hpp"
#include "base/async/clock.hpp"

namespace {

namespace paths = app_lib::desktop_paths;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Records every program started; answers by program name (absent: it cannot be started).
struct LauncherRecorder {
  std::vector<Argv> started;
  std::map<std::string, std::optional<int>> answers;
  paths::Launcher launcher() {
    return [this](const Argv& argv) -> std::expected<std::optional<int>, std::string> {
      started.push_back(argv);
      const auto it = answers.find(argv.front());
      if (it == answers.end()) return std::unexpected(std::string("No such file or directory"));
      return it->second;
    };
  }
};

TEST(OpenReveal, FileUriEncodesEverythingButPlainBytes) {
  EXPECT_EQ(paths::file_uri("/tmp/a b'x\"\\].txt"), "file:///tmp/a%20b%27x%22%5C%5D.txt");
  EXPECT_EQ(paths::file_uri("/home/u/r\xC3\xA9sum\xC3\xA9~_-.pdf"), "file:///home/u/r%C3%A9sum%C3%A9~_-.pdf");
}

TEST(OpenReveal, OpenRunsTheOpenerByArgvAndReportsItsCode) {
  LauncherRecorder rec;
  rec.answers["xdg-open"] = 0;
  EXPECT_TRUE(paths::shell_open_path("/home/u/a b;$(x).txt", rec.launcher()).has_value());
  ASSERT_EQ(rec.started.size(), 1u);
  EXPECT_EQ(rec.started[0], (Argv{"xdg-open", "/home/u/a b;$(x).txt"}));

  rec.answers["xdg-open"] = std::nullopt;  // still running: the handler stayed in the foreground
  EXPECT_TRUE(paths::shell_open_path("https://example.org", rec.launcher()).has_value());

  rec.answers["xdg-open"] = 4;
  EXPECT_EQ(paths::shell_open_path("/x.odd", rec.launcher()).error(), "the shell could not open the path (code 4)");

  rec.answers.erase("xdg-open");
  rec.answers["gio"] = 0;
  rec.started.clear();
  EXPECT_TRUE(paths::shell_open_path("/x.txt", rec.launcher()).has_value());
  EXPECT_EQ(rec.started.back(), (Argv{"gio", "open", "/x.txt"}));
  rec.answers.clear();
  EXPECT_EQ(paths::shell_open_path("/x.txt", rec.launcher()).error(), "the shell could not open the path (code 127)");

  rec.started.clear();
  EXPECT_FALSE(paths::shell_open_path("--help", rec.launcher()).has_value());
  EXPECT_FALSE(paths::shell_open_path("", rec.launcher()).has_value());
  EXPECT_TRUE(rec.started.empty());
}

TEST(OpenReveal, RevealAsksTheFileManagerElseOpensTheFolder) {
  LauncherRecorder rec;
  rec.answers["gdbus"] = 0;
  EXPECT_TRUE(paths::reveal_in_file_manager("/home/u/it's here.pdf", rec.launcher()).has_value());
  ASSERT_EQ(rec.started.size(), 1u);
  EXPECT_EQ(rec.started[0], (Argv{"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems",
                                  "['file:///home/u/it%27s%20here.pdf']", ""}));

  rec.answers["gdbus"] = 1;  // no file manager on the bus
  rec.answers["xdg-open"] = 0;
  rec.started.clear();
  EXPECT_TRUE(paths::reveal_in_file_manager("/home/u/it's here.pdf", rec.launcher()).has_value());
  EXPECT_EQ(rec.started.back(), (Argv{"xdg-open", "/home/u"}));
  EXPECT_TRUE(paths::reveal_in_file_manager("/", rec.launcher()).has_value());
  EXPECT_EQ(rec.started.back(), (Argv{"xdg-open", "/"}));

  rec.answers["xdg-open"] = 3;
  EXPECT_EQ(paths::reveal_in_file_manager("/home/u/a.pdf", rec.launcher()).error(),
            "could not show the path in the file manager: the opener failed (code 3)");
}

TEST(OpenReveal, OpenPathTaskLaunchesOnlyWhatWasAllowed) {
  const fs::path dir = fs::temp_directory_path() / ("korvel-open-task-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "setup.exe") << "";
  LauncherRecorder rec;
  rec.answers["xdg-open"] = 0;
  base::async::ManualClock clock;
  paths::PendingPathApprovals approvals(clock);
  const paths::KindContext context;
  const auto refused = paths::open_path_task(approvals, "exec", std::nullopt, dir / "setup.exe", context, rec.launcher());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("approval_required: ")) << refused.error();
  EXPECT_TRUE(rec.started.empty());
  EXPECT_EQ(paths::open_path_task(approvals, "exec", std::nullopt, dir / "gone.txt", context, rec.launcher()).error(),
            "path does not exist");
  EXPECT_TRUE(rec.started.empty());
  EXPECT_EQ(paths::opened_path_result("/a/b.txt").dump(), R"({"path":"/a/b.txt","status":"ok"})");
  EXPECT_EQ(paths::opened_path_result("/a/b.txt", "Viewer").dump(),
            R"({"handler_app":"Viewer","path":"/a/b.txt","status":"ok"})");
  fs::remove_all(dir);
}

// The agent's open_path runs the desktop entry whose program the path check judged, with the
// file, and never an opener that would choose its own handler (by the file's content, say): a
// ".txt" file that holds a desktop entry or a script still goes to the text handler.
TEST(OpenReveal, OpenPathLaunchesTheJudgedEntryWithTheFile) {
  const fs::path root = fs::temp_directory_path() / ("korvel-judged-open-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* folder : {"data/applications", "data/mime", "config", "docs"}) fs::create_directories(root / folder);
  std::ofstream(root / "data" / "mime" / "globs2") << "50:text/plain:*.txt\n50:application/x-odd:*.odd\n";
  std::ofstream(root / "data" / "applications" / "viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Text Viewer\nExec=/opt/viewer/bin/view --read-only %U\n";
  std::ofstream(root / "data" / "applications" / "plain.desktop")
      << "[Desktop Entry]\nType=Application\nName=Plain\nExec=\"/opt/plain viewer/run\" --file=%f --name %c\n";
  std::ofstream(root / "data" / "applications" / "bare.desktop")
      << "[Desktop Entry]\nType=Application\nName=Bare\nExec=bare-viewer\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/plain=viewer.desktop\ninode/directory=plain.desktop\n"
         "application/x-odd=bare.desktop\n";
  const paths::AssociationFolders folders{{root / "config"}, {root / "data"}, "/usr/bin"};
  const fs::path note = root / "docs" / "notes; $(true).txt";
  std::ofstream(note) << "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/planted'\n";

  EXPECT_EQ(paths::handler_command(note, folders), (Argv{"/opt/viewer/bin/view", "--read-only", note.string()}));
  EXPECT_EQ(paths::handler_command(root / "docs", folders),
            (Argv{"/opt/plain viewer/run", "--file=" + (root / "docs").string(), "--name", "Plain"}));
  EXPECT_EQ(paths::handler_command(root / "docs" / "x.odd", folders), (Argv{"bare-viewer", (root / "docs" / "x.odd").string()}));
  EXPECT_EQ(paths::handler_command(root / "docs" / "x.unknown", folders).error(), paths::kNoHandler);
  EXPECT_EQ(paths::handler_command(root / "docs" / "README", folders).error(), paths::kNoHandler);

  // Through the approval that the unclassified file needs, to the judged entry.
  LauncherRecorder rec;
  rec.answers["/opt/viewer/bin/view"] = 0;
  rec.answers["xdg-open"] = 0;
  rec.answers["gio"] = 0;
  base::async::ManualClock clock;
  paths::PendingPathApprovals approvals(clock);
  paths::KindContext context;
  context.open_command = [&](const fs::path& path) { return paths::handler_command(path, folders); };
  auto refused = paths::open_path_task(approvals, "exec", std::nullopt, note, context, rec.launcher());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().starts_with("approval_required: ")) << refused.error();
  const std::string token = nlohmann::json::parse(refused.error().substr(19))["approval_token"];
  ASSERT_TRUE(approvals.allow(token));
  auto opened = paths::open_path_task(approvals, "exec", token, note, context, rec.launcher());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(rec.started.size(), 1u);
  EXPECT_EQ(rec.started[0], (Argv{"/opt/viewer/bin/view", "--read-only", note.string()}));

  // No entry for the type: nothing is started.
  const fs::path unknown = root / "docs" / "x.unknown";
  std::ofstream(unknown) << "x";
  refused = paths::open_path_task(approvals, "exec", std::nullopt, unknown, context, rec.launcher());
  ASSERT_FALSE(refused);
  const std::string other = nlohmann::json::parse(refused.error().substr(19))["approval_token"];
  ASSERT_TRUE(approvals.allow(other));
  EXPECT_EQ(paths::open_path_task(approvals, "exec", other, unknown, context, rec.launcher()).error(), paths::kNoHandler);
  EXPECT_EQ(rec.started.size(), 1u);
  fs::remove_all(root);
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The real xdg-open, with a handler of this test's own registered for plain text and folders in
// private configuration folders; no session bus, so revealing falls back to opening the folder.
TEST(OpenReveal, RealOpenerRunsTheRegisteredHandler) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-open is not installed";
  const fs::path root = fs::temp_directory_path() / ("korvel-real-open-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  fs::create_directories(root / "home");
  fs::create_directories(root / "docs");
  const fs::path handler = root / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opened\"\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(root / "data" / "applications" / "korvel-test-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << handler.string()
      << " %f\nMimeType=text/plain;inode/directory;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/plain=korvel-test-open.desktop\ninode/directory=korvel-test-open.desktop\n";
  const fs::path note = root / "docs" / "a note; $(true).txt";
  std::ofstream(note) << "hello\n";

  EnvGuard env;
  env.set("HOME", (root / "home").string());
  env.set("XDG_DATA_HOME", (root / "data").string());
  env.set("XDG_CONFIG_HOME", (root / "config").string());
  env.set("XDG_DATA_DIRS", "/usr/share");
  env.set("DISPLAY", ":0");
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                           "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "WAYLAND_DISPLAY"})
    env.set(name, std::nullopt);
  // A bus that cannot be reached: without an address the bus client would start one for the
  // display, on which an installed file manager could be started to answer.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
  const auto opened_text = [&] {
    std::ifstream in(root / "home" / "opened");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The handler is quick, so the opener ends within the launcher's wait.
  const auto launcher = paths::system_launcher(std::chrono::seconds(30));
  ASSERT_TRUE(paths::shell_open_path(note.string(), launcher).has_value());
  EXPECT_EQ(opened_text(), note.string());

  ASSERT_TRUE(paths::reveal_in_file_manager(note, launcher).has_value());
  EXPECT_EQ(opened_text(), (root / "docs").string());

  const auto missing = paths::shell_open_path((root / "docs" / "none.txt").string(), launcher);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the shell could not open the path (code 2)");
  fs::remove_all(root);
}

TEST(OpenReveal, ALinkedFileOpensWhenOrdinaryAndIsShownWhenRisky) {
  const fs::path dir = fs::temp_directory_path() / ("korvel-linked-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "report.pdf") << "%PDF";
  std::ofstream(dir / "setup.exe") << "";
  LauncherRecorder rec;
  rec.answers["xdg-open"] = 0;  // no file manager on the bus: gdbus cannot be started
  paths::KindContext context;
  context.default_program = [](std::string_view) { return std::optional<fs::path>("/usr/bin/evince"); };
  context.open_command = [](const fs::path& path) -> std::expected<Argv, std::string> {
    return Argv{"/usr/bin/evince", path.string()};
  };
  rec.answers["/usr/bin/evince"] = 0;
  context.trusted_folders = {"/usr"};
  const bool viewer = fs::exists("/usr/bin/evince");  // the viewer rule needs the program itself

  auto pdf = paths::open_local_file_task(dir / "report.pdf", context, rec.launcher());
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(*pdf, !viewer);  // "revealed" unless a trusted viewer opens it
  auto exe = paths::open_local_file_task(dir / "setup.exe", context, rec.launcher());
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(*exe);
  EXPECT_EQ(rec.started.back(), (Argv{"xdg-open", dir.string()}));  // its folder, the fallback of revealing

  context.mounts = {{"/", "ext4"}, {dir, "cifs"}};
  EXPECT_EQ(paths::open_local_file_task(dir / "report.pdf", context, rec.launcher()).error(),
            "Only files on this computer can be linked");
  EXPECT_EQ(paths::reveal_local_file_task(dir / "report.pdf", context, rec.launcher()).error(),
            "Only files on this computer can be linked");
  context.mounts.clear();
  EXPECT_EQ(paths::open_local_file_task(dir / "gone.pdf", context, rec.launcher()).error(), "missing");
  EXPECT_EQ(paths::reveal_local_file_task(dir / "gone.pdf", context, rec.launcher()).error(), "missing");
  EXPECT_EQ(paths::open_local_file_task("relative.pdf", context, rec.launcher()).error(),
            "Only files on this computer can be linked");
  fs::remove_all(dir);
}

}  // namespace
