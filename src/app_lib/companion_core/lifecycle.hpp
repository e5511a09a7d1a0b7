#pragma once
// The companion's lifecycle: the shared state through which the web UI starts, stops and
// restarts the companion of the signed-in account (CompanionCore), the account guard, the
// shut-down with its time limits, and the process-wide local image store registration.
//
//   auto core = std::make_shared<CompanionCore>(CompanionCore::Options{.services = services});
//   app.manage(core);                                                      // at start-up
//   co_await lifecycle::start_companion(app, *core, token, api_url);     // companion_start
//   co_await lifecycle::stop_companion(*core);                            // companion_stop
//   lifecycle::stop_companion_at_exit(*core, 10s);                        // the exit handler
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"
#include "shell/app.hpp"

namespace base::async {
class Clock;
}
namespace platform {
class KnownFolders;
}
namespace app_lib::companion_core::companion_runtime {
class RunServices;
class ExactCloseService;
}  // namespace app_lib::companion_core::companion_runtime

namespace app_lib::companion_core {

inline constexpr std::string_view kLifecycleTarget = "app_lib::companion_core::lifecycle";
inline constexpr std::string_view kStillStopping =
    "The previous companion is still stopping. Retry connecting once it has stopped.";
inline constexpr std::string_view kStartCancelled = "Companion start cancelled because the signed-in account changed";
inline constexpr std::string_view kRestartCancelled =
    "Companion restart cancelled because the signed-in account changed";
inline constexpr std::chrono::seconds kStopLimit{30};
inline constexpr std::chrono::seconds kExitStopLimit{10};
inline constexpr std::chrono::milliseconds kStopPoll{25};

struct CompanionState {
  std::optional<ws_client::StopSender> stop_signal;  // present while the run has not been told to stop
  std::string token;
  std::string api_url;
  std::string ws_url;
  bool running = false;  // from the hand-over to a run until that run has completely ended
};

// The state record under its asynchronous lock (shared with the run).
struct CompanionStateCell {
  base::async::AsyncMutex mutex;
  CompanionState state;  // touched only while `mutex` is held
};

// The application handle the current run stores when it begins.
struct CompanionHandleSlot {
  base::async::AsyncMutex mutex;
  std::optional<shell::App> app;
};

// Reads the stored account token: the token, none when none is stored, or the reading error.
using TokenReader = std::function<std::expected<std::optional<std::string>, std::string>(const shell::App&)>;
// Sets up the memory-checkpoint service for a start: the application data folder (or the text of
// the error resolving it), the API address and the token. Null when it cannot be set up.
using ExactCloseSetup = std::function<std::shared_ptr<companion_runtime::ExactCloseService>(
    const std::expected<std::filesystem::path, std::string>& data_dir, const std::string& api_url,
    const std::string& token)>;

class CompanionCore {
 public:
  struct Options {
    std::shared_ptr<companion_runtime::RunServices> services;
    TokenReader read_token;        // required
    ExactCloseSetup exact_close;   // empty: runs without memory checkpoints
    boost::asio::any_io_executor executor{};   // where runs are spawned; empty: the default runtime
    base::async::Clock* clock = nullptr;       // shut-down waits; null: the real clock
    const platform::KnownFolders* folders = nullptr;  // null: the process environment's
    // Starts the browser bridge when a companion starts; empty: no bridge.
    std::function<void(const shell::App&)> start_browser_bridge;
  };

  CompanionCore() : CompanionCore(Options{}) {}  // without a token reader every start is refused
  explicit CompanionCore(Options options);

  const std::shared_ptr<CompanionStateCell> state = std::make_shared<CompanionStateCell>();
  const std::shared_ptr<CompanionHandleSlot> handle = std::make_shared<CompanionHandleSlot>();
  const std::shared_ptr<base::async::AsyncMutex> lifecycle = std::make_shared<base::async::AsyncMutex>();

  const Options& options() const { return options_; }
  base::async::Clock& time() const;
  boost::asio::any_io_executor executor() const;
  const platform::KnownFolders& folders() const;

 private:
  Options options_;
};

namespace lifecycle {

// The account guard: the stored token must be exactly `token`. `refusal` is the start's or the
// restart's text.
std::expected<void, std::string> ensure_signed_in_account(const CompanionCore& core, const shell::App& app,
                                                          const std::string& token, std::string_view refusal);

// Starts the companion of `token` against `api_url` (waiting up to 30 s for the previous one to
// end). Success also when the same account and address already run.
boost::asio::awaitable<std::expected<void, std::string>> start_companion(shell::App app, CompanionCore& core,
                                                                          std::string token, std::string api_url);

// Fires the stop signal (if any) and waits until the run has cleared `running`, at most `limit`.
// Does not take the lifecycle lock: every caller holds it.
boost::asio::awaitable<std::expected<void, std::string>> shutdown_companion(CompanionCore& core,
                                                                             std::chrono::nanoseconds limit);
// shutdown_companion with 30 s under the lifecycle lock.
boost::asio::awaitable<std::expected<void, std::string>> stop_companion(CompanionCore& core);
// The application's exit: shutdown_companion with `limit` under the lifecycle lock; a failure is
// logged at warn. The blocking form waits on the calling thread (never a runtime thread).
boost::asio::awaitable<void> stop_at_exit(CompanionCore& core, std::chrono::nanoseconds limit);
void stop_companion_at_exit(CompanionCore& core, std::chrono::nanoseconds limit);

// companion_restart: the guard, a stop, then a start with the same account and address.
boost::asio::awaitable<std::expected<void, std::string>> restart_companion(shell::App app, CompanionCore& core,
                                                                            std::string token, std::string api_url);

// The local image store: the application handle and the "image-assets" folder of the local data
// folder, set once per process (the first registration wins).
struct LocalImageStore {
  shell::App app;
  std::filesystem::path folder;
};
std::expected<void, std::string> local_image_cache_dir(const CompanionCore& core, const shell::App& app);
std::optional<LocalImageStore> local_image_store();

// The shared state registered with the shell (a missing registration ends the process).
std::shared_ptr<CompanionCore> companion_state(const shell::App& app);

}  // namespace lifecycle

}  // namespace app_lib::companion_core
