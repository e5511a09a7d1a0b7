// The e-mail sign-in, registration, verification and password reset through the program's
// commands, against a loopback fake of the service's e-mail endpoints.
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/auth_token/signed_in.hpp"
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/credentials.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/desktop_signin/email_recovery/exchange.hpp"
#include "app_lib/desktop_signin/email_recovery/flows.hpp"
#include "app_lib/desktop_signin/email_recovery/state.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "app_lib/lib/email_links.hpp"
#include "base/async/clock.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace ds = app_lib::desktop_signin;
namespace mail = app_lib::desktop_signin::email_recovery;
namespace lib = app_lib::lib;
using app_lib::release_channel::Channel;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "kvl_" + std::string(40, 't');

template <class T>
std::string error_or(const std::expected<T, std::string>& e, std::string otherwise) {
  return e ? otherwise : e.error();
}

TEST(ApiAddress, OnlyTheChannelsServiceOriginPasses) {
  peers::ScopedEnv origin{"KORVEL_SERVICE_ORIGIN", "https://svc.example"};
  struct Case {
    Channel channel;
    const char* text;
    const char* base;  // null: refused
  };
  const std::vector<Case> cases = {
      {Channel::Production, "https://svc.example", "https://svc.example"},
      {Channel::Production, "https://svc.example///", "https://svc.example"},
      {Channel::Production, "HTTPS://SVC.example/", "https://svc.example"},
      {Channel::Production, "https://svc.example/api", nullptr},
      {Channel::Production, "https://svc.example/?a=1", nullptr},
      {Channel::Production, "https://svc.example/#top", nullptr},
      {Channel::Production, "https://me@svc.example/", nullptr},
      {Channel::Production, "https://svc.example:444/", nullptr},
      {Channel::Production, "http://svc.example/", nullptr},
      {Channel::Production, "http://localhost:8001", nullptr},
      {Channel::Local, "http://localhost:8001", "http://localhost:8001"},
      {Channel::Local, "http://127.0.0.1:8001/", "http://127.0.0.1:8001"},
      {Channel::Local, "http://[::1]:8001", "http://[::1]:8001"},
      {Channel::Local, "http://localhost:8002", nullptr},
      {Channel::Local, "https://localhost:8001", nullptr},
      {Channel::Local, "https://svc.example", nullptr},
  };
  for (const auto& c : cases) {
    auto base = ds::validate_api_url(c.channel, c.text);
    if (c.base)
      EXPECT_EQ(base.value_or("refused: " + error_or(base, "")), c.base) << c.text;
    else
      EXPECT_EQ(error_or(base, "accepted"), "This sign-in address does not match this Korvel app.") << c.text;
  }
}

TEST(RecoveryExchange, AnswersMapToARepliesOrTheUsersSentence) {
  struct Case {
    unsigned status;
    const char* body;
    const char* error;  // null: a reply
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", nullptr},
      {204, "null", nullptr},
      {200, "", "The recovery response was invalid. Please try again."},
      {200, "<html>hi</html>", "The recovery response was invalid. Please try again."},
      {500, "<html>oops</html>", "The recovery response was invalid. Please try again."},
      {500, R"({"detail":"x"})", "Email recovery is unavailable right now. Please try again."},
      {302, R"({"to":"elsewhere"})", "Email recovery is unavailable right now. Please try again."},
      {418, "{}", "Email recovery is unavailable right now. Please try again."},
      {403, R"({"status":"verification_required"})", nullptr},
      {403, R"({"status":"other"})", "This email link has expired or was already used. Request a new one."},
      {403, "[]", "This email link has expired or was already used. Request a new one."},
      {401, "{}", "This email link has expired or was already used. Request a new one."},
      {400, R"({"new_password2":null})", "Choose a stronger password and make sure both passwords match."},
      {400, R"({"new_password1":["too short"]})", "Choose a stronger password and make sure both passwords match."},
      {404, "{}", "Email recovery is not available on this server. Update Korvel or use the website."},
      {426, "{}", "Email recovery is not available on this server. Update Korvel or use the website."},
      {429, "{}", "Too many attempts. Please wait a moment and try again."},
  };
  for (const auto& c : cases) {
    auto outcome = mail::exchange::read_answer(c.status, c.body);
    if (c.error)
      EXPECT_EQ(error_or(outcome, "a reply"), c.error) << c.status << " " << c.body;
    else
      EXPECT_TRUE(outcome.has_value()) << c.status << " " << c.body;
  }
}

