// The sign-in state of a saved extra Claude login: the window check, the failures before any
// program runs, and Claude Code's status command run with the login's folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app_lib/cli_logins/login_status.hpp"
#include "base/async/test_loop.hpp"
#include "peers/agent_script.hpp"
#include "peers/temp_dir.hpp"

namespace login_status_test {

using nlohmann::json;
namespace fs = std::filesystem;
namespace cl = app_lib::cli_logins;
using app_lib::lib::CliLoginStatus;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(CliLoginStatus, ChecksTheLoginWithItsFolder) {
  peers::TempDir data, bin;
  std::ofstream(data / "cli-logins.json")
      << json::array({{{"id", kId}, {"cli", "claude_cli"}, {"name", "Work"}, {"created_at", "2026-01-02T03:04:05Z"}}}).dump();
  fs::create_directories(data / "cli-logins" / kId);
  const app_lib::companion_core::runtime_refresh::RuntimePaths paths{bin.path().string() + ":/usr/bin:/bin", ""};
  base::async::TestLoop loop;
  auto call = [&](std::string label, std::optional<std::string> id) {
    return loop.run(cl::cli_login_status(std::move(label), data.path(), std::move(id), paths, {&loop.clock()}));
  };
  EXPECT_EQ(call("setup", kId), std::unexpected(std::string(cl::kSettingsOnly)));
  EXPECT_EQ(call("display-2x", "other"),
            std::unexpected(std::string("This project uses a Claude login that isn't set up on this computer.")));
  EXPECT_EQ(loop.run(cl::cli_login_status("main", std::unexpected(std::string("no data folder")), kId, paths, {})),
            std::unexpected(std::string("no data folder")));
  EXPECT_EQ(loop.run(cl::cli_login_status("main", data.path(), kId,
                                          std::unexpected(std::string("resource directory unavailable: gone")), {})),
            std::unexpected(std::string("resource directory unavailable: gone")));
  // No Claude Code: signed out, nothing run.
  EXPECT_EQ(call("main", kId), CliLoginStatus{});
  EXPECT_EQ(app_lib::lib::serialize_cli_login_status(*call("main", kId)),
            R"({"logged_in":false,"auth_verified":null,"email":null,"org_name":null,"subscription_type":null})");
  // Claude Code reports the login of the folder it was given.
  peers::write_agent_script(bin.path(), "claude", R"([ "$1 $2" = "auth status" ] || exit 2
[ "$CLAUDE_CONFIG_DIR" = ")" + (data / "cli-logins" / kId).string() + R"(" ] || { echo '{"loggedIn":false}'; exit 0; }
echo '{"loggedIn":true,"authMethod":"console","email":"w@example.com","orgName":"Acme"}')");
  const CliLoginStatus signed_in{true, std::nullopt, "w@example.com", "Acme", std::nullopt};
  EXPECT_EQ(call("main", kId), signed_in);
  // Without an id the default account is asked, with no folder of its own.
  EXPECT_EQ(call("main", std::nullopt), (CliLoginStatus{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // An answer that cannot be read is unknown, which the answer shows as signed out.
  peers::write_agent_script(bin.path(), "claude", R"(echo '{"loggedIn":true}{"loggedIn":true}')");
  EXPECT_EQ(call("main", kId), CliLoginStatus{});
}

}  // namespace login_status_test
