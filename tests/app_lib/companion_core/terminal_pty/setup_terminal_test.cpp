#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"

#include <gtest/gtest.h>

#include "peers/temp_dir.hpp"
#include "platform/pty.hpp"

namespace {

namespace st = app_lib::companion_core::terminal_pty::setup_terminal;

struct SetupTerminal : ::testing::Test {
  SetupTerminal() { st::release_active_terminals(); }
  ~SetupTerminal() override { st::release_active_terminals(); }
};

TEST_F(SetupTerminal, SessionIdCheck) {
  EXPECT_TRUE(st::validate_session_id("abc-DEF_09"));
  EXPECT_TRUE(st::validate_session_id(std::string(128, 'a')));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b")})
    EXPECT_FALSE(st::validate_session_id(bad)) << bad;
  EXPECT_EQ(st::release_terminal_now("a b").error(), "invalid setup session id");
  EXPECT_EQ(st::was_submitted("").error(), "invalid setup session id");
}

TEST_F(SetupTerminal, StartRefusesNulBytes) {
  EXPECT_EQ(st::start_setup_console({"/bin/sh"}, std::string("/bin\0x", 6)).error(),
            "setup console PATH contains a null character");
  EXPECT_EQ(st::start_setup_console({std::string("/bin/s\0h", 8)}, "/bin").error(),
            "setup console argument contains a null character");
  EXPECT_EQ(st::start_setup_console({"/no/such/console"}, "/bin").error(),
            "could not create the setup console process");
}

TEST_F(SetupTerminal, OneTerminalAtATimeAndAReleaseCancelsALaunch) {
  peers::TempDir dir;
  ASSERT_TRUE(st::reserve_new_terminal("one"));
  EXPECT_EQ(st::reserve_new_terminal("two").error(), "a setup terminal is already active");

  auto console = st::start_setup_console({"/bin/sh", "-c", "sleep 1000"}, "/usr/bin:/bin");
  ASSERT_TRUE(console) << console.error();
  auto process = console->process;
  ASSERT_TRUE(st::release_terminal_now("one"));  // released while still launching
  st::SetupTerminalSession session;
  session.session_id = "one";
  session.folder = dir.path() / "one";
  std::filesystem::create_directories(session.folder);
  session.console = std::move(*console);
  EXPECT_EQ(st::activate_terminal(std::move(session)).error(), "setup terminal launch was cancelled");
  EXPECT_TRUE(process->try_wait().value().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "one"));
  EXPECT_FALSE(st::active_terminal());
  EXPECT_EQ(st::was_submitted("one").value(), false);
}

TEST_F(SetupTerminal, StopAndWaitOnAnEndedConsoleSucceed) {
  auto console = st::start_setup_console({"/bin/sh", "-c", "exit 0"}, "/usr/bin:/bin");
  ASSERT_TRUE(console);
  ASSERT_TRUE(console->process->wait());
  EXPECT_TRUE(st::stop_setup_console(*console->process));
  EXPECT_TRUE(st::wait_setup_console(*console->process));
  // Releasing with a folder that is already gone ends at once.
  st::release_setup_console(std::move(*console), "/no/such/setup/folder");
}

}  // namespace