TEST(EmailLinks, OnlyWellFormedLinksOfThisAppsSchemeAreRead) {
  peers::ScopedEnv origin{"KORVEL_SERVICE_ORIGIN", "https://svc.example"};
  peers::ScopedEnv preview{"KORVEL_PREVIEW_SERVICE_ORIGIN", "https://pre.example"};
  const std::string state(16, 's');
  const std::string code(16, 'c');
  using K = lib::EmailLink::Kind;
  struct Case {
    Channel channel;
    std::string link;
    std::optional<K> kind;
  };
  const std::vector<Case> cases = {
      {Channel::Production, "korvel-app://reset-password?code=" + code + "&state=" + state, K::reset},
      {Channel::Production, "korvel-app://reset-password/?state=" + state + "&code=" + code, K::reset},
      {Channel::Production, "korvel-app://sign-in?state=" + state, K::sign_in},
      {Channel::Production, "korvel-app://email-verified", K::email_verified},
      {Channel::Production, "korvel-app://email-verified?origin=https%3A%2F%2Fsvc.example", K::email_verified},
      {Channel::Production, "korvel-app://email-verified?origin=https://other.example", std::nullopt},
      {Channel::Production, "korvel-app://email-verified?origin=https://svc.example&origin=https://svc.example",
       std::nullopt},
      {Channel::Production, "korvel-app://email-verified?x=1", std::nullopt},
      {Channel::Production, "korvel-app://sign-in?state=" + std::string(15, 's'), std::nullopt},
      {Channel::Production, "korvel-app://sign-in?state=" + state + "&state=" + state, std::nullopt},
      {Channel::Production, "korvel-app://sign-in?state=" + state + "%2F", std::nullopt},
      {Channel::Production, "korvel-app://reset-password?code=" + code, std::nullopt},
      {Channel::Production, "korvel-app://reset-password?code=" + code + "&state=" + state + "&x=1", std::nullopt},
      {Channel::Production, "korvel-app://sign-in:99?state=" + state, std::nullopt},
      {Channel::Production, "korvel-app://u@sign-in?state=" + state, std::nullopt},
      {Channel::Production, "korvel-app://sign-in/more?state=" + state, std::nullopt},
      {Channel::Production, "korvel-app://sign-in?state=" + state + "#f", std::nullopt},
      {Channel::Production, "korvel-local-dev-app://sign-in?state=" + state, std::nullopt},
      {Channel::Production, "https://sign-in?state=" + state, std::nullopt},
      {Channel::Production, "korvel-app://sign-in?state=" + std::string(2100, 's'), std::nullopt},
      {Channel::Preview, "korvel-app://sign-in?state=" + state, std::nullopt},
      {Channel::Preview, "korvel-app://sign-in?state=" + state + "&origin=https://pre.example", K::sign_in},
      {Channel::Local, "korvel-local-dev-app://sign-in?state=" + state + "&origin=http://127.0.0.1:5173", K::sign_in},
      {Channel::Local, "korvel-local-dev-app://sign-in?state=" + state + "&origin=https://127.0.0.1", std::nullopt},
      {Channel::Local, "korvel-app://sign-in?state=" + state, std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = lib::check_email_link_app(c.channel, c.link);
    if (c.kind) {
      ASSERT_TRUE(link) << c.link;
      EXPECT_EQ(link->kind, *c.kind) << c.link;
      EXPECT_EQ(link->state, *c.kind == K::email_verified ? "" : state) << c.link;
    } else {
      EXPECT_EQ(error_or(link, "accepted"), lib::kInvalidEmailLink) << c.link;
    }
  }
}

TEST(SignedInReply, OnlyASoundTokenWithThePrefixSignsIn) {
  const std::string invalid(mail::kInvalidSignIn);
  struct Case {
    json reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"status", "signed_in"}, {"token", "kvl_" + std::string(29, 'a')}}, true},
      {{{"status", "signed_in"}, {"token", "kvl_" + std::string(28, 'a')}}, false},
      {{{"status", "signed_in"}, {"token", "kvl_" + std::string(4092, 'a')}}, true},
      {{{"status", "signed_in"}, {"token", "kvl_" + std::string(4093, 'a')}}, false},
      {{{"status", "signed_in"}, {"token", "xyz_" + std::string(40, 'a')}}, false},
      {{{"status", "signed_in"}, {"token", 12345}}, false},
      {{{"status", "signed_in"}}, false},
      {{{"status", "ok"}, {"token", kToken}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    auto token = mail::signed_in_token(c.reply);
    EXPECT_EQ(token.has_value(), c.ok) << c.reply.dump().substr(0, 80);
    if (!c.ok) {
      EXPECT_EQ(error_or(token, ""), invalid);
    }
  }
}

