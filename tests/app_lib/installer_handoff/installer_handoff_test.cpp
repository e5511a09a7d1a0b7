// The installer hand-off argument, the pending hand-off and its announcement.
#include "app_lib/installer_handoff/installer_handoff.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "shell/app.hpp"

namespace {

using namespace app_lib::installer_handoff;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

const std::string kNonce(64, 'a');
const std::string kNonce2 = std::string(63, 'b') + "0";

std::string arg(std::string_view value) { return std::string(kHandoffArgPrefix) + std::string(value); }
std::string valid(std::string_view channel = "prod", std::string_view version = "0.7.24", std::string_view nonce = kNonce) {
  return arg(fmt::format("1,4567,{},{},{}", nonce, channel, version));
}

auto parse(const std::vector<std::string>& args, ReleaseChannel channel = ReleaseChannel::Production) {
  return parse_handoff_arg(args, channel, "0.7.24");
}

std::string error_of(const std::vector<std::string>& args, ReleaseChannel channel = ReleaseChannel::Production) {
  auto r = parse(args, channel);
  return r ? "<accepted>" : r.error();
}

TEST(HandoffArgument, ReadsTheOneArgumentMeantForThisBuild) {
  auto none = parse({"korvel-desktop"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto ok = parse({"korvel-desktop", "--x", valid()});
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, (InstallerHandoffContext{kNonce, "prod", "0.7.24", 4567}));
  // The program path is looked at too; a "+" before the port is allowed.
  auto plus = parse({arg("1,+80," + kNonce + ",preview,0.7.24")}, ReleaseChannel::Preview);
  ASSERT_TRUE(plus && *plus);
  EXPECT_EQ((*plus)->port, 80);
}

TEST(HandoffArgument, ErrorTexts) {
  const std::string unsupported = "Unsupported installer handoff context";
  const std::string port = "Invalid installer handoff port";
  const std::string context = "Invalid installer handoff context";
  const std::string mismatch = "Installer handoff does not match this application build";
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {arg(""), unsupported},
      {arg("1,4567," + kNonce + ",prod"), unsupported},
      {arg("1,4567," + kNonce + ",prod,0.7.24,"), unsupported},
      {arg("2,4567," + kNonce + ",prod,0.7.24"), unsupported},
      {arg("1,65536," + kNonce + ",prod,0.7.24"), port},
      {arg("1,-5," + kNonce + ",prod,0.7.24"), port},
      {arg("1,," + kNonce + ",prod,0.7.24"), port},
      {arg("1,+," + kNonce + ",prod,0.7.24"), port},
      {arg("1, 80," + kNonce + ",prod,0.7.24"), port},
      {arg("1,0," + kNonce + ",prod,0.7.24"), context},
      {valid("prod", "0.7.24", std::string(64, 'A')), context},
      {valid("prod", "0.7.24", std::string(63, 'a')), context},
      {valid("production"), context},
      {valid("prod", ""), context},
      {valid("prod", std::string(65, '1')), context},
      {valid("prod", "0.7.24_1"), context},
      {valid("preview"), mismatch},
      {valid("prod", "0.7.25"), mismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of({"korvel-desktop", c.value}), c.error) << c.value;
  EXPECT_EQ(error_of({"korvel-desktop", valid()}, ReleaseChannel::LocalDev), mismatch);
  EXPECT_EQ(error_of({"korvel-desktop", valid(), valid()}), "Multiple installer handoff arguments");
  EXPECT_EQ(error_of({"korvel-desktop", valid(), arg("junk")}), "Multiple installer handoff arguments");
}

TEST(HandoffState, OfferClaimAndFinish) {
  InstallerHandoff state;
  const InstallerHandoffContext a{kNonce, "prod", "0.7.24", 4567};
  const InstallerHandoffContext b{kNonce2, "prod", "0.7.24", 4567};
  const Time t0{};

  EXPECT_EQ(claim(state, t0), std::nullopt);
  EXPECT_TRUE(offer(state, a, t0));
  EXPECT_FALSE(offer(state, a, t0 + 1s));         // still pending, even when equal
  EXPECT_FALSE(offer(state, b, t0 + 119s));
  EXPECT_EQ(claim(state, t0 + 10s), a);
  EXPECT_EQ(claim(state, t0 + 11s), std::nullopt);  // held by an attempt
  finish(state, a, false);
  EXPECT_EQ(claim(state, t0 + 12s), a);              // free again
  finish(state, b, true);                            // not the pending one: nothing changes
  EXPECT_TRUE(state.pending);
  finish(state, a, true);
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.completed, a);
  EXPECT_FALSE(offer(state, a, t0 + 20s));  // answered before
  EXPECT_TRUE(offer(state, b, t0 + 20s));

  // Expiry: exactly 120 s after the offer the hand-off is gone, and may be offered again.
  EXPECT_EQ(claim(state, t0 + 140s), std::nullopt);
  EXPECT_FALSE(state.pending);
  InstallerHandoff other;
  EXPECT_TRUE(offer(other, a, t0));
  EXPECT_TRUE(offer(other, b, t0 + 120s));
  EXPECT_EQ(other.pending, b);
}

class Announce : public testing::Test {
 protected:
  Announce() : app_(*app_lib::lib::generated_context(shell::AssetTable{})) {
    shell::WindowOptions main;
    main.label = "main";
    EXPECT_TRUE(app_.create_window(main));
    base::log::set_sink([this](const base::log::Record& r) {
      logged_.push_back(fmt::format("{} {} {}", base::log::level_name(r.level), r.target, r.message));
    });
  }
  ~Announce() override { base::log::set_sink({}); }
  std::size_t announced() const {
    std::size_t n = 0;
    for (const auto& e : app_.page_events("main"))
      if (e.name == kPendingEvent) {
        EXPECT_EQ(e.payload, "null");
        ++n;
      }
    return n;
  }
  std::string version() const { return app_.package_info().version.to_string(); }

  shell::App app_;
  std::vector<std::string> logged_;
};

TEST_F(Announce, OnceWhilePending) {
  auto state = std::make_shared<InstallerHandoff>();
  ASSERT_TRUE(app_.manage(state));
  emit_handoff_pending(app_, {"korvel-desktop", valid("prod", version())});
  EXPECT_EQ(announced(), 1u);
  ASSERT_TRUE(state->pending);
  EXPECT_EQ(state->pending->port, 4567);
  emit_handoff_pending(app_, {"korvel-desktop", valid("prod", version())});
  emit_handoff_pending(app_, {"korvel-desktop"});
  EXPECT_EQ(announced(), 1u);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(Announce, AnUnreadableHandoffIsLoggedAndChangesNothing) {
  auto state = std::make_shared<InstallerHandoff>();
  ASSERT_TRUE(app_.manage(state));
  emit_handoff_pending(app_, {"korvel-desktop", valid("preview", version())});
  emit_handoff_pending(app_, {"korvel-desktop", arg("1,0,x,prod,1")});
  EXPECT_EQ(announced(), 0u);
  EXPECT_FALSE(state->pending);
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "WARN app_lib::installer_handoff installer handoff: Installer handoff does not match this application build",
                         "WARN app_lib::installer_handoff installer handoff: Invalid installer handoff context"}));
}

}  // namespace
