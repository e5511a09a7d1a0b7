// The readiness receipt to the installer through installer_handoff_ready, against a fake
// installer on loopback, with the hand-off's expiry and the pauses between attempts on a fake
// clock; and the overlay edge anchor.
#include "app_lib/installer_handoff/receipt.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/onboarding_tray_panel/show.hpp"
#include "base/async/clock.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace ih = app_lib::installer_handoff;
using nlohmann::json;
using namespace std::chrono_literals;

class Receipt : public testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    platform::set_data_protection(std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
    app_.set_displays({shell::Display{1, "one", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
    ASSERT_TRUE(app_.update_window("setup", [](shell::WindowRecord& w) {
      w.position = {100, 100};
      w.size = {800, 600};
      w.visible = true;
    }));
    app_.manage<ih::InstallerHandoff>(state_);
    settings_->clock = &clock_;
    app_.manage<ih::ReceiptSettings>(settings_);
    installer_.set_http_handler([this](const peers::HttpRequest& r) {
      std::unique_lock lock(mutex_);
      requests_.push_back(r);
      auto reply = replies_.empty() ? peers::HttpResponse::text("", 204) : replies_.front();
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      auto hold = hold_;
      lock.unlock();
      if (hold) hold->wait();
      return reply;
    });
    context_ = ih::InstallerHandoffContext{std::string(64, 'a'), "prod", "0.7.24-rc.1", port()};
    ASSERT_TRUE(ih::offer(*state_, context_, clock_.now()));
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    platform::set_data_protection(nullptr);
  }
  std::uint16_t port() {
    const std::string url = installer_.http_url("");
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  std::future<shell::InvokeResult> call(json args, std::string window = "setup") {
    return app_.invoke(window, "installer_handoff_ready", std::move(args));
  }
  // Answers the call, moving the fake clock past each pause the receipt waits for.
  std::string answer(std::future<shell::InvokeResult> f) {
    const auto deadline = std::chrono::steady_clock::now() + peers::kWaitTimeout;
    while (f.wait_for(2ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) throw peers::WaitTimeout("no answer");
      if (clock_.sleepers() > 0) clock_.advance(150ms);
    }
    return command_test::text(f.get());
  }
  std::string ready(json rect = json::array({10, 10, 100, 50}), std::string window = "setup") {
    return answer(call({{"surfaceRect", rect}, {"revealPanel", false}}, window));
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  peers::TempDir dir_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  peers::TestServer installer_;
  shell::App app_ = command_test::make_app();
  base::async::ManualClock clock_;
  std::shared_ptr<ih::InstallerHandoff> state_ = std::make_shared<ih::InstallerHandoff>();
  std::shared_ptr<ih::ReceiptSettings> settings_ = std::make_shared<ih::ReceiptSettings>();
  ih::InstallerHandoffContext context_;
  std::mutex mutex_;
  std::vector<peers::HttpResponse> replies_;
  std::vector<peers::HttpRequest> requests_;
  std::optional<std::shared_future<void>> hold_;
};

TEST_F(Receipt, AVisibleSurfaceDeliversTheReceiptOnce) {
  EXPECT_EQ(ready(json{{"x", 10}, {"y", 10}, {"width", 100}, {"height", 50}}), "true");
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(requests_[0].method, "POST");
  EXPECT_EQ(requests_[0].target, "/ready/" + std::string(64, 'a'));
  EXPECT_EQ(requests_[0].body, R"({"channel":"prod","schema":1,"version":"0.7.24-rc.1"})");
  EXPECT_EQ(ready(), "false");  // delivered: never sent again
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Receipt, WindowsAndSurfacesThatMayNotAnswerLeaveTheHandOffUnclaimed) {
  EXPECT_EQ(ready(json::array({-100, 10, 100, 50})), "false");  // x + width = 0: left of the client area
  EXPECT_EQ(ready(json::array({10, 600, 100, 50})), "false");   // below it
  EXPECT_EQ(ready(nullptr), "false");
  EXPECT_EQ(ready(json::array({10, 10, 0, 50})), "false");
  EXPECT_EQ(ready(json::array({10, 10, 100, 50}), "main"), "false");
  EXPECT_EQ(ready(json::array({10, 10, 100, 50}), "display-2"), "false");  // not a known display
  EXPECT_EQ(ready(json::array({1, 2, 3})).rfind("error: invalid args `surfaceRect`", 0), 0u);
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(ready(), "true");
}

TEST_F(Receipt, AFailingInstallerGetsThreeAttemptsAndTheHandOffStaysPending) {
  replies_ = {peers::HttpResponse::text("", 500)};
  EXPECT_EQ(ready(), "error: Installer readiness receipt could not be delivered");
  EXPECT_EQ(requests(), 3u);
  replies_ = {peers::HttpResponse::text("", 302), peers::HttpResponse::text("", 204)};
  EXPECT_EQ(ready(), "true");  // a redirect is a failed attempt; the next one delivers
  EXPECT_EQ(requests(), 5u);
}

TEST_F(Receipt, AHandOffExpiresAfterItsTime) {
  clock_.advance(ih::kPendingFor);
  EXPECT_EQ(ready(), "false");
  EXPECT_EQ(requests(), 0u);
}

// installer_handoff_pending asks without claiming: a host is told true until the expiry instant
// itself, any other window false; an empty state is false everywhere.
TEST_F(Receipt, PendingIsToldToHostsUntilTheExpiryInstant) {
  auto pending = [&](std::string window) {
    return command_test::text(command_test::call(app_, "installer_handoff_pending", json::object(), window));
  };
  EXPECT_EQ(pending("main"), "false");
  EXPECT_EQ(pending("display-2"), "false");
  EXPECT_EQ(pending("setup"), "true");
  EXPECT_EQ(pending("setup"), "true");
  clock_.advance(ih::kPendingFor - 1ns);
  EXPECT_EQ(pending("setup"), "true");
  clock_.advance(1ns);
  EXPECT_EQ(pending("setup"), "false");
  EXPECT_EQ(requests(), 0u);
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.reset();
    state_->expires_at = clock_.now() + 1h;
  }
  EXPECT_EQ(pending("setup"), "false");
}

TEST_F(Receipt, TwoCallsAtOnceSendOneReceipt) {
  std::promise<void> release;
  hold_ = release.get_future().share();
  auto first = call({{"surfaceRect", json::array({10, 10, 100, 50})}, {"revealPanel", false}});
  peers::wait_until([&] { return requests() == 1; }, "the first receipt");
  EXPECT_EQ(ready(), "false");
  release.set_value();
  EXPECT_EQ(answer(std::move(first)), "true");
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Receipt, ThePanelNeedsASignedInUserAndAVisibleOverlay) {
  ASSERT_TRUE(app_.update_window("display-2", [](shell::WindowRecord& w) { w.visible = true; }));
  app_.set_displays({shell::Display{2, "two", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
  const auto reveal = [&] { return answer(call({{"revealPanel", true}}, "display-2")); };
  EXPECT_EQ(reveal(), "error: Sign in before opening the installer handoff panel");
  ASSERT_TRUE(app_lib::auth_token::store_token(app_, "tok"));
  settings_->open_tray_panel = [](shell::App, std::string) -> boost::asio::awaitable<std::expected<ih::TrayAnchor, std::string>> {
    co_return ih::TrayAnchor{7, 0, 0, 24, 24};
  };
  EXPECT_EQ(reveal(), "error: The installer handoff panel display is unavailable");
  settings_->open_tray_panel = [](shell::App, std::string) -> boost::asio::awaitable<std::expected<ih::TrayAnchor, std::string>> {
    co_return ih::TrayAnchor{2, 0, 0, 24, 24};
  };
  EXPECT_EQ(reveal(), "true");
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Receipt, WithoutAnOpenerOfItsOwnTheTrayPanelIsOpened) {
  ASSERT_TRUE(app_.update_window("display-2", [](shell::WindowRecord& w) {
    w.visible = true;
    w.size = {1920, 1040};
  }));
  app_.set_displays({shell::Display{2, "two", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}});
  auto panel = std::make_shared<app_lib::onboarding_tray_panel::TrayPanelSettings>();
  panel->clock = &clock_;
  app_.manage(panel);
  ASSERT_TRUE(app_lib::auth_token::store_token(app_, "tok"));
  auto f = call({{"revealPanel", true}}, "display-2");
  // The overlay's page gets the panel request and confirms it.
  std::optional<json> request;
  peers::wait_until(
      [&] {
        for (const auto& e : app_.page_events("display-2"))
          if (e.name == "tray-panel-open") request = json::parse(e.payload);
        return request.has_value();
      },
      "the tray panel request");
  nlohmann::ordered_json ack{{"requestId", (*request)["requestId"]},
                             {"displayId", 2},
                             {"rect", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}}};
  ASSERT_TRUE(app_.emit_from_page("display-2", std::nullopt, "onboarding-tray-panel-ready", ack));
  EXPECT_EQ(answer(std::move(f)), "true");
  EXPECT_EQ(requests(), 1u);
}

TEST(OverlayEdgeAnchor, TheSquareLiesOverTheTaskbarSide) {
  struct Case {
    shell::Rect work;
    shell::Size overlay;
    double x, y;
  };
  const shell::Rect monitor{0, 0, 1920, 1080};
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1040}, {1920, 1040}, 1888, 1040},
      {{40, 0, 1880, 1080}, {1880, 1080}, -24, 528},
      {{0, 0, 1880, 1080}, {1880, 1080}, 1880, 528},
      {{0, 40, 1920, 1040}, {1920, 1040}, 1888, -24},
      {{0, 0, 1920, 1040}, {30, 1040}, 8, 1040},
      {{40, 0, 1880, 1080}, {1880, 10}, -24, 0},
  };
  for (const auto& c : cases) {
    shell::App app = command_test::make_app();
    app.set_displays({shell::Display{2, "two", monitor, c.work, 1.0, true}});
    ASSERT_TRUE(app.update_window("display-2", [&](shell::WindowRecord& w) { w.size = c.overlay; }));
    auto anchor = ih::overlay_edge_anchor(app, 2);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(*anchor, (ih::TrayAnchor{2, c.x, c.y, 24, 24})) << c.work.x << "," << c.work.y;
  }
  EXPECT_FALSE(ih::overlay_edge_anchor(command_test::make_app(), 9));
}

}  // namespace

namespace {

TEST(DisplayWindow, OnlyTheVisibleOverlayOfThePreferredKnownDisplayMatches) {
  const std::vector<std::uint32_t> known = {1, 2};
  EXPECT_TRUE(ih::matches_display_window("display-2", true, known, 2));
  EXPECT_FALSE(ih::matches_display_window("display-2", false, known, 2));
  EXPECT_FALSE(ih::matches_display_window("display-2", true, known, 1));
  EXPECT_FALSE(ih::matches_display_window("display-3", true, {3}, 2));
  for (const char* label : {"display-02", "display-+2", "display-", "display-2x", "setup", "display-99999999999"})
    EXPECT_FALSE(ih::matches_display_window(label, true, known, 2)) << label;
}

}  // namespace