TEST(CredentialsInput, TheFirstFailingCheckIsTheAnswer) {
  struct Case {
    bool reg;
    std::optional<std::string> name;
    std::string email;
    std::string password;
    std::optional<std::string> confirmation;
    const char* error;  // null: valid
  };
  const std::string p = "pw";
  const std::vector<Case> cases = {
      {false, {}, "a@b.c", p, {}, nullptr},
      {false, {}, "   ", p, {}, "Enter a valid email address."},
      {false, {}, "ab.c", p, {}, "Enter a valid email address."},
      {false, {}, std::string(250, 'a') + "@b.cd", p, {}, "Enter a valid email address."},
      {false, {}, "a@b.c", "", {}, "Enter your password."},
      {false, {}, "a@b.c", std::string(4097, 'p'), {}, "Enter your password."},
      {false, {}, "a@b.c", std::string(4096, 'p'), {}, nullptr},
      {true, std::string(200, 'n'), "a@b.c", p, p, nullptr},
      {true, std::string(200, 'n') + "é", "a@b.c", p, p, "Your name must be 200 characters or fewer."},
      {true, "é" + std::string(199, 'n'), "a@b.c", p, p, nullptr},  // 201 bytes, 200 characters
      {true, {}, "a@b.c", p, {}, "Passwords do not match."},
      {true, {}, "a@b.c", p, "pW", "Passwords do not match."},
  };
  for (const auto& c : cases) {
    auto error = ds::credentials::validate_input(c.reg, c.name, c.email, c.password, c.confirmation);
    EXPECT_EQ(error.value_or("valid"), c.error ? c.error : "valid") << c.email << " " << c.password.size();
  }
}

// The program's commands against the fake service.
class EmailFlows : public testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    platform::set_data_protection(std::make_shared<const platform::DataProtection>(dir_ / "user.key"));
    settings_->clock = &clock_;
    settings_->request_timeout = 10s;
    app_.manage<ds::SignInSettings>(settings_);
    app_.manage<ds::attempt_state::DesktopSignIn>(std::make_shared<ds::attempt_state::DesktopSignIn>());
    app_.manage<mail::state::EmailRecovery>(recovery_);
    app_.manage<app_lib::auth_token::AccountChangeGuard>(recovery_);
    app_.listen("korvel://auth-token-updated", [this](const shell::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.name);
    });
    service_.set_http_handler([this](const peers::HttpRequest& r) {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      auto it = answers_.find(r.target);
      if (it == answers_.end()) return peers::HttpResponse::text("", 404);
      return it->second;
    });
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    platform::set_data_protection(nullptr);
  }

  void answer(const std::string& path, peers::HttpResponse r) {
    std::lock_guard lock(mutex_);
    answers_["/api/v1/auth/" + path] = std::move(r);
  }
  std::vector<json> bodies_to(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& r : requests_)
      if (r.target == "/api/v1/auth/" + path) out.push_back(r.body.empty() ? json() : json::parse(r.body));
    return out;
  }
  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::future<shell::InvokeResult> start(std::string command, json args) {
    if (!args.contains("apiUrl")) args["apiUrl"] = service_.http_url("/");
    return app_.invoke("main", std::move(command), std::move(args));
  }
  std::string run(std::string command, json args = json::object()) {
    auto f = start(std::move(command), std::move(args));
    return wait(f);
  }
  static std::string wait(std::future<shell::InvokeResult>& f) {
    if (f.wait_for(peers::kWaitTimeout) != std::future_status::ready) throw peers::WaitTimeout("no answer");
    return command_test::text(f.get());
  }
  std::string status() { return run("desktop_email_recovery_status"); }
  std::optional<std::string> stored() {
    auto t = app_lib::auth_token::load_token(app_);
    return t ? *t : std::optional<std::string>("error: " + t.error());
  }
  std::string reset_link(const std::string& code, const std::string& state) {
    return "korvel-app://reset-password?code=" + code + "&state=" + state;
  }
  // A requested reset: the state the request carried.
  std::string requested_reset(std::string email = "ann@example.com") {
    answer("desktop/password/reset/", peers::HttpResponse::json({{"detail", "sent"}}));
    EXPECT_EQ(run("desktop_password_reset_request", {{"email", email}}),
              R"({"status":"reset_requested","email":"ann@example.com"})");
    return bodies_to("desktop/password/reset/").back()["state"];
  }
  std::string sign_in(const std::string& email = "ann@example.com", std::string intent = "login") {
    json args{{"intent", intent}, {"email", email}, {"password", "pw"}};
    if (intent == "register") args["passwordConfirmation"] = "pw";
    return run("desktop_sign_in_credentials", args);
  }
  void wait_for_requests(std::size_t n) {
    peers::poll_until([&] { return request_count() >= n; }, peers::kWaitTimeout, 2ms);
  }

  peers::TempDir dir_;
  peers::TestServer service_;
  peers::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  peers::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  peers::ScopedEnv origin_{"KORVEL_SERVICE_ORIGIN", service_.http_url("")};
  peers::ScopedEnv prefix_{"KORVEL_ACCOUNT_TOKEN_PREFIX", "kvl_"};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<ds::SignInSettings> settings_ = std::make_shared<ds::SignInSettings>();
  std::shared_ptr<mail::state::EmailRecovery> recovery_ = std::make_shared<mail::state::EmailRecovery>();
  base::async::ManualClock clock_;
  shell::App app_ = command_test::make_app();
  std::mutex mutex_;
  std::map<std::string, peers::HttpResponse> answers_;
  std::vector<peers::HttpRequest> requests_;
  std::vector<std::string> events_;
};

