// The browser sign-in end to end: the program's commands, a loopback fake of the service's
// sign-in endpoints, and the test as the browser on the attempt's "/cb".
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace ds = app_lib::desktop_signin;
using nlohmann::json;
using namespace std::chrono_literals;

struct Opened {
  std::string url;
  std::uint16_t port = 0;
  std::string state;
};

class BrowserSignIn : public testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    platform::set_data_protection(std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
    settings_->clock = &clock_;
    settings_->request_timeout = 2s;
    app_.manage<ds::SignInSettings>(settings_);
    // The attempt slot of this test's app, not the process's (several tests may run in one).
    app_.manage<ds::attempt_state::DesktopSignIn>(std::make_shared<ds::attempt_state::DesktopSignIn>());
    auto control = std::make_shared<ds::CompanionControl>();
    control->stop = [this](shell::App app) -> boost::asio::awaitable<std::expected<void, std::string>> {
      auto token = app_lib::auth_token::load_token(app);
      record("stop with stored " + (token && *token ? **token : std::string("none")));
      co_return std::expected<void, std::string>{};
    };
    control->start = [this](shell::App, std::string token,
                            std::string api) -> boost::asio::awaitable<std::expected<void, std::string>> {
      record("start " + token + " at " + (api == service_.http_url("") ? "the service" : api));
      co_return std::expected<void, std::string>{};
    };
    app_.manage<ds::CompanionControl>(control);
    app_.set_url_opener([this](const std::string& url, const std::optional<std::string>&) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return {};
    });
    for (const char* name : {"korvel://auth-sign-in-failed", "korvel://auth-token-updated", "korvel://account-switched"})
      app_.listen(name, [this](const shell::Event& e) { record(e.name + " " + e.payload); });
    service_.set_http_handler([this](const peers::HttpRequest& r) { return answer(r); });
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    platform::set_data_protection(nullptr);
  }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // The fake service: the token endpoint answers `token_reply`; user lookups answer the account of
  // the bearer token (from `accounts`).
  peers::HttpResponse answer(const peers::HttpRequest& r) {
    if (r.target == "/api/v1/auth/desktop/token/") {
      token_asked_ = true;
      if (hold_token_reply_) hold_token_reply_->wait();
      return token_reply_;
    }
    if (r.target == "/api/v1/auth/user/") {
      auto auth = r.header("Authorization").value_or("");
      std::lock_guard lock(mutex_);
      for (const auto& [token, id] : accounts_)
        if (auth == "Bearer " + token) return peers::HttpResponse::json({{"id", id}});
      return peers::HttpResponse::text("no", 401);
    }
    if (r.target == "/api/v1/auth/logout/") return peers::HttpResponse::json(json::object());
    return peers::HttpResponse::text("", 404);
  }

  std::string start(json args = json::object()) {
    if (!args.contains("apiUrl")) args["apiUrl"] = service_.http_url("/");
    auto f = app_.invoke("main", "desktop_sign_in_start", args);
    if (f.wait_for(30s) != std::future_status::ready) return "no answer";
    return command_test::text(f.get());
  }
  Opened last_opened() {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(opened_.empty());
    Opened o;
    if (opened_.empty()) return o;
    o.url = opened_.back();
    auto param = [&](std::string key) {
      auto at = o.url.find("&" + key + "=");
      if (at == std::string::npos) at = o.url.find("?" + key + "=");
      auto from = at + key.size() + 2;
      return o.url.substr(from, o.url.find('&', from) - from);
    };
    o.port = static_cast<std::uint16_t>(std::stoi(param("port")));
    o.state = param("state");
    return o;
  }
  // The browser coming back: the page it is shown (or the failure to reach the port).
  std::string browse(std::uint16_t port, const std::string& query) {
    auto r = base::async::default_runtime().block_on(
        base::net::request("GET", fmt::format("http://127.0.0.1:{}/cb?{}", port, query)));
    if (!r) return "unreachable: " + r.error().text();
    if (r->body == ds::success_page()) return "success page";
    if (r->body == ds::failure_page()) return "failure page";
    return fmt::format("{} {}", r->status, r->body);
  }
  std::optional<std::string> stored() {
    auto t = app_lib::auth_token::load_token(app_);
    return t ? *t : std::optional<std::string>("error: " + t.error());
  }
  std::vector<peers::HttpRequest> requests_to(std::string_view target) {
    std::vector<peers::HttpRequest> out;
    for (auto& r : service_.requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  peers::TempDir dir_;
  peers::TestServer service_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  peers::ScopedEnv origin_{"KORVEL_SERVICE_ORIGIN", service_.http_url("")};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<ds::SignInSettings> settings_ = std::make_shared<ds::SignInSettings>();
  base::async::ManualClock clock_;
  shell::App app_ = command_test::make_app();
  peers::HttpResponse token_reply_ = peers::HttpResponse::json({{"token", "tok-new"}});
  std::shared_future<void> const* hold_token_reply_ = nullptr;
  std::atomic<bool> token_asked_{false};
  std::map<std::string, std::string> accounts_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> log_;
};

TEST_F(BrowserSignIn, FirstSignInStoresTheTokenOnceAndAnswersEveryLaterCallbackFromTheOutcome) {
  EXPECT_EQ(start({{"apiUrl", service_.http_url("///")}}), "null");
  const Opened o = last_opened();
  EXPECT_TRUE(o.url.starts_with(service_.http_url("/api/v1/auth/desktop/authorize/?port=")));
  EXPECT_EQ(o.state.size(), 22u);
  EXPECT_NE(o.url.find("&code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(start(), "null");  // a second start while one runs does nothing
  EXPECT_EQ(opened_.size(), 1u);

  EXPECT_EQ(browse(o.port, "code=c0de&state=" + o.state), "success page");
  EXPECT_EQ(stored(), "tok-new");
  auto token_requests = requests_to("/api/v1/auth/desktop/token/");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(token_requests[0].header("x-korvel-protocol"), "uipacuk-puukd-p4");
  const json body = json::parse(token_requests[0].body);
  EXPECT_EQ(body["code"], "c0de");
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 64u);
  EXPECT_TRUE(requests_to("/api/v1/auth/user/").empty());
  EXPECT_TRUE(requests_to("/api/v1/auth/logout/").empty());
  EXPECT_EQ(recorded(), std::vector<std::string>{"korvel://auth-token-updated null"});
  // The verifier never travels in an address.
  EXPECT_EQ(o.url.find(body["code_verifier"].get<std::string>()), std::string::npos);
  // The server ends with its answer: the browser soon finds nothing there any more.
  EXPECT_TRUE(peers::poll_until([&] { return browse(o.port, "code=c0de&state=" + o.state).starts_with("unreachable"); },
                                peers::kWaitTimeout, 5ms));
}

TEST_F(BrowserSignIn, TheSameAccountRotatesItsTokenAndRestartsTheCompanion) {
  ASSERT_TRUE(app_lib::auth_token::store_token(app_, "tok-old"));
  accounts_ = {{"tok-old", "acct-a"}, {"tok-new", "acct-a"}};
  EXPECT_EQ(start(), "null");
  const Opened o = last_opened();
  EXPECT_EQ(browse(o.port, "state=" + o.state + "&code=c0de"), "success page");  // code after state: fine
  EXPECT_EQ(stored(), "tok-new");
  EXPECT_EQ(requests_to("/api/v1/auth/desktop/token/")[0].header("Authorization"), "Bearer tok-old");
  EXPECT_EQ(requests_to("/api/v1/auth/user/").size(), 2u);
  ASSERT_EQ(requests_to("/api/v1/auth/logout/").size(), 1u);
  EXPECT_EQ(requests_to("/api/v1/auth/logout/")[0].header("Authorization"), "Bearer tok-old");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"stop with stored tok-new", "start tok-new at the service",
                                                  "korvel://auth-token-updated null"}));
}

