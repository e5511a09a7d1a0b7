// Restarting the application: the mark, the exit code and the undelivered request.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "shell/app.hpp"

namespace {

using shell::App;

shell::Context restart_context() {
  shell::Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.identifier = "example.test.desktop";
  return ctx;
}

TEST(Restart, MarksAndExitsWithTheRestartCodeThatCannotBeRefused) {
  App app(restart_context());
  int hook_runs = 0;
  app.set_restart_hook([&] { ++hook_runs; });
  EXPECT_FALSE(app.restart_requested());
  std::vector<std::optional<int>> requested;
  app.set_setup([](App& a) -> std::expected<void, std::string> {
    a.restart();
    return {};
  });
  auto code = app.run([&](App& a, shell::RunEvent& e) {
    if (e.kind != shell::RunEvent::Kind::ExitRequested) return;
    requested.push_back(e.code);
    EXPECT_TRUE(a.restart_requested());
    e.prevent_exit();  // an exit with a code is not refused
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2147483647);
  EXPECT_EQ(requested, (std::vector<std::optional<int>>{App::kRestartExitCode}));
  EXPECT_TRUE(app.restart_requested());
  EXPECT_EQ(hook_runs, 0);  // the program starts again after the loop, not from the shell
}

TEST(Restart, AfterTheLoopEndedRestartsAtOnce) {
  App app(restart_context());
  app.request_exit(0);
  ASSERT_EQ(app.run().value(), 0);
  EXPECT_FALSE(app.restart_requested());

  int hook_runs = 0;
  app.set_restart_hook([&] { ++hook_runs; });
  app.restart();
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(app.restart_requested());
}

TEST(Restart, WithoutHookAnUndeliveredRequestOnlyMarks) {
  App app(restart_context());
  app.request_exit(4);
  ASSERT_EQ(app.run().value(), 4);
  app.restart();
  EXPECT_TRUE(app.restart_requested());
}

}  // namespace
