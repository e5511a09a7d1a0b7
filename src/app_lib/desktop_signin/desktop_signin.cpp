#include "app_lib/desktop_signin/desktop_signin.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/auth_token/signed_in.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/email_recovery/state.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/stop.hpp"
#include "base/log.hpp"
#include "base/net/error.hpp"
#include "base/net/http_server.hpp"
#include "base/net/url.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_signin {
namespace {

namespace as = attempt_state;
using boost::asio::awaitable;
using Result = std::expected<void, std::string>;

constexpr std::string_view kLog = "app_lib::desktop_signin";

std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("no random bytes");
}

bool is_value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- one browser attempt ----

enum class Outcome { Pending, Succeeded, Failed };

struct SignInAttempt {
  explicit SignInAttempt(shell::App a) : app(std::move(a)) {}
  shell::App app;
  std::shared_ptr<as::DesktopSignIn> slot;
  SignInSettings settings;
  std::string api_base;
  std::string state;
  std::string verifier;
  std::optional<std::string> token_at_start;
  std::uint64_t id = 0;
  std::stop_source shutdown;
  base::async::AsyncMutex outcome_mutex;
  Outcome outcome = Outcome::Pending;  // changed only while outcome_mutex is held
};

SignInSettings settings_of(const shell::App& app) { return sign_in_settings(app); }

using as::slot_of;

CompanionControl companion_of(const shell::App& app) {
  if (auto c = app.try_state<CompanionControl>()) return *c;
  CompanionControl c;
  c.stop = [](shell::App app) -> awaitable<Result> {
    auto core = app.try_state<companion_core::CompanionCore>();
    if (!core) co_return Result{};
    auto stopping = companion_core::lifecycle::stop_companion(*core);
    co_return co_await std::move(stopping);
  };
  c.start = [](shell::App app, std::string token, std::string api_base) -> awaitable<Result> {
    auto core = app.try_state<companion_core::CompanionCore>();
    if (!core) co_return Result{};
    auto starting = companion_core::lifecycle::start_companion(app, *core, std::move(token), std::move(api_base));
    co_return co_await std::move(starting);
  };
  return c;
}

base::net::RequestOptions request_options(const SignInAttempt& a) {
  base::net::RequestOptions o;
  o.timeout = a.settings.request_timeout;
  o.max_body_bytes = a.settings.max_reply_bytes;
  o.max_redirects = 0;  // a redirect would carry the Authorization header elsewhere
  return o;
}

base::net::Headers headers_with(std::optional<std::string_view> bearer, bool json_body) {
  base::net::Headers h = protocol_headers();
  if (json_body) h.emplace_back("Content-Type", "application/json");
  h.emplace_back("Accept", "application/json");
  if (bearer) h.emplace_back("Authorization", fmt::format("Bearer {}", *bearer));
  return h;
}

awaitable<std::expected<std::optional<std::string>, std::string>> load_stored(const shell::App& app) {
  auto loading = base::async::run_blocking([app] { return auth_token::load_token(app); });
  co_return co_await std::move(loading);
}

awaitable<Result> ensure_account_unchanged(const SignInAttempt& a) {
  auto loading = load_stored(a.app);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(stored.error());
  const bool same = (!*stored && !a.token_at_start) ||
                    (*stored && a.token_at_start && same_secret(**stored, *a.token_at_start));
  if (!same) co_return std::unexpected(std::string(kAccountChanged));
  co_return Result{};
}

awaitable<std::optional<std::string>> fetch_user_id(const SignInAttempt& a, std::string token) {
  auto asking = base::net::request("GET", a.api_base + "/api/v1/auth/user/", headers_with(token, false), {},
                                   request_options(a));
  auto reply = co_await std::move(asking);
  if (!reply || !reply->ok()) co_return std::nullopt;
  co_return parse_user_id(reply->body);
}

