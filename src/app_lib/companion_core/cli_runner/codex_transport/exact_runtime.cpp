#include "app_lib/companion_core/cli_runner/codex_transport/exact_runtime.hpp"

#include <memory>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace asio = boost::asio;

namespace {

RuntimeEntry* find_exact(RegistryTable& table, const ExactRuntimeRef& exact) {
  if (!exact.ticket) return nullptr;
  RuntimeEntry* entry = runtime_registry::find_entry(table, exact.key, exact.generation);
  if (!entry || !entry->close || *entry->close != *exact.ticket) return nullptr;
  return entry;
}

// Gives a lent-out transport back to its entry on every way out of the delivery: at the end, on
// an error, and when the call is abandoned (the coroutine frame is destroyed). Without a matching
// entry the turn just delivered is interrupted and the transport released.
struct GiveBack {
  std::shared_ptr<RuntimeRegistry> registry;
  ExactRuntimeRef exact;
  std::shared_ptr<RuntimeTransport> transport;

  // Whether it went back.
  bool under_lock(RegistryTable& table) {
    auto held = std::move(transport);
    if (!held) return true;
    if (RuntimeEntry* entry = find_exact(table, exact)) {
      entry->transport = std::move(held);
      return true;
    }
    held->interrupt();
    return false;
  }

  ~GiveBack() {
    if (!transport) return;
    if (auto table = registry->try_lock()) {
      under_lock(**table);
      return;
    }
    auto task = [](std::shared_ptr<RuntimeRegistry> r, ExactRuntimeRef e,
                   std::shared_ptr<RuntimeTransport> t) -> asio::awaitable<void> {
      auto locking = r->lock();
      auto table = co_await std::move(locking);
      GiveBack back{r, std::move(e), std::move(t)};
      back.under_lock(*table);
    };
    registry->spawn(task(registry, std::move(exact), std::move(transport)));
  }
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> LentOutTransport::deliver_turn(Value) {
  co_return std::unexpected(std::string("stdin is unavailable"));
}

asio::awaitable<std::expected<void, std::string>> deliver_turn(std::shared_ptr<RuntimeRegistry> registry,
                                                               ExactRuntimeRef exact, std::string prompt) {
  GiveBack back{registry, exact, nullptr};
  {
    auto locking = registry->lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = find_exact(*table, exact);
    if (!entry) co_return std::unexpected(std::string(kExactRuntimeDisappeared));
    back.transport = std::exchange(entry->transport, std::make_shared<LentOutTransport>());
  }
  std::expected<void, std::string> result = std::unexpected(std::string("stdin is unavailable"));
  if (back.transport) {
    auto delivering = back.transport->deliver_turn(Value(std::move(prompt)));
    result = co_await std::move(delivering);
  }
  auto locking = registry->lock();
  auto table = co_await std::move(locking);
  if (!back.under_lock(*table)) co_return std::unexpected(std::string(kExactRuntimeDisappearedWhileSending));
  co_return result;
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
