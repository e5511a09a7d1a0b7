#include "app_lib/auth_token/signed_in.hpp"

#include <mutex>

#include "app_lib/auth_token/auth_token.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::auth_token {
namespace {

// With no e-mail recovery state registered there is no attempt to discard: the guard only
// keeps stores and removals from interleaving.
class BuiltInGuard final : public AccountChangeGuard {
 public:
  std::expected<void, std::string> finish_and_store_token(const shell::App& app, std::string_view token) override {
    std::lock_guard lock(mutex_);
    return store_token(app, token);
  }
  std::expected<void, std::string> forget_for_sign_out(const shell::App& app) override {
    std::lock_guard lock(mutex_);
    remove_stored_token(app);
    return {};
  }

 private:
  std::mutex mutex_;
};

boost::asio::awaitable<void> reset_projects(const shell::App& app) {
  auto reset = app.try_state<AccountReset>();
  if (!reset) co_return;
  auto done = reset->reset_for_account();
  co_await std::move(done);
}

}  // namespace

AccountChangeGuard& account_change_guard(const shell::App& app) {
  if (auto guard = app.try_state<AccountChangeGuard>()) return *guard;
  static BuiltInGuard built_in;
  return built_in;
}

boost::asio::awaitable<std::expected<void, std::string>> store_signed_in_token(shell::App app, std::string token) {
  AccountChangeGuard& guard = account_change_guard(app);
  auto work = base::async::default_runtime().run_blocking([&] { return guard.finish_and_store_token(app, token); });
  std::expected<void, std::string> stored = co_await std::move(work);
  if (!stored) co_return stored;
  auto reset = reset_projects(app);
  co_await std::move(reset);
  co_return stored;
}

boost::asio::awaitable<std::expected<void, std::string>> sign_out(shell::App app) {
  AccountChangeGuard& guard = account_change_guard(app);
  auto work = base::async::default_runtime().run_blocking([&] { return guard.forget_for_sign_out(app); });
  std::expected<void, std::string> cleaned = co_await std::move(work);
  auto reset = reset_projects(app);
  co_await std::move(reset);
  co_return cleaned;
}

}  // namespace app_lib::auth_token
