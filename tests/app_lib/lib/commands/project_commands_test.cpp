// Creating and archiving projects from the pages: nothing is sent without a stored token.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/projects_cache/projects_cache.hpp"

namespace project_commands_test {
namespace {

using namespace command_test;
using nlohmann::json;

TEST(ProjectCommands, WithoutAStoredTokenNothingIsSentAndNoEventGoes) {
  auto app = make_app();
  app.manage(std::make_shared<app_lib::projects_cache::ProjectsCache>(app_lib::projects_cache::ProjectsCache::Options{}));
  int changed = 0;
  app.listen("korvel://projects-changed", [&](const shell::Event&) { ++changed; });
  for (auto [command, args] : std::vector<std::pair<const char*, json>>{
           {"create_project", {{"apiUrl", "https://app.korvel.ai"}, {"name", "New"}}},
           {"delete_project", {{"apiUrl", "https://app.korvel.ai"}, {"projectId", "p1"}}}}) {
    auto answer = app.invoke("main", command, args);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(text(answer.get()), "error: no auth token") << command;
  }
  EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace project_commands_test
