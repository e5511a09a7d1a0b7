// "relaunch_app" asks the shell to restart: the loop ends with the restart code.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"

namespace {

TEST(RelaunchApp, AnswersNullAndEndsTheLoopWithTheRestartCode) {
  shell::App app = command_test::make_app();
  shell::InvokeResult answer;
  app.set_setup([&](shell::App& a) -> std::expected<void, std::string> {
    answer = command_test::call(a, "relaunch_app");
    return {};
  });
  auto code = app.run();
  EXPECT_EQ(command_test::text(answer), "null");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, shell::App::kRestartExitCode);
  EXPECT_TRUE(app.restart_requested());
}

}  // namespace
