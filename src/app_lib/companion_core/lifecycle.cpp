#include "app_lib/companion_core/lifecycle.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/companion_runtime.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::companion_core {

namespace asio = boost::asio;

CompanionCore::CompanionCore(Options options) : options_(std::move(options)) {}

base::async::Clock& CompanionCore::time() const {
  return options_.clock ? *options_.clock : base::async::real_clock();
}

asio::any_io_executor CompanionCore::executor() const {
  return options_.executor ? options_.executor : base::async::default_runtime().executor();
}

const platform::KnownFolders& CompanionCore::folders() const {
  return options_.folders ? *options_.folders : platform::known_folders();
}

namespace lifecycle {

namespace {

std::mutex g_image_store_mutex;
std::optional<LocalImageStore> g_image_store;

}  // namespace

std::expected<void, std::string> ensure_signed_in_account(const CompanionCore& core, const shell::App& app,
                                                          const std::string& token, std::string_view refusal) {
  if (!core.options().read_token) return std::unexpected(std::string(refusal));
  auto stored = core.options().read_token(app);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || **stored != token) return std::unexpected(std::string(refusal));
  return {};
}

std::expected<void, std::string> local_image_cache_dir(const CompanionCore& core, const shell::App& app) {
  auto local = core.folders().app_local_data_dir(app.config().identifier);
  if (!local) return std::unexpected(std::move(local.error()));
  std::lock_guard lock(g_image_store_mutex);
  if (!g_image_store) g_image_store = LocalImageStore{app, *local / "image-assets"};
  return {};
}

std::optional<LocalImageStore> local_image_store() {
  std::lock_guard lock(g_image_store_mutex);
  return g_image_store;
}

asio::awaitable<std::expected<void, std::string>> shutdown_companion(CompanionCore& core,
                                                                    std::chrono::nanoseconds limit) {
  auto& cell = *core.state;
  {
    auto locking = cell.mutex.lock();
    auto guard = co_await std::move(locking);
    std::optional<ws_client::StopSender> sender = std::move(cell.state.stop_signal);
    cell.state.stop_signal.reset();
    if (sender) {
      sender->send();  // a receiver that is already gone is no error
      base::log::info(kLifecycleTarget, "Companion shutdown signal sent");
    }
  }
  auto& clock = core.time();
  const auto deadline = clock.now() + limit;
  for (;;) {
    bool running = false;
    {
      auto locking = cell.mutex.lock();
      auto guard = co_await std::move(locking);
      running = cell.state.running;
    }
    if (!running) co_return std::expected<void, std::string>{};
    if (clock.now() >= deadline) co_return std::unexpected(std::string(kStillStopping));
    auto nap = clock.sleep_for(kStopPoll);
    co_await std::move(nap);
  }
}

asio::awaitable<std::expected<void, std::string>> stop_companion(CompanionCore& core) {
  auto locking = core.lifecycle->lock();
  auto guard = co_await std::move(locking);
  auto stopping = shutdown_companion(core, kStopLimit);
  auto result = co_await std::move(stopping);
  co_return result;
}

asio::awaitable<void> stop_at_exit(CompanionCore& core, std::chrono::nanoseconds limit) {
  std::expected<void, std::string> result;
  {
    auto locking = core.lifecycle->lock();
    auto guard = co_await std::move(locking);
    auto stopping = shutdown_companion(core, limit);
    result = co_await std::move(stopping);
  }
  if (!result) base::log::warn(kLifecycleTarget, "{}", result.error());
}

void stop_companion_at_exit(CompanionCore& core, std::chrono::nanoseconds limit) {
  try {
    base::async::default_runtime().block_on(stop_at_exit(core, limit));
  } catch (const std::exception& e) {
    base::log::warn(kLifecycleTarget, "{}", e.what());
  }
}

asio::awaitable<std::expected<void, std::string>> start_companion(shell::App app, CompanionCore& core,
                                                                 std::string token, std::string api_url) {
  using Result = std::expected<void, std::string>;
  if (auto registered = local_image_cache_dir(core, app); !registered) co_return registered;

  auto locking = core.lifecycle->lock();
  auto lifecycle_guard = co_await std::move(locking);

  if (auto guard = ensure_signed_in_account(core, app, token, kStartCancelled); !guard) co_return guard;

  {
    auto state_locking = core.state->mutex.lock();
    auto state_guard = co_await std::move(state_locking);
    // Only a companion that still runs is kept; one that was told to stop (Stopping) is waited
    // for below and started anew, so the caller never gets success with nothing running.
    const auto& s = core.state->state;
    if (s.running && s.stop_signal && s.token == token && s.api_url == api_url) co_return Result{};
  }

  auto stopping = shutdown_companion(core, kStopLimit);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;

  if (auto guard = ensure_signed_in_account(core, app, token, kStartCancelled); !guard) co_return guard;

  std::string ws_url = ws_client::companion_ws_url(api_url);

  std::shared_ptr<companion_runtime::ExactCloseService> exact_close;
  if (core.options().exact_close) {
    auto data_dir = core.folders().app_data_dir(app.config().identifier);
    exact_close = core.options().exact_close(data_dir, api_url, token);
  }

  auto [stop_tx, stop_rx] = ws_client::stop_signal();
  {
    auto state_locking = core.state->mutex.lock();
    auto state_guard = co_await std::move(state_locking);
    auto& s = core.state->state;
    s.token = token;
    s.api_url = api_url;
    s.ws_url = ws_url;
    s.running = true;
    s.stop_signal.reset();  // an older sender still present: its receiver sees the channel closed
    s.stop_signal.emplace(std::move(stop_tx));
  }

  companion_runtime::RunInputs inputs{
      .app = app,
      .handle_slot = core.handle,
      .state = core.state,
      .exact_close = std::move(exact_close),
      .stop = std::move(stop_rx),
      .api_url = std::move(api_url),
      .ws_url = std::move(ws_url),
      .token = std::move(token),
      .services = core.options().services,
  };
  base::async::spawn(core.executor(), companion_runtime::run_companion(std::move(inputs)),
                     companion_runtime::kTarget);
  if (core.options().start_browser_bridge) core.options().start_browser_bridge(app);
  co_return Result{};
}

asio::awaitable<std::expected<void, std::string>> restart_companion(shell::App app, CompanionCore& core,
                                                                   std::string token, std::string api_url) {
  auto stored = core.options().read_token ? core.options().read_token(app)
                                          : std::expected<std::optional<std::string>, std::string>{std::nullopt};
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored || **stored != token) co_return std::unexpected(std::string(kRestartCancelled));
  auto stopping = stop_companion(core);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  auto starting = start_companion(std::move(app), core, std::move(token), std::move(api_url));
  auto started = co_await std::move(starting);
  co_return started;
}

std::shared_ptr<CompanionCore> companion_state(const shell::App& app) {
  auto core = app.try_state<CompanionCore>();
  if (!core) {
    base::log::error(kLifecycleTarget, "state not managed: app_lib::companion_core::CompanionCore");
    std::abort();
  }
  return core;
}

}  // namespace lifecycle

}  // namespace app_lib::companion_core
