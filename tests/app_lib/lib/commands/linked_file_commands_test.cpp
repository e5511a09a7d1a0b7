// Opening and showing a linked file through its link: what the page gets before anything opens.
#include <gtest/gtest.h>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/linked_files/linked_files.hpp"
#include "peers/temp_dir.hpp"

namespace linked_file_commands_test {
namespace {

using namespace command_test;
using nlohmann::json;

constexpr const char* kOpenAccount = "acct-1";
constexpr const char* kOpenFrame = "0b5a4a8e-3c1f-4d2e-9f00-1a2b3c4d5e6f";
constexpr const char* kOpenLink = "2c5a4a8e-3c1f-4d2e-9f00-1a2b3c4d5e6f";

std::string answered(shell::App& app, const char* command, json args) {
  auto answer = app.invoke("main", command, std::move(args));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return text(answer.get());
}

TEST(LinkedFileCommands, OpenAndRevealRefuseUnknownLinksAndFilesThatAreGone) {
  peers::TempDir dir("korvel-open-linked");
  auto app = make_app();
  app_lib::linked_files::LinkedFiles::Options options;
  options.folder = [&]() -> std::optional<std::filesystem::path> { return dir.path(); };
  auto links = std::make_shared<app_lib::linked_files::LinkedFiles>(options);
  app.manage(links);
  const json ids = {{"accountId", kOpenAccount}, {"linkId", kOpenLink}, {"frameId", kOpenFrame}};
  for (const char* command : {"open_local_file", "reveal_local_file"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(answered(app, command, ids), "error: unknown-link");
    EXPECT_TRUE(answered(app, command, json{{"accountId", kOpenAccount}}).starts_with("error: invalid args"));
  }
  // Linked, then deleted: refused as missing before any program is started.
  ASSERT_TRUE(links->upsert_link(kOpenAccount, kOpenLink, kOpenFrame, (dir.path() / "gone.txt").string(), std::nullopt));
  EXPECT_EQ(answered(app, "open_local_file", ids), "error: missing");
  EXPECT_EQ(answered(app, "reveal_local_file", ids), "error: missing");
}

}  // namespace
}  // namespace linked_file_commands_test
