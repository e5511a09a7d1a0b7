#pragma once
// The one sign-in attempt of the process: the slot that a browser sign-in (and any other sign-in
// or recovery that talks to the service) holds while it runs.
//
// Lock order: an attempt's callback outcome before this slot; the slot before the companion's
// own locks. The slot is an asynchronous lock: hold it only in coroutines.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"

namespace shell {
class App;
}

namespace app_lib::desktop_signin::attempt_state {

inline constexpr std::string_view kCancelled = "Sign-in cancelled.";

struct ActiveAttempt {
  std::stop_source stop;  // a request stops the attempt (a browser attempt's loopback server)
  std::uint64_t id = 0;
};

// Managed state: the slot, read and changed only while `mutex` is held.
struct DesktopSignIn {
  base::async::AsyncMutex mutex;
  std::optional<ActiveAttempt> active;
};

// The slot registered with the shell; without one (a test app), one slot of the process.
std::shared_ptr<DesktopSignIn> slot_of(const shell::App& app);

// Attempt ids of this process: 1, 2, 3, ... never reused.
std::uint64_t next_attempt_id();

// The held slot while it still holds attempt `id`; else "Sign-in cancelled." (the lock released).
boost::asio::awaitable<std::expected<base::async::AsyncMutex::Guard, std::string>> require_current(
    DesktopSignIn& slot, std::uint64_t id);

}  // namespace app_lib::desktop_signin::attempt_state