awaitable<void> fail_attempt(SignInAttempt& a, std::string message) {
  auto requiring = as::require_current(*a.slot, a.id);
  auto guard = co_await std::move(requiring);
  if (!guard) co_return;  // no longer current: nothing is reported
  a.slot->active.reset();
  raise_setup_window(a.app);
  (void)a.app.emit(kSignInFailedEvent, message);
}

awaitable<Result> restart_companion(const SignInAttempt& a, const std::string& token) {
  auto loading = load_stored(a.app);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored || !same_secret(**stored, token)) co_return std::unexpected(std::string(kRestartCancelled));
  const CompanionControl companion = companion_of(a.app);
  auto stopping = companion.stop(a.app);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  auto starting = companion.start(a.app, token, a.api_base);
  co_return co_await std::move(starting);
}

awaitable<Result> store_new_token(const SignInAttempt& a, const std::string& token) {
  auto storing = auth_token::store_signed_in_token(a.app, token);
  co_return co_await std::move(storing);
}

// The code for the account token, and what the new token means. The slot stays held throughout,
// so a cancel or a new start waits for the end.
awaitable<Result> exchange_code(SignInAttempt& a, std::string code) {
  auto requiring = as::require_current(*a.slot, a.id);
  auto slot_guard = co_await std::move(requiring);
  if (!slot_guard) co_return std::unexpected(std::string(as::kCancelled));
  {
    auto checking = ensure_account_unchanged(a);
    if (auto same = co_await std::move(checking); !same) co_return same;
  }
  std::optional<std::string> previous_id;
  if (a.token_at_start) {
    auto fetching = fetch_user_id(a, *a.token_at_start);
    previous_id = co_await std::move(fetching);
  }

  nlohmann::ordered_json body{{"code", code}, {"code_verifier", a.verifier}};
  const std::optional<std::string_view> bearer =
      a.token_at_start ? std::optional<std::string_view>(*a.token_at_start) : std::nullopt;
  auto posting = base::net::request("POST", a.api_base + "/api/v1/auth/desktop/token/", headers_with(bearer, true),
                                    body.dump(), request_options(a));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(fmt::format("token request failed: {}", reply.error().text()));
  if (!reply->ok())
    co_return std::unexpected(
        fmt::format("token endpoint returned {} {}", reply->status, base::net::status_reason(reply->status)));
  auto token = parse_token_response(reply->body);
  if (!token) co_return std::unexpected(token.error());
  if (token->empty()) co_return std::unexpected(std::string("token endpoint returned an empty token"));
  {
    auto checking = ensure_account_unchanged(a);
    if (auto same = co_await std::move(checking); !same) co_return same;
  }

  if (!a.token_at_start) {
    auto storing = store_new_token(a, *token);
    if (auto stored = co_await std::move(storing); !stored) co_return stored;
    announce_token_updated(a.app);
    co_return Result{};
  }

  auto fetching = fetch_user_id(a, *token);
  const std::optional<std::string> new_id = co_await std::move(fetching);
  {
    auto logging_out = base::net::request("POST", a.api_base + "/api/v1/auth/logout/", headers_with(bearer, false),
                                          {}, request_options(a));
    (void)co_await std::move(logging_out);
  }

  if (previous_id && new_id && *previous_id == *new_id) {
    auto storing = store_new_token(a, *token);
    if (auto stored = co_await std::move(storing); !stored) co_return stored;
    auto restarting = restart_companion(a, *token);
    if (auto restarted = co_await std::move(restarting); !restarted)
      base::log::warn(kLog, "[desktop_signin] companion restart after token rotation failed: {}", restarted.error());
    (void)a.app.emit(kTokenUpdatedEvent, nullptr);
    co_return Result{};
  }

  base::log::info(kLog, "[desktop_signin] account switch — handing off to the webview teardown");
  const CompanionControl companion = companion_of(a.app);
  auto stopping = companion.stop(a.app);
  if (auto stopped = co_await std::move(stopping); !stopped) co_return stopped;
  auto storing = store_new_token(a, *token);
  if (auto stored = co_await std::move(storing); !stored) co_return stored;
  (void)a.app.emit(kAccountSwitchedEvent, nullptr);
  co_return Result{};
}

