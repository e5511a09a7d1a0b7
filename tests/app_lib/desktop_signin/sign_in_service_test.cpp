// The by-hand loopback sign-in service against the program's own sign-in: the test follows the
// authorize page's links as the browser would.
#include <gtest/gtest.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"
#include "peers/scoped_env.hpp"
#include "peers/sign_in_service.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "peers/test_server.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace ds = app_lib::desktop_signin;
using nlohmann::json;
using namespace std::chrono_literals;

class LoopbackSignInService : public testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    platform::set_data_protection(std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
    settings_->clock = &clock_;
    settings_->request_timeout = 5s;
    app_.manage<ds::SignInSettings>(settings_);
    auto control = std::make_shared<ds::CompanionControl>();
    control->stop = [](shell::App) -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; };
    control->start = [](shell::App, std::string, std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>{};
    };
    app_.manage<ds::CompanionControl>(control);
    app_.set_url_opener([this](const std::string& url, const std::optional<std::string>&) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_ = url;
      return {};
    });
    server_.set_http_handler(service_.handler());
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    platform::set_data_protection(nullptr);
  }

  std::string get(const std::string& url) {
    auto r = base::async::default_runtime().block_on(base::net::request("GET", url));
    if (!r) return "unreachable: " + r.error().text();
    return r->body;
  }
  // Starts a sign-in, opens the authorize page and follows the link of `choice`.
  std::string sign_in_choosing(const std::string& choice) {
    {
      std::lock_guard lock(mutex_);
      opened_.clear();
    }
    // The attempt before ends just after its callback answered; until then a start leaves it be.
    std::string url, answer;
    const bool opened = peers::poll_until([&] {
      auto f = app_.invoke("main", "desktop_sign_in_start", json{{"apiUrl", server_.http_url("")}});
      if (f.wait_for(30s) != std::future_status::ready) return true;
      answer = command_test::text(f.get());
      std::lock_guard lock(mutex_);
      url = opened_;
      return answer != "null" || !url.empty();
    }, peers::kWaitTimeout, 5ms);
    if (!opened || url.empty()) return "not opened: " + answer;
    const std::string page = get(url);
    const std::string anchor = "\">" + choice + "</a>";
    const auto at = page.find(anchor);
    if (at == std::string::npos) return "no link: " + page;
    const auto href = page.rfind("href=\"", at) + 6;
    std::string link = page.substr(href, at - href);
    for (std::size_t amp; (amp = link.find("&amp;")) != std::string::npos;) link.replace(amp, 5, "&");
    if (!link.starts_with("http://127.0.0.1:")) return "link elsewhere: " + link;
    const std::string back = get(link);
    if (back == ds::success_page()) return "success page";
    if (back == ds::failure_page()) return "failure page";
    return back;
  }
  std::string stored() {
    auto t = app_lib::auth_token::load_token(app_);
    return !t ? "error: " + t.error() : *t ? **t : "none";
  }

  peers::TempDir dir_;
  peers::SignInService service_;
  peers::TestServer server_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  peers::ScopedEnv origin_{"KORVEL_SERVICE_ORIGIN", server_.http_url("")};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<ds::SignInSettings> settings_ = std::make_shared<ds::SignInSettings>();
  base::async::ManualClock clock_;
  shell::App app_ = command_test::make_app();
  std::mutex mutex_;
  std::string opened_;
};

TEST_F(LoopbackSignInService, SignInThenSwitchAccountThenDeny) {
  EXPECT_EQ(sign_in_choosing("Sign in as alice"), "success page");
  EXPECT_EQ(stored(), "tok-alice-1");
  EXPECT_EQ(sign_in_choosing("Sign in as bob"), "success page");
  EXPECT_EQ(stored(), "tok-bob-2");
  EXPECT_EQ(service_.account_of("tok-alice-1"), "");  // the old account was signed out
  EXPECT_EQ(sign_in_choosing("Deny"), "failure page");
  EXPECT_EQ(stored(), "tok-bob-2");
}

TEST_F(LoopbackSignInService, ACodeIsGoodOnceAndOnlyWithItsVerifier) {
  peers::HttpRequest page{"GET", "/api/v1/auth/desktop/authorize/?port=9&state=s1&code_challenge=" +
                                     ds::code_challenge("right-verifier") + "&code_challenge_method=S256"};
  const auto html = service_.answer(page).body;
  auto code_at = [&](std::size_t from) {
    const auto at = html.find("code=", from) + 5;
    return html.substr(at, html.find("&amp;", at) - at);
  };
  const std::string code = code_at(0), other = code_at(html.find("bob"));
  peers::HttpRequest wrong{"POST", "/api/v1/auth/desktop/token/", {}, json{{"code", other}, {"code_verifier", "wrong"}}.dump()};
  EXPECT_EQ(service_.answer(wrong).status, 400u);
  auto exchange = [&](const std::string& verifier) {
    peers::HttpRequest r{"POST", "/api/v1/auth/desktop/token/", {}, json{{"code", code}, {"code_verifier", verifier}}.dump()};
    return service_.answer(r).status;
  };
  EXPECT_EQ(exchange("right-verifier"), 200u);
  EXPECT_EQ(exchange("right-verifier"), 400u);
  EXPECT_EQ(service_.answer({"GET", "/api/v1/auth/desktop/authorize/?port=9&state=a<b&code_challenge=x&code_challenge_method=S256"}).status, 400u);
}

}  // namespace
