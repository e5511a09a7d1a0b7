#pragma once
// Changes of the signed-in account: storing a newly signed-in token and signing out. Both pass
// the guard of the pending e-mail recovery (so an attempt never outlives a change of account)
// and then reset what belongs to the old account (the projects cache).
//
// Both are seams that other modules fill by registering managed state with the shell:
// - `AccountChangeGuard`: the e-mail recovery state. Without one registered, the built-in guard
//   serialises the changes under one process-wide lock; there is then no attempt to discard.
// - `AccountReset`: the projects cache. Without one registered, nothing is reset.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"

namespace app_lib::auth_token {

class AccountChangeGuard {
 public:
  virtual ~AccountChangeGuard() = default;
  // Under the guard's lock: discards any pending attempt (a failed clean-up is logged and does
  // not stop the store), then stores the token (store_token). The store's result.
  virtual std::expected<void, std::string> finish_and_store_token(const shell::App& app, std::string_view token) = 0;
  // Under the guard's lock: discards any pending attempt, then removes the stored token
  // (remove_stored_token, failures ignored). Fails only with the clean-up's error text.
  virtual std::expected<void, std::string> forget_for_sign_out(const shell::App& app) = 0;
  // Under the guard's lock: discards any pending attempt (a browser sign-in starts). Its
  // clean-up's error text.
  virtual std::expected<void, std::string> clear_recovery(const shell::App&) { return {}; }
};

class AccountReset {
 public:
  virtual ~AccountReset() = default;
  // Forgets everything fetched for the previous account. Does not fail.
  virtual boost::asio::awaitable<void> reset_for_account() = 0;
};

// The guard registered with the shell, or the built-in one.
AccountChangeGuard& account_change_guard(const shell::App& app);

// Stores a newly signed-in token through the guard; on success resets the projects cache.
// Error: the text of the store or of the guard (nothing is reset then).
boost::asio::awaitable<std::expected<void, std::string>> store_signed_in_token(shell::App app, std::string token);

// Signs out: removes the stored token through the guard, then resets the projects cache (also
// when the guard's clean-up failed). Error: only the text of a failed clean-up.
boost::asio::awaitable<std::expected<void, std::string>> sign_out(shell::App app);

}  // namespace app_lib::auth_token