TEST_F(BrowserSignIn, AnotherAccountStopsTheCompanionBeforeItsTokenIsStored) {
  ASSERT_TRUE(app_lib::auth_token::store_token(app_, "tok-old"));
  accounts_ = {{"tok-old", "acct-a"}, {"tok-new", "acct-b"}};
  EXPECT_EQ(start(), "null");
  const Opened o = last_opened();
  EXPECT_EQ(browse(o.port, "code=c0de&state=" + o.state), "success page");
  EXPECT_EQ(stored(), "tok-new");
  EXPECT_EQ(requests_to("/api/v1/auth/logout/").size(), 1u);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"stop with stored tok-old", "korvel://account-switched null"}));
}

TEST_F(BrowserSignIn, CallbacksThatAreNoAnswerToTheAttemptChangeNothing) {
  EXPECT_EQ(start(), "null");
  const Opened o = last_opened();
  for (const std::string& query : std::vector<std::string>{"", "code=c0de", "code=c0de&state=wrong", "code=c0de&state=" + o.state + "x",
                                  "code=c0de&state=" + o.state + "&state=" + o.state, "code=c0.de&state=" + o.state,
                                  "code=&state=" + o.state, "code=c&error=oauth_failed&state=" + o.state,
                                  "error=other&state=" + o.state, "state&code=c0de"})
    EXPECT_EQ(browse(o.port, query), "failure page") << query;
  EXPECT_TRUE(requests_to("/api/v1/auth/desktop/token/").empty());
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(stored(), std::nullopt);
  // The attempt still waits for its real answer.
  EXPECT_EQ(browse(o.port, "code=c0de&state=" + o.state), "success page");
}