base::net::HttpResponse page(bool success) {
  auto r = base::net::HttpResponse::text(200, success ? success_page() : failure_page());
  for (auto& [name, value] : r.headers)
    if (name == "Content-Type" || name == "content-type") value = "text/html; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

base::net::HttpResponse page_of(Outcome outcome) { return page(outcome == Outcome::Succeeded); }

awaitable<base::net::HttpResponse> serve_callback(std::shared_ptr<SignInAttempt> a, std::string target) {
  std::optional<std::string_view> query;
  if (auto q = target.find('?'); q != std::string::npos) query = std::string_view(target).substr(q + 1);
  CallbackDecision decision = decide_callback(a->state, query);
  if (decision.kind == CallbackDecision::Kind::Reject) co_return page(false);

  auto locking = a->outcome_mutex.lock();
  auto outcome_guard = co_await std::move(locking);
  if (a->outcome != Outcome::Pending) co_return page_of(a->outcome);
  if (decision.kind == CallbackDecision::Kind::Fail) {
    auto failing = fail_attempt(*a, decision.text);
    co_await std::move(failing);
    a->outcome = Outcome::Failed;
    a->shutdown.request_stop();
    co_return page(false);
  }
  auto exchanging = exchange_code(*a, std::move(decision.text));
  auto exchanged = co_await std::move(exchanging);
  if (exchanged) {
    a->outcome = Outcome::Succeeded;
    a->shutdown.request_stop();
    co_return page(true);
  }
  base::log::error(kLog, "[desktop_signin] exchange failed: {}", exchanged.error());
  auto failing = fail_attempt(*a, std::string(kCouldNotFinish));
  co_await std::move(failing);
  a->outcome = Outcome::Failed;
  a->shutdown.request_stop();
  co_return page(false);
}

// Runs the attempt's server until its shutdown or its deadline, then empties the slot.
awaitable<void> supervise_attempt(std::shared_ptr<SignInAttempt> a, std::shared_ptr<base::net::HttpServer> server) {
  base::async::Clock& clock = a->settings.clock ? *a->settings.clock : base::async::real_clock();
  server->start([](std::string error) {
    base::log::error(kLog, "[desktop_signin] server error: {}", error);
  });
  auto waiting = base::async::wait_for_stop(a->shutdown.get_token());
  auto ended = co_await base::async::with_timeout(clock, a->settings.deadline, std::move(waiting));
  if (ended) {
    (void)server->stop_accepting();  // the answer in progress still goes out
  } else {
    (void)server->stop();
    base::log::warn(kLog, "[desktop_signin] attempt {} timed out", a->id);
    auto locking = a->outcome_mutex.lock();
    auto outcome_guard = co_await std::move(locking);
    if (a->outcome == Outcome::Pending) {
      auto failing = fail_attempt(*a, std::string(kTimedOut));
      co_await std::move(failing);
      a->outcome = Outcome::Failed;
    }
  }
  server.reset();
  auto locking = a->slot->mutex.lock();
  auto slot_guard = co_await std::move(locking);
  if (a->slot->active && a->slot->active->id == a->id) a->slot->active.reset();
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

SignInSettings sign_in_settings(const shell::App& app) {
  if (auto s = app.try_state<SignInSettings>()) return *s;
  return SignInSettings{};
}

// Brings a visible setup window forward (the shell's window records take changes from any thread).
void raise_setup_window(shell::App app) {
  auto setup = app.window("setup");
  if (setup && setup->visible) app.set_focus("setup");
}

void announce_token_updated(shell::App app) {
  raise_setup_window(app);
  (void)app.emit(kTokenUpdatedEvent, nullptr);
}

awaitable<Result> complete_credential_sign_in(shell::App app, std::string token,
                                              std::optional<std::string> expected_state) {
  auto recovery = app.try_state<email_recovery::state::EmailRecovery>();
  if (!recovery) co_return std::unexpected(std::string(email_recovery::state::kChanged));
  auto storing = base::async::run_blocking(
      [&] { return recovery->finish_and_store_token(app, expected_state, token); });
  if (auto stored = co_await std::move(storing); !stored) co_return stored;
  if (auto reset = app.try_state<auth_token::AccountReset>()) {
    auto resetting = reset->reset_for_account();
    co_await std::move(resetting);
  }
  announce_token_updated(app);
  co_return Result{};
}

base::net::Headers protocol_headers() { return {{std::string(kProtocolHeader), std::string(kProtocolValue)}}; }

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  return base64url(bytes.data(), bytes.size());
}

std::string pkce_verifier() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::array<unsigned char, 64> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

bool is_channel_api_origin(release_channel::Channel channel, std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  if (channel == release_channel::Channel::Local)
    return text == "http://localhost:8001" || text == "http://127.0.0.1:8001" || text == "http://[::1]:8001";
  return text == release_channel::api_origin(channel);
}

std::expected<std::string, std::string> validate_api_url(release_channel::Channel channel, std::string_view text) {
  const auto mismatch = [] { return std::unexpected(std::string(kAddressMismatch)); };
  if (text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos) return mismatch();
  while (text.ends_with('/')) text.remove_suffix(1);
  auto url = base::net::parse_url(text);
  if (!url || url->has_userinfo || url->target != "/" || url->websocket()) return mismatch();
  for (char& c : url->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string full = url->str();
  if (!is_channel_api_origin(channel, full)) return mismatch();
  while (full.ends_with('/')) full.pop_back();
  return full;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  bool seen = false;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    const std::string_view piece_key = piece.substr(0, eq);
    if (piece_key == key) {
      if (seen) return std::nullopt;
      seen = true;
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view value = piece.substr(eq + 1);
      for (char c : value)
        if (!is_value_char(c)) return std::nullopt;
      found = std::string(value);
    }
    start = end + 1;
  }
  return found;
}

CallbackDecision decide_callback(std::string_view expected_state, std::optional<std::string_view> query) {
  using K = CallbackDecision::Kind;
  if (!query) return {};
  const auto count = [&](std::string_view key) {
    int n = 0;
    std::size_t start = 0;
    while (start <= query->size()) {
      std::size_t end = query->find('&', start);
      if (end == std::string_view::npos) end = query->size();
      const std::string_view piece = query->substr(start, end - start);
      if (piece.substr(0, piece.find('=')) == key) ++n;
      start = end + 1;
    }
    return n;
  };
  std::optional<std::string> values[3];
  const std::string_view keys[3] = {"state", "code", "error"};
  for (int i = 0; i < 3; ++i) {
    const int n = count(keys[i]);
    if (n > 1) return {};
    if (n == 1) {
      values[i] = query_param(*query, keys[i]);
      if (!values[i]) return {};  // no "=", or a character outside the allowed set
    }
  }
  const auto& [state, code, error] = values;
  if (!state || !same_secret(*state, expected_state)) return {};
  if (!code) {
    if (error == "oauth_failed") return {K::Fail, "Google sign-in could not finish. Please try again."};
    if (error == "oauth_cancelled") return {K::Fail, "Google sign-in was cancelled. Please try again."};
    return {};
  }
  if (error || code->empty()) return {};
  return {K::Exchange, *code};
}

std::expected<std::string, std::string> parse_token_response(std::string_view body) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected(fmt::format("invalid token response: {}", why));
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return invalid(e.what());
  }
  if (!doc.is_object()) return invalid("invalid type: expected struct TokenResponse");
  const auto it = doc.find("token");
  if (it == doc.end()) return invalid("missing field `token`");
  if (!it->is_string()) return invalid("invalid type: expected a string");
  return it->get<std::string>();
}

