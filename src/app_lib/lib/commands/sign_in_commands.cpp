// The web UI's browser sign-in commands: start one, cancel whatever attempt runs.
#include "app_lib/desktop_signin/attempt_state.hpp"
#include "app_lib/desktop_signin/desktop_signin.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {
namespace {

using Result = boost::asio::awaitable<std::expected<void, std::string>>;

// The sign-up choices: {"newsletterConsent": bool} (a missing key is false), or an array of at
// most one boolean.
std::expected<bool, std::string> newsletter_consent(const nlohmann::json& choices) {
  const std::string prefix = "invalid args `signupChoices` for command `desktop_sign_in_start`: ";
  if (choices.is_null()) return false;
  if (choices.is_object()) {
    auto it = choices.find("newsletterConsent");
    if (it == choices.end()) return false;
    if (!it->is_boolean()) return std::unexpected(prefix + "invalid type, expected a boolean");
    return it->get<bool>();
  }
  if (choices.is_array()) {
    if (choices.size() > 1) return std::unexpected(prefix + "invalid length, expected struct SignupChoices with 1 element");
    if (choices.empty()) return false;
    if (!choices[0].is_boolean()) return std::unexpected(prefix + "invalid type, expected a boolean");
    return choices[0].get<bool>();
  }
  return std::unexpected(prefix + "invalid type, expected struct SignupChoices");
}

Result start_attempt(shell::App app, std::string api_url, std::optional<std::string> provider,
             std::optional<nlohmann::json> choices) {
  std::optional<bool> consent;
  if (choices) {
    auto read = newsletter_consent(*choices);
    if (!read) co_return std::unexpected(read.error());
    consent = *read;
  }
  auto starting = desktop_signin::start_sign_in(std::move(app), std::move(provider), std::move(api_url), consent);
  co_return co_await std::move(starting);
}

boost::asio::awaitable<void> cancel_attempt(shell::App app) {
  auto cancelling = desktop_signin::cancel_sign_in(std::move(app));
  co_await std::move(cancelling);
}

}  // namespace

void register_sign_in_commands(CommandTable& table) {
  table.add(async("desktop_sign_in_start", &start_attempt, AppHandle{}, Json<std::string>{"apiUrl"},
                  Json<std::optional<std::string>>{"provider"},
                  Json<std::optional<nlohmann::json>>{"signupChoices", "sign-up choices record"}));
  table.add(async("desktop_sign_in_cancel", &cancel_attempt, AppHandle{}));
}

}  // namespace app_lib::lib::commands
