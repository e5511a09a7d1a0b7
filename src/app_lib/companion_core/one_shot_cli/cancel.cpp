#include "app_lib/companion_core/one_shot_cli/cancel.hpp"

#include "base/async/event.hpp"

namespace app_lib::companion_core::one_shot_cli::process {

// The flag is set before the wake-up; a waiter registers on the event and the event checks its
// own state under its lock, so a fire that falls between a waiter's first look at the flag and
// its registration is never missed.
struct CancelSignal::Shared {
  std::atomic<bool> flag{false};
  base::async::Event notify;
};

CancelSignal::CancelSignal() : shared_(std::make_shared<Shared>()) {}

void CancelSignal::signal_cancel() const {
  shared_->flag.store(true);
  shared_->notify.set();
}

bool CancelSignal::is_cancelled() const { return shared_->flag.load(); }

boost::asio::awaitable<void> cancelled(const CancelSignal& signal) {
  auto shared = signal.shared_;  // the wait keeps the parts alive, whatever the caller drops
  if (shared->flag.load()) co_return;
  co_await shared->notify.wait();
}

}  // namespace app_lib::companion_core::one_shot_cli::process