TEST_F(BrowserSignIn, TheProvidersErrorEndsTheAttempt) {
  EXPECT_EQ(start({{"provider", "google"}, {"signupChoices", {{"newsletterConsent", true}}}}), "null");
  const Opened o = last_opened();
  EXPECT_TRUE(o.url.ends_with("&code_challenge_method=S256&provider=google&native_error_callback=1&newsletter_consent=1"));
  EXPECT_EQ(browse(o.port, "state=" + o.state + "&error=oauth_cancelled"), "failure page");
  EXPECT_EQ(recorded(), std::vector<std::string>{
                            "korvel://auth-sign-in-failed \"Google sign-in was cancelled. Please try again.\""});
  EXPECT_EQ(start({{"provider", "Google"}}), "error: Unsupported sign-in provider.");
}

TEST_F(BrowserSignIn, ABadTokenReplyKeepsThePreviousToken) {
  struct Case {
    const char* what;
    peers::HttpResponse reply;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no token field", peers::HttpResponse::json({{"access", "x"}}), "invalid token response: missing field `token`"},
      {"empty token", peers::HttpResponse::json({{"token", ""}}), "token endpoint returned an empty token"},
      {"refused", peers::HttpResponse::text("no", 401), "token endpoint returned 401 Unauthorized"},
      {"five megabytes", peers::HttpResponse::json({{"token", std::string(5 * 1024 * 1024, 't')}}), "token request failed: "},
      {"never answers", peers::HttpResponse::no_reply(), "token request failed: "},
      {"trailing text", peers::HttpResponse::text(R"({"token":"t"} x)", 200, "application/json"),
       "invalid token response: "},
  };
  settings_->request_timeout = 300ms;
  ASSERT_TRUE(app_lib::auth_token::store_token(app_, "tok-old"));
  accounts_ = {{"tok-old", "acct-a"}};
  for (const auto& c : cases) {
    peers::LogCapture logs;
    token_reply_ = c.reply;
    log_.clear();
    EXPECT_EQ(start(), "null") << c.what;
    const Opened o = last_opened();
    EXPECT_EQ(browse(o.port, "code=c0de&state=" + o.state), "failure page") << c.what;
    EXPECT_EQ(stored(), "tok-old") << c.what;
    EXPECT_EQ(recorded(), std::vector<std::string>{
                              "korvel://auth-sign-in-failed \"Sign-in could not finish. Please try again.\""})
        << c.what;
    bool found = false;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("[desktop_signin] exchange failed: " + c.logged)) found = true;
      EXPECT_EQ(r.message.find("tok-old"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(found) << c.what;
  }
}

TEST_F(BrowserSignIn, AnAddressOfAnotherServiceNeverGetsAnAttempt) {
  ASSERT_TRUE(app_lib::auth_token::store_token(app_, "tok-old"));
  for (const std::string& url : std::vector<std::string>{"https://evil.example", service_.http_url("/api"),
                                                         service_.http_url("/?x=1"), "http://user@127.0.0.1:1/", ""})
    EXPECT_EQ(start({{"apiUrl", url}}), "error: This sign-in address does not match this Korvel app.") << url;
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(BrowserSignIn, TheAttemptEndsAfterOneHundredEightySeconds) {
  EXPECT_EQ(start(), "null");
  const Opened o = last_opened();
  clock_.advance(179s);
  EXPECT_TRUE(recorded().empty());
  clock_.advance(1s);
  ASSERT_TRUE(peers::poll_until([&] { return !recorded().empty(); }, peers::kWaitTimeout, 5ms));
  EXPECT_EQ(recorded(), std::vector<std::string>{
                            "korvel://auth-sign-in-failed \"Sign-in timed out. Please try again.\""});
  EXPECT_TRUE(browse(o.port, "code=c0de&state=" + o.state).starts_with("unreachable"));
  EXPECT_EQ(start(), "null");  // the slot is free again
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(BrowserSignIn, ACancelDuringTheExchangeWaitsForIt) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  hold_token_reply_ = &released;
  EXPECT_EQ(start(), "null");
  const Opened o = last_opened();
  auto page = std::async(std::launch::async, [&] { return browse(o.port, "code=c0de&state=" + o.state); });
  ASSERT_TRUE(peers::poll_until([&] { return token_asked_.load(); }, peers::kWaitTimeout, 5ms));
  auto cancel = app_.invoke("main", "desktop_sign_in_cancel", json::object());
  EXPECT_EQ(cancel.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(command_test::text(cancel.get()), "null");
  EXPECT_EQ(page.get(), "success page");
  EXPECT_EQ(stored(), "tok-new");
}

TEST_F(BrowserSignIn, ACancelledAttemptsCallbackFindsNoServer) {
  EXPECT_EQ(start(), "null");
  const Opened o = last_opened();
  auto cancel = app_.invoke("main", "desktop_sign_in_cancel", json::object());
  ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(peers::poll_until([&] { return browse(o.port, "code=c0de&state=" + o.state).starts_with("unreachable"); },
                                peers::kWaitTimeout, 5ms));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
