// The agent runtime detection commands through the program's dispatcher.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"

namespace runtime_commands_test {

using command_test::text;
using nlohmann::json;

std::string invoke_command(shell::App& app, const std::string& window, const std::string& command, json args) {
  auto f = app.invoke(window, command, std::move(args));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return text(f.get());
}

TEST(RuntimeCommands, RefuseBadCallers) {
  shell::App app = command_test::make_app();
  EXPECT_EQ(invoke_command(app, "main", "onboarding_detect_local_runtimes", json{{"targetType", "opencode"}}),
            "error: Unknown runtime type");
  EXPECT_EQ(invoke_command(app, "main", "onboarding_detect_local_runtimes", json{{"includeUserRuntimes", "yes"}}),
            "error: invalid args `includeUserRuntimes` for command `onboarding_detect_local_runtimes`: invalid type: "
            "string \"yes\", expected a boolean");
  EXPECT_EQ(invoke_command(app, "setup", "cli_login_status", json{{"id", "x"}}),
            "error: This can only be changed in Korvel Settings.");
}

}  // namespace runtime_commands_test