TEST_F(EmailFlows, APasswordResetGoesFromRequestThroughItsLinkToTheNewPassword) {
  const std::string state = requested_reset("  ann@example.com \t");
  const json request = bodies_to("desktop/password/reset/").back();
  EXPECT_EQ(request.dump().substr(0, 18), R"({"code_challenge":)");  // keys in byte order
  EXPECT_EQ(request["email"], "ann@example.com");
  EXPECT_EQ(status(), R"({"status":"reset_requested","email":"ann@example.com"})");

  EXPECT_EQ(run("desktop_password_reset_confirm", {{"password", "new"}, {"passwordConfirmation", "new"}}),
            "error: Open the reset link from your email first.");
  const std::string code(20, 'c');
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run("desktop_email_recovery_open", {{"url", reset_link(code, state)}}),
              R"({"status":"reset_ready","email":"ann@example.com"})");
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", reset_link(std::string(20, 'd'), state)}}),
            "error: Another reset link is already open. Finish it or request a new one.");
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", reset_link(code, std::string(22, 'o'))}}),
            "error: This email link belongs to an older recovery. Request a new one.");
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", "korvel-app://reset-password?code=short&state=" + state}}),
            "error: This email link is invalid or belongs to another Korvel app.");

  EXPECT_EQ(run("desktop_password_reset_confirm", {{"password", "new1"}, {"passwordConfirmation", "new2"}}),
            "error: Enter matching passwords.");
  EXPECT_TRUE(bodies_to("desktop/password/reset/confirm/").empty());

  answer("desktop/password/reset/confirm/", peers::HttpResponse::json({{"new_password2", {"weak"}}}, 400));
  EXPECT_EQ(run("desktop_password_reset_confirm", {{"password", "new"}, {"passwordConfirmation", "new"}}),
            "error: Choose a stronger password and make sure both passwords match.");
  EXPECT_EQ(status(), R"({"status":"reset_ready","email":"ann@example.com"})");  // a failed confirm keeps it

  answer("desktop/password/reset/confirm/",
         peers::HttpResponse::json({{"status", "password_reset"}, {"email", "Ann@Example.COM"}}));
  EXPECT_EQ(run("desktop_password_reset_confirm", {{"password", "new"}, {"passwordConfirmation", "new"}}),
            R"({"status":"password_reset","email":"ann@example.com"})");
  const json confirm = bodies_to("desktop/password/reset/confirm/").back();
  EXPECT_EQ(confirm["code"], code);
  EXPECT_EQ(confirm["state"], state);
  EXPECT_EQ(confirm["new_password1"], "new");
  // The confirm proves it comes from the app that asked: the verifier of the request's challenge.
  EXPECT_EQ(ds::code_challenge(confirm["code_verifier"].get<std::string>()), request["code_challenge"]);
  EXPECT_EQ(status(), R"({"status":"idle"})");
}

