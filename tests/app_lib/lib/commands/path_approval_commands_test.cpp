// The user's allow and decline of path approvals from the main window, with the request event
// that the main window's page receives and the owner epoch the allow is bound to.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_lib/desktop_paths/approval_requests.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/owner/owner.hpp"

namespace {

namespace paths = app_lib::desktop_paths;
using command_test::call;
using command_test::text;

class PathApprovalCommands : public ::testing::Test {
 protected:
  PathApprovalCommands() {
    app_.manage(owner_);
    paths::attach_path_approvals(approvals(), app_);
  }
  ~PathApprovalCommands() override { approvals().set_hooks({}); }
  static paths::PendingPathApprovals& approvals() { return paths::pending_path_approvals(); }

  // Issues an approval the way a refused open does; its token.
  std::string issue(const std::string& path) {
    std::optional<paths::PendingPathApproval> slot;
    auto refused = paths::require_approval(approvals(), slot, "exec-7", path, std::nullopt, "run.sh is a script");
    EXPECT_FALSE(refused);
    return nlohmann::json::parse(refused.error().substr(19))["approval_token"];
  }
  shell::InvokeResult answer(std::string command, const std::string& token, std::string_view window = "main") {
    return call(app_, std::move(command), nlohmann::json{{"approvalToken", token}}, window);
  }

  shell::App app_ = command_test::make_app();
  std::shared_ptr<app_lib::owner::OwnerState> owner_ = std::make_shared<app_lib::owner::OwnerState>();
};

TEST_F(PathApprovalCommands, MainWindowHearsTheRequestAndAllowsItUnderTheCurrentOwner) {
  owner_->change("display-2");
  const std::string token = issue("/home/u/run.sh");
  std::vector<shell::PageEvent> requests;
  for (const auto& e : app_.page_events("main"))
    if (e.name == paths::kPathApprovalRequestedEvent) requests.push_back(e);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(requests[0].payload).dump(), R"({"approvalToken":")" + token +
                                            R"(","path":"/home/u/run.sh","reason":"run.sh is a script","executionId":"exec-7"})");
  for (const char* other : {"display-2", "pin-ab12", "setup"})
    if (auto e = app_.page_events(other); !e.empty()) EXPECT_NE(e.back().name, paths::kPathApprovalRequestedEvent);

  EXPECT_EQ(text(answer("allow_path_approval", token, "pin-ab12")), "error: " + std::string(paths::kNotApprovalWindow));
  EXPECT_TRUE(approvals().present(token).waiting);
  EXPECT_EQ(text(answer("allow_path_approval", token)), "null");
  EXPECT_TRUE(approvals().present(token).approval);
  EXPECT_EQ(text(answer("allow_path_approval", token)), "error: " + std::string(paths::kNoPendingApproval));

  // An allow given before the owner changed does not count afterwards.
  const std::string stale = issue("/home/u/run.sh");
  EXPECT_EQ(text(answer("allow_path_approval", stale)), "null");
  owner_->change("display-3");
  EXPECT_FALSE(approvals().present(stale).approval);
}

TEST_F(PathApprovalCommands, DeclineRemovesTheRequest) {
  const std::string token = issue("/home/u/run.sh");
  EXPECT_EQ(text(answer("decline_path_approval", token, "display-2")), "error: " + std::string(paths::kNotApprovalWindow));
  EXPECT_EQ(text(answer("decline_path_approval", token)), "null");
  EXPECT_FALSE(approvals().contains(token));
  EXPECT_EQ(text(answer("decline_path_approval", token)), "error: " + std::string(paths::kNoPendingApproval));
}

}  // namespace