std::optional<std::string> parse_user_id(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("id");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

awaitable<Result> start_sign_in(shell::App app, std::optional<std::string> provider, std::string api_url,
                                std::optional<bool> newsletter_consent) {
  if (provider && provider->empty()) provider.reset();
  if (provider && *provider != "google") co_return std::unexpected(std::string("Unsupported sign-in provider."));
  // Tokens go to this address: only the running channel's own service may have them.
  auto api_base = validate_api_url(release_channel::current_channel(app), api_url);
  if (!api_base) co_return std::unexpected(api_base.error());
  const std::string authorize = *api_base + "/api/v1/auth/desktop/authorize/";
  if (!base::net::parse_url(authorize)) co_return std::unexpected(std::string("Could not start sign-in. Please try again."));

  auto slot = slot_of(app);
  auto locking = slot->mutex.lock();
  auto slot_guard = co_await std::move(locking);
  if (slot->active) co_return Result{};  // the running attempt goes on untouched

  auto cleaning = base::async::run_blocking([app] { return auth_token::account_change_guard(app).clear_recovery(app); });
  if (auto cleared = co_await std::move(cleaning); !cleared) co_return cleared;
  auto loading = load_stored(app);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(stored.error());

  auto a = std::make_shared<SignInAttempt>(app);
  a->slot = slot;
  a->settings = settings_of(app);
  a->api_base = *api_base;
  a->token_at_start = *stored;

  base::net::HttpRouter router;
  base::net::HttpHandler callback = [a](base::net::HttpRequest& request) -> awaitable<base::net::HttpResponse> {
    auto serving = serve_callback(a, request.target);
    co_return co_await std::move(serving);
  };
  router.add({.path = "/cb", .handlers = {{"GET", callback}}, .allow_origin = true});
  auto executor = base::async::default_runtime().executor();
  auto bound = base::net::HttpServer::bind(executor, "127.0.0.1", 0, std::move(router));
  if (!bound) co_return std::unexpected(fmt::format("loopback bind failed: {}", bound.error().text));
  std::shared_ptr<base::net::HttpServer> server = std::move(*bound);
  const std::uint16_t port = server->port();

  a->state = random_token();
  a->verifier = pkce_verifier();
  std::string url = fmt::format("{}?port={}&state={}&code_challenge={}&code_challenge_method=S256", authorize, port,
                                a->state, code_challenge(a->verifier));
  if (provider) {
    url += fmt::format("&provider={}&native_error_callback=1", form_encode(*provider));
    if (newsletter_consent.value_or(false)) url += "&newsletter_consent=1";
  }
  a->id = as::next_attempt_id();
  const std::uint64_t id = a->id;
  std::stop_source stop = a->shutdown;
  base::async::spawn(executor, supervise_attempt(a, server), "app_lib::desktop_signin");
  slot->active = as::ActiveAttempt{stop, id};
  slot_guard.unlock();
  base::log::info(kLog, "[desktop_signin] listening on 127.0.0.1:{} (attempt {})", port, id);

  if (auto opened = app.open_url(url); !opened) {
    auto relocking = slot->mutex.lock();
    auto again = co_await std::move(relocking);
    if (slot->active && slot->active->id == id) {
      slot->active->stop.request_stop();
      slot->active.reset();
    }
    co_return std::unexpected(std::string("Could not open your browser. Please try again."));
  }
  co_return Result{};
}

awaitable<void> cancel_sign_in(shell::App app) {
  auto slot = slot_of(app);
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  if (!slot->active) co_return;
  slot->active->stop.request_stop();
  base::log::info(kLog, "[desktop_signin] cancelled attempt {}", slot->active->id);
  slot->active.reset();
}

}  // namespace app_lib::desktop_signin