TEST_F(EmailFlows, AResetRequestThatFailsOrComesWhileSignedInLeavesNothingPending) {
  EXPECT_EQ(run("desktop_password_reset_request", {{"email", "annexample.com"}}), "error: Enter a valid email address.");
  EXPECT_EQ(run("desktop_password_reset_request", {{"email", "ann@example.com"}, {"apiUrl", "https://evil.example"}}),
            "error: This sign-in address does not match this Korvel app.");
  EXPECT_EQ(request_count(), 0u);

  answer("desktop/password/reset/", peers::HttpResponse::json(json::object(), 429));
  EXPECT_EQ(run("desktop_password_reset_request", {{"email", "ann@example.com"}}),
            "error: Too many attempts. Please wait a moment and try again.");
  EXPECT_EQ(status(), R"({"status":"idle"})");

  answer("desktop/password/reset/", peers::HttpResponse::text("<html>login</html>", 302));
  EXPECT_EQ(run("desktop_password_reset_request", {{"email", "ann@example.com"}}),
            "error: The recovery response was invalid. Please try again.");

  ASSERT_TRUE(app_lib::auth_token::store_token(app_, kToken));
  EXPECT_EQ(run("desktop_password_reset_request", {{"email", "ann@example.com"}}),
            "error: Sign out before recovering another account.");
  EXPECT_FALSE(ds::attempt_state::slot_of(app_)->active.has_value());
}

TEST_F(EmailFlows, ASignInLinkEndsTheResetAndAVerifiedLinkLeavesItAlone) {
  const std::string state = requested_reset();
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", "korvel-app://email-verified"}}), R"({"status":"idle"})");
  EXPECT_EQ(status(), R"({"status":"reset_requested","email":"ann@example.com"})");
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", "korvel-app://sign-in?state=" + state}}),
            R"({"status":"idle","email":"ann@example.com"})");
  EXPECT_EQ(status(), R"({"status":"idle"})");
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", "korvel-app://sign-in?state=" + state}}),
            "error: This email recovery has expired. Please start again.");
}

