#pragma once
// What a companion run takes from the neighbouring subsystems: the application's folders, the
// agent runner it builds, the workers and tasks it starts beside the link, and the process-wide
// registrations it makes. The application registers one RunServices at start-up; tests give
// recording doubles.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/ws_client/sender.hpp"

namespace app_lib::companion_core::cli_runner {
class AgentRunner;
namespace cli_login_env {
class LoginFolders;
}
}
namespace app_lib::companion_core::message_router {
class Neighbours;
}
namespace app_lib::companion_core::presentation_delivery {
class PresentationDeliveryRegistry;
}
namespace app_lib::companion_core::ws_client {
class PresentationLink;
}
namespace base::async {
class Clock;
}
namespace base::net {
class TlsContext;
}

namespace app_lib::companion_core::companion_runtime {

// The memory-checkpoint (exact close) service of a run, when the start could set one up.
class ExactCloseService {
 public:
  virtual ~ExactCloseService() = default;
  // Makes the runner close runtimes exactly (with checkpoints).
  virtual void install(cli_runner::AgentRunner& runner) = 0;
  // Starts the worker's tasks with the runner; not again once the worker has been shut down.
  virtual void start_worker(std::shared_ptr<cli_runner::AgentRunner> runner) = 0;
  // Shuts the worker down and waits until all its tasks have ended.
  virtual boost::asio::awaitable<void> shutdown_worker() = 0;
  // Lists, under the runtime registry's lock, the runtimes whose close was claimed for a
  // checkpoint, then carries those closes out one after the other.
  virtual boost::asio::awaitable<void> run_claimed_checkpoint_closes(cli_runner::AgentRunner& runner) = 0;
};

// The post-turn memory-capture worker of a run.
class MemoryCaptureWorker {
 public:
  virtual ~MemoryCaptureWorker() = default;
  virtual void start() = 0;                               // not again while one runs
  virtual boost::asio::awaitable<void> shutdown() = 0;    // waits until its task has ended
};

// The adapter bridge inputs of a run.
struct BridgeInputs {
  std::string api_url;
  std::string token;
  std::uint16_t event_port = 30680;
  // The application's saved extra Claude logins; null: only the default login.
  std::shared_ptr<const cli_runner::cli_login_env::LoginFolders> login_folders;
};

class RunServices {
 public:
  virtual ~RunServices() = default;

  // --- the application ---
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  // The registry of presentation deliveries and its side that the link uses; null when the
  // application has none.
  virtual std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentation_registry() = 0;
  virtual std::shared_ptr<ws_client::PresentationLink> presentation_link() = 0;

  // --- built per run ---
  // Starts the coding-app hand-off of this run (it logs and stays off when it cannot run).
  virtual void start_coding_app_handoff() = 0;
  // The adapter bridge configuration and the agent runner on it. Error: why the bridge could
  // not be configured.
  virtual std::expected<std::shared_ptr<cli_runner::AgentRunner>, std::string> build_agent_runner(
      const ws_client::sender::WsSender& outbound, const BridgeInputs& bridge) = 0;
  // The post-turn memory capture; error: why it cannot run.
  virtual std::expected<std::shared_ptr<MemoryCaptureWorker>, std::string> build_memory_capture(
      const std::filesystem::path& data_dir, const std::string& api_url, const std::string& token,
      std::shared_ptr<cli_runner::AgentRunner> runner) = 0;
  // The dictation polish host borrows the run's search path and OpenCode program, and gives
  // them back at teardown.
  virtual void lend_polish_host_paths(std::string child_path, std::string opencode_path) = 0;
  virtual void take_back_polish_host_paths() = 0;
  // The browser bridge (saved extension settings, native-messaging host) and the browser
  // extension setup's application handle: once per process each.
  virtual void start_browser_bridge() = 0;
  virtual void record_browser_extension_app() = 0;
  // The router's neighbours (direct sessions, git watchers, refresh, presentations, ...), for
  // the run signed in with `token` at the service `api_url`.
  virtual std::shared_ptr<message_router::Neighbours> router_neighbours(const ws_client::sender::WsSender& outbound,
                                                                        std::shared_ptr<cli_runner::AgentRunner> runner,
                                                                        const std::string& api_url,
                                                                        const std::string& token) = 0;
  // The periodic re-detection of agent runtimes; runs until its task is aborted.
  virtual boost::asio::awaitable<void> runtime_refresh_task(std::string child_path, std::string opencode_path,
                                                            ws_client::sender::WsSender outbound) = 0;
  // The event receiver's process-wide tables are reset at teardown.
  virtual void reset_event_receiver_tables() = 0;

  // --- settings of the link and the receiver (tests move them) ---
  virtual std::uint16_t receiver_port() { return 30680; }
  // Where the receiver serves its connections (the runtime's lanes); empty: the run's executor.
  virtual std::vector<boost::asio::any_io_executor> receiver_lanes() { return {}; }
  virtual base::async::Clock* clock() { return nullptr; }
  virtual std::shared_ptr<base::net::TlsContext> tls() { return nullptr; }
};

}  // namespace app_lib::companion_core::companion_runtime
