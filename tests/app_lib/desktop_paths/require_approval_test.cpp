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
  // The announced token, allowed by the user right away unless `user_allows` is false.
  std::string token_of(const std::expected<void, std::string>& outcome, bool user_allows = true) {
    EXPECT_FALSE(outcome.has_value());
    constexpr std::string_view prefix = "approval_required: ";
    EXPECT_TRUE(outcome.error().starts_with(prefix)) << outcome.error();
    const std::string token = nlohmann::json::parse(outcome.error().substr(prefix.size()))["approval_token"];
    if (user_allows) EXPECT_TRUE(pending_.allow(token));
    return token;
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

namespace {

// The user's answer decides what a presented token does: it waits until allowed, counts once
// when allowed under the current owner epoch, and never after a decline or a change of owner.
TEST_F(PathApproval, PresentedTokenFollowsTheUsersAnswer) {
  std::uint64_t epoch = 4;
  pending_.set_hooks({[&epoch] { return epoch; }, {}});
  struct Case {
    const char* name;
    std::function<void(paths::PendingPathApprovals&, const std::string&, std::uint64_t&)> answer;
    bool waiting;
    bool counts;
    bool kept;
  };
  const Case cases[] = {
      {"not answered", [](auto&, auto&, auto&) {}, true, false, true},
      {"allowed", [](auto& p, auto& t, auto&) { ASSERT_TRUE(p.allow(t)); }, false, true, false},
      {"allowed, then the owner changed",
       [](auto& p, auto& t, auto& e) {
         ASSERT_TRUE(p.allow(t));
         ++e;
       },
       false, false, false},
      {"declined", [](auto& p, auto& t, auto&) { ASSERT_TRUE(p.decline(t)); }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = token_of(request(), false);
    c.answer(pending_, token, epoch);
    const auto presented = pending_.present(token);
    EXPECT_EQ(presented.waiting.has_value(), c.waiting);
    if (presented.waiting) EXPECT_EQ(presented.waiting->reason, "outside the project");
    EXPECT_EQ(presented.approval.has_value(), c.counts);
    EXPECT_EQ(pending_.contains(token), c.kept);
    if (!c.kept) {
      EXPECT_EQ(pending_.allow(token).error(), paths::kNoPendingApproval);
      EXPECT_EQ(pending_.decline(token).error(), paths::kNoPendingApproval);
    }
  }
}

TEST_F(PathApproval, WaitingTokenIsRefusedInWordsAndAnswerableUntilItExpires) {
  const std::string token = token_of(request(), false);
  const auto presented = pending_.present(token);
  ASSERT_TRUE(presented.waiting);
  EXPECT_EQ(paths::approval_pending_text(*presented.waiting),
            R"(approval_pending: {"approval_token":")" + token +
                R"(","reason":"outside the project","message":"the user has not allowed this request yet; wait for the user, then send the same request again with the same approval_token"})");
  clock_.advance(1199s);
  EXPECT_TRUE(pending_.allow(token));
  const std::string late = token_of(request(), false);
  clock_.advance(1s);  // the first is now exactly 1200 s old
  EXPECT_EQ(pending_.present(token).approval, std::nullopt);
  clock_.advance(1199s);  // and the second
  EXPECT_EQ(pending_.allow(late).error(), paths::kNoPendingApproval);
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(PathApproval, IssuedHookHearsOfEveryNewApprovalNotAllowed) {
  std::vector<paths::PendingPathApproval> heard;
  pending_.set_hooks({{}, [&](const paths::PendingPathApproval& a) {
                        heard.push_back(a);
                        EXPECT_TRUE(pending_.contains(a.approval_token));  // called outside the lock
                      }});
  const std::string token = token_of(request("/home/u/a.txt", "outside the project", std::nullopt, "exec-9"), false);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].approval_token, token);
  EXPECT_EQ(heard[0].request_key, "exec-9");
  EXPECT_EQ(heard[0].path, "/home/u/a.txt");
  EXPECT_FALSE(heard[0].allowed_epoch);
}

}  // namespace
