#include "app_lib/companion_core/terminal_pty/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"
#include "app_lib/companion_core/terminal_pty/terminal_fixture.hpp"
#include "peers/temp_dir.hpp"
#include "platform/pty.hpp"

namespace {

namespace tp = app_lib::companion_core::terminal_pty;
using nlohmann::json;
using nlohmann::ordered_json;
using terminal_test::EventLog;
using terminal_test::TerminalTest;

TEST_F(TerminalTest, CommandsAnswerRecordsNullOrTheOperationsText) {
  auto created = tp::terminal_create_command(app, json{{"req", {"c1", nullptr, nullptr, 30, 100}}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->dump(), ordered_json({{"session_id", "c1"},
                                           {"status", "running"},
                                           {"cwd", std::filesystem::current_path().string()},
                                           {"command", "/bin/sh"}})
                                 .dump());
  EXPECT_EQ(*tp::terminal_write_command(app, json{{"sessionId", "c1"}, {"data", "stty size\n"}}), nullptr);
  ASSERT_TRUE(log->wait_for_output("c1", "30 100\r\n"));
  EXPECT_EQ(*tp::terminal_resize_command(app, json{{"sessionId", "c1"}, {"rows", 0}, {"cols", 7}}), nullptr);
  EXPECT_EQ(*tp::terminal_write_command(app, json{{"sessionId", "c1"}, {"data", "stty size\n"}}), nullptr);
  ASSERT_TRUE(log->wait_for_output("c1", "1 7\r\n"));
  EXPECT_EQ((*tp::terminal_status_command(app, json{{"sessionId", "c1"}}))["status"], "running");
  EXPECT_EQ(*tp::terminal_stop_command(app, json{{"sessionId", "c1"}}), nullptr);
  EXPECT_EQ(tp::terminal_status_command(app, json{{"sessionId", "c1"}})->dump(),
            R"({"session_id":"c1","status":"stopped","cwd":"","command":""})");

  EXPECT_EQ(*tp::terminal_interrupt_command(app, json{{"sessionId", "nope"}}), nullptr);
  EXPECT_EQ(tp::terminal_write_command(app, json{{"sessionId", "nope"}, {"data", "x"}}).error(),
            "Terminal session is not running");
  EXPECT_EQ((*tp::terminal_restart_command(app, json{{"req", {{"session_id", "new"}}}}))["status"], "running");
}

TEST_F(TerminalTest, ArgumentErrorsNameTheArgumentAndRunNothing) {
  struct Case {
    json rows;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{{-1, "invalid value: integer `-1`, expected u16"},
                                         {70000, "invalid value: integer `70000`, expected u16"},
                                         {12.5, "invalid type: floating point `12.5`, expected u16"}}) {
    auto answer = tp::terminal_resize_command(app, json{{"sessionId", "x"}, {"rows", c.rows}, {"cols", 1}});
    EXPECT_EQ(answer.error(), "invalid args `rows` for command `terminal_resize`: " + c.detail);
  }
  auto missing = tp::terminal_create_command(app, json{{"req", {{"command", "/bin/sh"}}}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `session_id`"), std::string::npos) << missing.error();
  EXPECT_NE(tp::terminal_create_command(app, json{{"req", "c"}}).error().find("invalid args `req`"), std::string::npos);
  EXPECT_EQ(tp::terminal_write_command(app, json{{"sessionId", "x"}}).error(),
            "invalid args `data` for command `terminal_write`: command terminal_write missing required key data");
  EXPECT_TRUE(log->snapshot().empty());
}

TEST(TerminalCommands, UnmanagedStateIsTheFirstError) {
  shell::App bare{shell::Context{}};
  EXPECT_EQ(tp::terminal_status_command(bare, json{{"sessionId", "x"}}).error(),
            shell::state_not_managed_text("state", "terminal_status"));
}

TEST(TerminalCommands, ReleaseActiveClosesThePtyBackedSetupTerminal) {
  namespace st = tp::setup_terminal;
  st::release_active_terminals();
  base::async::Runtime runtime({1, 1});
  EXPECT_EQ(runtime.block_on(tp::onboarding_terminal_release_active(runtime)).value(), nullptr);

  peers::TempDir dir;
  const auto folder = dir.path() / "session";
  std::filesystem::create_directories(folder / "inner");
  ASSERT_TRUE(st::reserve_new_terminal("setup-1"));
  auto console = st::start_setup_console({"/bin/sh", "-c", "sleep 1000 & wait"}, "/usr/bin:/bin");
  ASSERT_TRUE(console) << console.error();
  auto process = console->process;
  st::SetupTerminalSession session;
  session.session_id = "setup-1";
  session.folder = folder;
  session.console = std::move(*console);
  ASSERT_TRUE(st::activate_terminal(std::move(session)));
  EXPECT_EQ(st::active_terminal()->first, "setup-1");

  EXPECT_EQ(runtime.block_on(tp::onboarding_terminal_release_active(runtime)).value(), nullptr);
  EXPECT_FALSE(st::active_terminal());
  EXPECT_TRUE(process->try_wait().value().has_value());
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_TRUE(st::reserve_new_terminal("setup-2"));  // the registry is free again
  st::release_active_terminals();
}

}  // namespace
