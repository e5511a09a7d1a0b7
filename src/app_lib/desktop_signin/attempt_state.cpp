#include "app_lib/desktop_signin/attempt_state.hpp"

#include <atomic>

#include "shell/app.hpp"

namespace app_lib::desktop_signin::attempt_state {

std::shared_ptr<DesktopSignIn> slot_of(const shell::App& app) {
  if (auto s = app.try_state<DesktopSignIn>()) return s;
  static const auto process_slot = std::make_shared<DesktopSignIn>();
  return process_slot;
}

std::uint64_t next_attempt_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

boost::asio::awaitable<std::expected<base::async::AsyncMutex::Guard, std::string>> require_current(
    DesktopSignIn& slot, std::uint64_t id) {
  auto locking = slot.mutex.lock();
  auto guard = co_await std::move(locking);
  if (!slot.active || slot.active->id != id) co_return std::unexpected(std::string(kCancelled));
  co_return std::move(guard);
}

}  // namespace app_lib::desktop_signin::attempt_state
