#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_lib/claude_app_process.hpp"
#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "peers/temp_dir.hpp"

namespace h = app_lib::companion_core::coding_app_handoff;
using h::CodingApp;
using h::CodingAppIdentity;

namespace {

TEST(CodingAppIdentity, RecognisesTheAppsExecutables) {
  struct Case {
    CodingApp app;
    const char* path;
    std::optional<CodingAppIdentity> expected;
  };
  const Case cases[] = {
      {CodingApp::Claude, R"(C:\Users\someone\AppData\Local\AnthropicClaude\app-1.0\claude.exe)",
       CodingAppIdentity{R"(c:\users\someone\appdata\local\anthropicclaude\)", "claude.exe"}},
      {CodingApp::Claude, R"(C:\Program Files\WindowsApps\Claude_1.2.3.0_x64__abc\app\Claude.exe)",
       CodingAppIdentity{R"(c:\program files\windowsapps\claude_1.2.3.0_x64__abc\)", "claude.exe"}},
      {CodingApp::Claude, R"(C:\Users\someone\AppData\Local\AnthropicClaude\Claude Setup.exe)", std::nullopt},
      {CodingApp::Claude, R"(C:\Tools\claude.exe)", std::nullopt},
      {CodingApp::OpenCode, R"(  "C:/Apps/OpenCode/OpenCode.exe" )",
       CodingAppIdentity{R"(c:\apps\opencode\)", "opencode.exe"}},
      {CodingApp::Codex, "/opt/Codex/codex", CodingAppIdentity{R"(\opt\codex\)", "codex"}},
      {CodingApp::Codex, "codex", std::nullopt},
      {CodingApp::Codex, "/opt/codex/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(h::app_exe_matches(c.app, c.path), c.expected) << c.path;

  const CodingAppIdentity claude{R"(c:\users\someone\appdata\local\anthropicclaude\)", "claude.exe"};
  EXPECT_TRUE(h::image_matches(claude, R"(C:\Users\Someone\AppData\Local\AnthropicClaude\app-1.0\Claude.exe)"));
  EXPECT_FALSE(h::image_matches(claude, R"(C:\Tools\claude.exe)"));
  EXPECT_FALSE(h::image_matches(claude, R"(C:\Users\someone\AppData\Local\AnthropicClaude\app-1.0\helper.exe)"));
  EXPECT_TRUE(h::image_matches({R"(\opt\codex\)", "codex"}, "/opt/Codex/codex"));
}

TEST(CodingAppIdentity, ExtensionsAndHandlerCommands) {
  EXPECT_EQ(h::lower_extension("/a/Report.TXT"), ".txt");
  EXPECT_EQ(h::lower_extension("/a/name."), ".");
  EXPECT_EQ(h::lower_extension("/a/.profile"), std::nullopt);
  EXPECT_EQ(h::lower_extension("/a/Makefile"), std::nullopt);
  EXPECT_EQ(h::lower_extension("/a/x.tar.GZ"), ".gz");
  EXPECT_EQ(h::command_program("notepad.exe %1"), "notepad.exe");
  EXPECT_EQ(h::command_program(R"(  "C:\Program Files\App\app.exe" "%1")"), R"(C:\Program Files\App\app.exe)");
  EXPECT_EQ(h::command_program(R"("C:\unterminated)"), R"(C:\unterminated)");
  EXPECT_EQ(h::command_program("single"), "single");
}

// An in-memory desktop: the registered apps, the window in front and the program's windows.
class SimulatedDesktop final : public h::CodingAppDesktop {
 public:
  std::map<std::string, std::string> executables;
  std::map<std::string, std::string> commands;
  std::optional<h::ForegroundWindow> front;
  std::optional<std::string> own_label;
  std::map<std::string, h::WindowHandle> own_windows;
  std::vector<h::WindowHandle> restored;
  std::vector<std::string> links;

  std::optional<std::string> association(std::string_view name, h::AssocKind kind) override {
    auto& table = kind == h::AssocKind::Executable ? executables : commands;
    auto it = table.find(std::string(name));
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  std::optional<h::ForegroundWindow> foreground_window() override { return front; }
  std::uint32_t idle_ms() override { return 4321; }
  std::optional<std::string> focused_own_window_label() override { return own_label; }
  std::optional<h::WindowHandle> own_window(std::string_view label) override {
    auto it = own_windows.find(std::string(label));
    if (it == own_windows.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> open_link(const std::string& link) override {
    links.push_back(link);
    return {};
  }
  bool wait_for_app_in_front(const CodingAppIdentity&) override { return front && front->pid == 20; }
  std::expected<void, std::string> restore_previous_foreground(h::WindowHandle w) override {
    restored.push_back(w);
    return {};
  }
  std::expected<std::vector<h::WindowHandle>, std::string> top_level_windows() override {
    return std::vector<h::WindowHandle>{1, 2, 3};
  }
};

class FixedProcesses final : public h::ProcessTable {
 public:
  std::vector<Process> processes;
  std::map<std::uint32_t, std::string> images;
  std::vector<Process> list() override { return processes; }
  std::optional<std::string> image_path(std::uint32_t pid) override {
    auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
};

TEST(DesktopCodingAppPlatform, AnswersFromTheProcessTableAndTheDesktop) {
  auto desktop = std::make_shared<SimulatedDesktop>();
  auto processes = std::make_shared<FixedProcesses>();
  desktop->executables["codex"] = "/opt/Codex/codex";
  processes->processes = {{10, "codex"}, {20, "codex"}, {30, "bash"}};
  processes->images = {{10, "/home/u/bin/codex"}, {30, "/bin/bash"}};
  h::DesktopCodingAppPlatform platform(desktop, processes, 99);

  EXPECT_FALSE(platform.is_running(CodingApp::Codex));  // 10 is another codex; 20 is gone
  processes->images[20] = "/opt/Codex/codex";
  EXPECT_TRUE(platform.is_running(CodingApp::Codex));
  EXPECT_FALSE(platform.is_running(CodingApp::OpenCode));  // no registered app

  using K = h::ForegroundSnapshot::Kind;
  EXPECT_EQ(platform.foreground_snapshot(CodingApp::Codex).kind, K::Unknown);
  EXPECT_FALSE(platform.is_frontmost(CodingApp::Codex));
  desktop->front = h::ForegroundWindow{5, 20, false};
  EXPECT_TRUE(platform.is_frontmost(CodingApp::Codex));
  EXPECT_EQ(platform.foreground_snapshot(CodingApp::Codex).kind, K::Target);
  EXPECT_EQ(platform.foreground_snapshot(CodingApp::OpenCode), (h::ForegroundSnapshot{K::App, std::nullopt, 5}));
  EXPECT_TRUE(platform.wait_until_frontmost(CodingApp::Codex));
  EXPECT_FALSE(platform.wait_until_frontmost(CodingApp::OpenCode));
  desktop->front = h::ForegroundWindow{6, 30, true};
  EXPECT_EQ(platform.foreground_snapshot(CodingApp::Codex).kind, K::Shell);
  desktop->front = h::ForegroundWindow{7, 99, false};
  desktop->own_label = "main";
  auto own = platform.foreground_snapshot(CodingApp::Codex);
  EXPECT_EQ(h::to_text(own), R"(Korvel(Some("main")))");
  EXPECT_EQ(platform.idle_ms(), 4321u);

  auto gone = platform.restore_foreground(own);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Korvel window main is gone");
  desktop->own_windows["main"] = 42;
  EXPECT_TRUE(platform.restore_foreground(own));
  EXPECT_TRUE(platform.restore_foreground({K::App, std::nullopt, 5}));
  EXPECT_TRUE(platform.restore_foreground({K::Target, std::nullopt, 0}));
  EXPECT_EQ(desktop->restored, (std::vector<h::WindowHandle>{42, 5}));

  desktop->commands[".txt"] = R"("/usr/bin/my editor" %f)";
  EXPECT_EQ(h::default_handler_exe(*desktop, ".txt"), "/usr/bin/my editor");
  EXPECT_EQ(h::default_handler_exe(*desktop, ".md"), std::nullopt);
  auto odd = h::list_top_level_windows(*desktop, [](h::WindowHandle w) { return w % 2 == 1; });
  EXPECT_EQ(*odd, (std::vector<h::WindowHandle>{1, 3}));
}

TEST(HostProcessTable, ReadsNamesAndImagesFromTheProcessTable) {
  peers::TempDir proc;
  std::filesystem::create_directories(proc / "12");
  std::filesystem::create_symlink("/opt/OpenCode/OpenCode (deleted)", proc / "12" / "exe");
  std::filesystem::create_directories(proc / "7");
  std::ofstream(proc / "7" / "cmdline", std::ios::binary) << std::string_view("/usr/lib/Ünï/Codex\0--flag\0", sizeof("/usr/lib/Ünï/Codex\0--flag\0") - 1);
  std::filesystem::create_directories(proc / "self");
  auto table = h::host_process_table(proc.path());
  auto list = table->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, 7u);
  EXPECT_EQ(list[0].exe_name, "codex");
  EXPECT_EQ(list[1].exe_name, "opencode");
  EXPECT_EQ(table->image_path(12), "/opt/OpenCode/OpenCode");

  // The real table lists this test program.
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto real = app_lib::claude_app_process::list_processes();
  EXPECT_TRUE(std::any_of(real.begin(), real.end(), [&](auto& p) { return p.pid == self; }));
  EXPECT_TRUE(app_lib::claude_app_process::process_image_path(self).has_value());
}

}  // namespace

// The hand-off's desktop over the program's desktop interface, on the simulated desktop.
#include "platform/desktop/simulated.hpp"

namespace {

TEST(HandoffInterfaceDesktop, ForegroundIdlenessWindowsAndTheAppInFront) {
  auto sim = std::make_shared<platform::desktop::Simulated>();
  platform::desktop::WindowFacts editor;
  editor.pid = 41;
  editor.visible = true;
  editor.title = "notes";
  const auto other = sim->add_window(editor);
  platform::desktop::WindowFacts app = editor;
  app.pid = 42;
  app.title = "Codex";
  const auto codex = sim->add_window(app);
  sim->set_process(41, {std::string("/usr/bin/mousepad"), std::nullopt});
  sim->set_process(42, {std::string("/opt/Codex/codex.exe"), std::nullopt});
  auto desktop = h::desktop_handoff_desktop(sim);

  EXPECT_EQ(desktop->foreground_window(), std::nullopt);
  sim->set_foreground(other);
  auto front = desktop->foreground_window();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->window, other);
  EXPECT_EQ(front->pid, 41u);
  EXPECT_FALSE(front->is_shell);

  EXPECT_EQ(desktop->idle_ms(), 0u);  // unknown: the user counts as busy
  sim->set_input_activity({std::chrono::milliseconds(2500), std::chrono::milliseconds(2500)});
  EXPECT_EQ(desktop->idle_ms(), 2500u);

  auto windows = desktop->top_level_windows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->size(), 2u);

  const auto identity = h::app_exe_matches(h::CodingApp::Codex, "/opt/Codex/codex.exe");
  ASSERT_TRUE(identity);
  EXPECT_FALSE(desktop->wait_for_app_in_front(*identity));  // the editor stays in front
  sim->set_foreground(codex);
  EXPECT_TRUE(desktop->wait_for_app_in_front(*identity));
  EXPECT_TRUE(desktop->restore_previous_foreground(other));
  sim->refuse_foreground(codex);
  EXPECT_EQ(desktop->restore_previous_foreground(codex).error(), "the previous window did not come back to the front");
}

}  // namespace
