#include "app_lib/desktop_paths/require_approval.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/text/uuid.hpp"

namespace {

namespace paths = app_lib::desktop_paths;
using namespace std::chrono_literals;

class PathApproval : public ::testing::Test {
 public:
  // The request's outcome; on approval_required, the token it announced.
  std::expected<void, std::string> request(const std::filesystem::path& path = "/home/u/a.txt",
                                           std::optional<std::string> reason = "outside the project",
                                           std::optional<paths::PathDetails> details = paths::PathDetails{{1, 2, 3}, {}},
                                           std::string_view key = "open_path") {
    return paths::require_approval(pending_, slot_, key, path, details, reason);
  }
  static std::string token_of(const std::expected<void, std::string>& outcome) {
    EXPECT_FALSE(outcome.has_value());
    constexpr std::string_view prefix = "approval_required: ";
    EXPECT_TRUE(outcome.error().starts_with(prefix)) << outcome.error();
    return nlohmann::json::parse(outcome.error().substr(prefix.size()))["approval_token"];
  }

  base::async::ManualClock clock_;
  paths::PendingPathApprovals pending_{clock_};
  std::optional<paths::PendingPathApproval> slot_;
};

TEST_F(PathApproval, NoReasonGoesAheadUntouched) {
  slot_ = paths::PendingPathApproval{"t", "k", "/x", "r", {}, {}};
  EXPECT_TRUE(request("/x", std::nullopt).has_value());
  EXPECT_TRUE(slot_.has_value());
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(PathApproval, ApprovalRequiredTextAndFreshTokens) {
  const auto first = request();
  ASSERT_FALSE(first.has_value());
  const std::string token = token_of(first);
  EXPECT_EQ(first.error(), R"(approval_required: {"approval_token":")" + token + R"(","reason":"outside the project"})");
  auto parsed = base::text::parse_uuid(token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->canonical(), token);
  EXPECT_EQ(token[14], '4');

  const std::string second = token_of(request());
  EXPECT_NE(token, second);
  EXPECT_EQ(pending_.size(), 2u);
}

TEST_F(PathApproval, MatchingApprovalIsUsedUp) {
  const std::string token = token_of(request());
  slot_ = pending_.take(token);
  ASSERT_TRUE(slot_);
  EXPECT_TRUE(request().has_value());
  EXPECT_FALSE(slot_.has_value());
  EXPECT_EQ(pending_.size(), 0u);
  // Presented again (nothing in the slot now), it needs a new approval.
  EXPECT_FALSE(request().has_value());
}

TEST_F(PathApproval, ApprovalForAnotherRequestIsDropped) {
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(PathApproval&)> ask;
  };
  const Case cases[] = {
      {"other path", [](PathApproval& t) { return t.request("/home/u/b.txt"); }},
      {"other reason", [](PathApproval& t) { return t.request("/home/u/a.txt", "another"); }},
      {"other details", [](PathApproval& t) { return t.request("/home/u/a.txt", "outside the project", paths::PathDetails{{1, 2, 3}, 4}); }},
      {"absent details", [](PathApproval& t) { return t.request("/home/u/a.txt", "outside the project", std::nullopt); }},
      {"other request key",
       [](PathApproval& t) { return t.request("/home/u/a.txt", "outside the project", paths::PathDetails{{1, 2, 3}, {}}, "other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = token_of(request());
    slot_ = pending_.take(token);
    ASSERT_TRUE(slot_);
    const std::string fresh = token_of(c.ask(*this));
    EXPECT_NE(fresh, token);
    EXPECT_FALSE(slot_.has_value());
    EXPECT_FALSE(pending_.contains(token));
    EXPECT_TRUE(pending_.contains(fresh));
  }
  // Paths are compared component by component.
  const std::string token = token_of(request("/home/u/a.txt"));
  slot_ = pending_.take(token);
  EXPECT_TRUE(request("/home//u/a.txt").has_value());
}

TEST_F(PathApproval, ListKeeps32AndDropsOldEntries) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 33; ++i) tokens.push_back(token_of(request()));
  EXPECT_EQ(pending_.size(), 32u);
  EXPECT_FALSE(pending_.contains(tokens.front()));
  EXPECT_TRUE(pending_.contains(tokens[1]));

  clock_.advance(1199s);
  const std::string young = token_of(request());
  clock_.advance(1s);  // the first 32 are now exactly 1200 s old
  EXPECT_FALSE(pending_.take(tokens[2]).has_value());  // too old to honour
  token_of(request());
  EXPECT_EQ(pending_.size(), 2u);
  EXPECT_TRUE(pending_.contains(young));
}

}  // namespace