TEST_F(EmailFlows, RegistrationWaitsForTheVerifiedAddressAndThenSignsIn) {
  answer("register/", peers::HttpResponse::json({{"detail", "created"}}, 201));
  // The login is refused until the address is confirmed; the probe shares its path.
  const std::string continuation = "abcdefghijklmnop";
  answer("desktop/email/login/",
         peers::HttpResponse::json({{"status", "verification_required"}, {"continuation", continuation}}, 403));
  service_.set_http_handler([this](const peers::HttpRequest& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    if (r.method == "GET" && r.target == "/api/v1/auth/desktop/email/login/")
      return peers::HttpResponse::json({{"native_email_login", true}});
    auto it = answers_.find(r.target);
    return it == answers_.end() ? peers::HttpResponse::text("", 404) : it->second;
  });
  json args{{"intent", "register"}, {"email", " ann@example.com "}, {"password", "pw"},
            {"passwordConfirmation", "pw"}, {"name", "   "}, {"signupChoices", {{"newsletterConsent", true}}}};
  EXPECT_EQ(run("desktop_sign_in_credentials", args),
            R"({"status":"verification_required","detail":"Verify your email, then return here to continue."})");
  const json reg = bodies_to("register/").back();
  EXPECT_EQ(reg, (json{{"email", "ann@example.com"}, {"password1", "pw"}, {"password2", "pw"},
                       {"newsletter_consent", true}}));
  const json login = bodies_to("desktop/email/login/").back();
  EXPECT_EQ(login["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(status(), R"({"status":"verification_required","email":"ann@example.com"})");

  answer("email/resend/", peers::HttpResponse::json({{"detail", "sent"}}, 429));
  EXPECT_EQ(run("desktop_email_verification_resend"), "error: Too many attempts. Please wait a moment and try again.");
  answer("email/resend/", peers::HttpResponse::json({{"detail", "sent"}}));
  EXPECT_EQ(run("desktop_email_verification_resend"),
            R"({"status":"verification_required","email":"ann@example.com"})");
  EXPECT_EQ(bodies_to("email/resend/").back(), (json{{"email", "ann@example.com"}}));

  answer("desktop/email/verification/complete/",
         peers::HttpResponse::json({{"status", "verification_required"}}, 403));
  EXPECT_EQ(run("desktop_email_verification_complete"),
            R"({"status":"verification_required","email":"ann@example.com"})");
  answer("desktop/email/verification/complete/",
         peers::HttpResponse::json({{"status", "signed_in"}, {"token", "kvl_" + std::string(28, 'x')}}));
  EXPECT_EQ(run("desktop_email_verification_complete"),
            "error: The sign-in response was invalid. Please try again.");
  EXPECT_EQ(stored(), std::nullopt);

  answer("desktop/email/verification/complete/",
         peers::HttpResponse::json({{"status", "signed_in"}, {"token", kToken}}));
  EXPECT_EQ(run("desktop_email_recovery_open", {{"url", "korvel-app://email-verified"}}), R"({"status":"signed_in"})");
  const json complete = bodies_to("desktop/email/verification/complete/").back();
  EXPECT_EQ(complete["continuation"], continuation);
  EXPECT_EQ(complete["state"], login["state"]);
  EXPECT_EQ(ds::code_challenge(complete["code_verifier"].get<std::string>()), login["code_challenge"]);
  EXPECT_EQ(stored(), kToken);
  EXPECT_EQ(events_, std::vector<std::string>{"korvel://auth-token-updated"});
  EXPECT_EQ(status(), R"({"status":"idle"})");
  EXPECT_EQ(sign_in(), "error: Sign out before signing in with email.");
}

TEST_F(EmailFlows, LoginRepliesThatCannotBeTrustedFailAndDiscardTheAttempt) {
  struct Case {
    peers::HttpResponse reply;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {peers::HttpResponse::json({{"status", "signed_in"}, {"token", "kvl_" + std::string(28, 'x')}}),
       "error: The sign-in response was invalid. Please try again."},
      {peers::HttpResponse::json({{"status", "signed_in"}, {"token", "abc_" + std::string(40, 'x')}}),
       "error: The sign-in response was invalid. Please try again."},
      {peers::HttpResponse::text("<html></html>"), "error: The sign-in response was invalid. Please try again."},
      {peers::HttpResponse::json({{"status", "verification_required"}, {"continuation", std::string(15, 'a')}}, 403),
       "error: The verification response was invalid. Please try again."},
      {peers::HttpResponse::json({{"status", "verification_required"}, {"continuation", "abcdefgh/ijklmnop"}}, 403),
       "error: The verification response was invalid. Please try again."},
      {peers::HttpResponse::json({{"status", "verification_required"}}, 403),
       "error: Update Korvel or use the website to finish email verification."},
      {peers::HttpResponse::json({{"detail", "bad"}}, 400), "error: Check your email and password and try again."},
      {peers::HttpResponse::json({{"status", "unknown"}}, 403), "error: Check your email and password and try again."},
      {peers::HttpResponse::json({}, 426), "error: Update Korvel before signing in."},
      {peers::HttpResponse::text("<html>down</html>", 503), "error: Sign-in is unavailable right now. Please try again."},
      {peers::HttpResponse::drop(), "error: Could not sign in. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    answer("desktop/email/login/", c.reply);
    EXPECT_EQ(sign_in(), c.answer) << c.reply.body;
    EXPECT_EQ(status(), R"({"status":"idle"})") << c.reply.body;
    EXPECT_EQ(stored(), std::nullopt);
  }
  answer("desktop/email/login/", peers::HttpResponse::json({{"status", "signed_in"}, {"token", kToken}}));
  EXPECT_EQ(sign_in(), R"({"status":"signed_in"})");
  EXPECT_EQ(stored(), kToken);
}

TEST_F(EmailFlows, RegistrationErrorsUseTheirOwnSentences) {
  service_.set_http_handler([this](const peers::HttpRequest& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    if (r.method == "GET") return answers_.at("probe");
    return answers_.at("register");
  });
  struct Case {
    peers::HttpResponse probe;
    peers::HttpResponse reg;
    const char* answer;
  };
  const auto available = peers::HttpResponse::json({{"native_email_login", true}});
  const std::vector<Case> cases = {
      {peers::HttpResponse::json({{"native_email_login", "true"}}), available,
       "error: In-app email sign-in is not available on this server yet."},
      {peers::HttpResponse::drop(), available,
       "error: Could not check sign-in availability. Check your connection and try again."},
      {available, peers::HttpResponse::json({{"password1", {"short"}}}, 400), "error: Choose a stronger password."},
      {available, peers::HttpResponse::json({{"email", {"taken"}}, {"password1", {"x"}}}, 400),
       "error: Check your email address. If you already have an account, choose Sign in."},
      {available, peers::HttpResponse::text("nope", 400), "error: Check your details and try again."},
      {available, peers::HttpResponse::json({}, 403), "error: Sign-in is unavailable right now. Please try again."},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      answers_.insert_or_assign("probe", c.probe);
      answers_.insert_or_assign("register", c.reg);
    }
    EXPECT_EQ(sign_in("ann@example.com", "register"), c.answer) << c.reg.body;
  }
  EXPECT_EQ(run("desktop_sign_in_credentials", {{"intent", "signup"}, {"email", "a@b.c"}, {"password", "p"}})
                .starts_with("error: invalid args `intent`"),
            true);
}

TEST_F(EmailFlows, ACancelDuringTheExchangeEndsTheStepAndClearsTheAttempt) {
  answer("desktop/email/login/",
         peers::HttpResponse::json({{"status", "verification_required"}, {"continuation", "abcdefghijklmnop"}}, 403));
  ASSERT_EQ(sign_in(), R"({"status":"verification_required","detail":"Verify your email, then return here to continue."})");
  answer("desktop/email/verification/complete/", peers::HttpResponse::no_reply());
  const std::size_t before = request_count();
  auto completing = start("desktop_email_verification_complete", json::object());
  wait_for_requests(before + 1);
  // One sign-in at a time: anything else that talks to the service is refused before any request.
  EXPECT_EQ(run("desktop_email_verification_resend"), "error: A sign-in or recovery is already in progress.");
  EXPECT_EQ(sign_in(), "error: A sign-in is already in progress.");
  EXPECT_EQ(request_count(), before + 1);

  EXPECT_EQ(run("desktop_email_recovery_cancel"), R"({"status":"idle"})");
  EXPECT_EQ(wait(completing), "error: Sign-in cancelled.");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(status(), R"({"status":"idle"})");
  EXPECT_EQ(run("desktop_email_recovery_cancel"), R"({"status":"idle"})");
}

TEST_F(EmailFlows, AnEmailSignInWithoutAnAnswerEndsAtItsLimitOrOnCancel) {
  answer("desktop/email/login/", peers::HttpResponse::no_reply());
  auto signing_in = start("desktop_sign_in_credentials", {{"intent", "login"}, {"email", "a@b.c"}, {"password", "p"}});
  wait_for_requests(1);
  peers::poll_until([&] { return clock_.sleepers() > 0; }, peers::kWaitTimeout, 2ms);
  clock_.advance(44s);
  EXPECT_EQ(signing_in.wait_for(20ms), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(wait(signing_in), "error: Sign-in timed out. Please try again.");
  EXPECT_EQ(status(), R"({"status":"idle"})");

  auto again = start("desktop_sign_in_credentials", {{"intent", "login"}, {"email", "a@b.c"}, {"password", "p"}});
  wait_for_requests(2);
  EXPECT_EQ(run("desktop_sign_in_cancel"), "null");
  EXPECT_EQ(wait(again), "error: Sign-in cancelled.");
}

TEST_F(EmailFlows, AServiceThatStallsGivesTheConnectionSentence) {
  settings_->request_timeout = 300ms;
  answer("desktop/password/reset/", peers::HttpResponse::no_reply());
  EXPECT_EQ(run("desktop_password_reset_request", {{"email", "ann@example.com"}}),
            "error: Could not connect. Check your connection and try again.");
  EXPECT_EQ(status(), R"({"status":"idle"})");
}

}  // namespace
