#include "app_lib/lib/companion_services.hpp"

#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/companion_core/runtime_detect.hpp"

#include "app_lib/companion_core/presentation_delivery/commands.hpp"

#include "app_lib/companion_core/coding_app_handoff.hpp"
#include "app_lib/companion_core/korvel_browser/bridge.hpp"

#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/companion_core/adapter_bridge.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/event_receiver/event_results.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/cli_runner/claude_transport.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/services.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_checkpoint.hpp"
#include "app_lib/companion_core/cli_runner/runner_hooks.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/start_road.hpp"
#include "app_lib/companion_core/exact_close_setup.hpp"
#include "app_lib/companion_core/memory_capture/worker.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/router_neighbours.hpp"
#include "app_lib/companion_core/runtime_models.hpp"
#include "app_lib/companion_core/runtime_refresh.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "app_lib/lib/system_services.hpp"
#include "platform/known_folders.hpp"

#include "base/log.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace app_lib::lib {

namespace {

namespace cr = companion_core::companion_runtime;
namespace runner_ns = companion_core::cli_runner;

boost::asio::awaitable<void> send_to_service(companion_core::ws_client::WsSender outbound, nlohmann::json frame) {
  auto sending = companion_core::ws_client::sender::send_frame(outbound, std::move(frame));
  co_await std::move(sending);  // callers go on whatever the outcome
}

boost::asio::awaitable<void> stop_run_bridge(std::shared_ptr<companion_core::adapter_bridge::CompanionResources> resources) {
  auto stopping = companion_core::adapter_bridge::stop_bridge(*resources);
  co_await std::move(stopping);
}

// The receiver's port: KORVEL_EVENT_RECEIVER_PORT when it names one (1-65535), so copies of
// the program run side by side (tests) do not contend for the usual one.
std::uint16_t configured_receiver_port() {
  constexpr std::uint16_t kUsual = companion_core::event_receiver::kEventPort;
  const char* text = std::getenv("KORVEL_EVENT_RECEIVER_PORT");
  if (text == nullptr || *text == '\0') return kUsual;
  unsigned value = 0;
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value == 0 || value > 65535) {
    base::log::warn("app_lib::lib::companion_services", "KORVEL_EVENT_RECEIVER_PORT is not a port; using {}", kUsual);
    return kUsual;
  }
  return static_cast<std::uint16_t>(value);
}

// The program's side of a run.
class ProgramRunServices final : public cr::RunServices {
 public:
  std::uint16_t receiver_port() override { return port_; }
  std::expected<std::filesystem::path, std::string> resource_dir() override {
    auto exe = current_executable_path();
    if (!exe || !exe->has_parent_path()) return std::unexpected(std::string(platform::kUnknownPath));
    return exe->parent_path();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    return platform::known_folders().app_data_dir(kIdentifier);
  }
  std::shared_ptr<companion_core::presentation_delivery::PresentationDeliveryRegistry> presentation_registry() override {
    return companion_core::presentation_delivery::process_registry();
  }
  // The link hands the service's event results to the receiver's waiting requests.
  std::shared_ptr<companion_core::ws_client::PresentationLink> presentation_link() override {
    return std::make_shared<companion_core::event_receiver::EventResultLink>(
        companion_core::event_receiver::process_event_results(), companion_core::presentation_delivery::process_registry());
  }
  void start_coding_app_handoff() override { companion_core::coding_app_handoff::start(); }
  std::vector<boost::asio::any_io_executor> receiver_lanes() override { return base::async::default_runtime().lanes(); }
  // The agent runner of a run on the adapter bridge configuration, with the start road for the
  // three agent kinds. Kinds whose transport is not part of this build end their starts with a
  // failure frame that says so.
  std::expected<std::shared_ptr<companion_core::cli_runner::AgentRunner>, std::string> build_agent_runner(
      const companion_core::ws_client::WsSender& outbound, const cr::BridgeInputs& bridge) override {
    auto resources = companion_core::adapter_bridge::companion_resource_paths(resource_dir(), bridge.api_url,
                                                                             bridge.token, bridge.event_port);
    if (!resources) return std::unexpected(resources.error());
    std::shared_ptr<companion_core::adapter_bridge::CompanionResources> shared = std::move(*resources);
    shared->neighbours.login_folders = bridge.login_folders;
    runner_ns::CliRunnerOptions options;
    options.send = [outbound](nlohmann::json frame) { return send_to_service(outbound, std::move(frame)); };
    options.clock = clock();
    options.executor = base::async::default_runtime().executor();
    options.stop_bridge = [shared]() { return stop_run_bridge(shared); };
    options.service_credentials = [shared]() { return std::pair(shared->api_url, shared->account_token); };
    options.link = std::make_shared<const companion_core::ws_client::WsSender>(outbound);
    options.skills_folder = shared->skills_dir;
    options.login_folders = bridge.login_folders;
    // The readers reach idle maintenance, compaction reports and the agents' questions through
    // the runner, which exists only once the transports are built.
    auto slot = std::make_shared<runner_ns::runner_hooks::RunnerSlot>();
    runner_ns::start_road::StartRoadOptions road;
    road.resources = shared;
    // A checkpoint's summary turn is captured before the session readers forward anything.
    auto claude_hooks = runner_ns::runner_hooks::claude_reader_hooks(slot);
    claude_hooks.capture_turn_event = &runner_ns::exact_close_checkpoint::capture_summary_output_hook;
    runner_ns::claude_transport::fill_transport_services(road.transports, std::move(claude_hooks));
    runner_ns::server_transport::ReaderHooks opencode_hooks;
    opencode_hooks.capture_turn_event = &runner_ns::exact_close_checkpoint::capture_summary_output_hook;
    runner_ns::server_transport::fill_transport_services(road.transports, std::move(opencode_hooks));
    runner_ns::codex_transport::TransportOptions codex;
    codex.clock = clock();
    codex.hooks = runner_ns::runner_hooks::codex_reader_hooks(slot);
    codex.hooks.capture_turn_event = &runner_ns::exact_close_checkpoint::capture_summary_output_hook;
    runner_ns::codex_transport::fill_transport_services(road.transports, std::move(codex));
    // Whether a start's model takes images, from the catalogue last published to the service.
    road.model_image_input = [](const std::string& adapter_type, const std::string& model) -> std::optional<bool> {
      auto catalogue = companion_core::runtime_models::published_model_catalog();
      if (!catalogue) return std::nullopt;
      return runner_ns::model_supports_image_input(*catalogue, adapter_type, model);
    };
    options.launchers = runner_ns::start_road::launchers(std::move(road));
    options.mark_cancelled = [terminal = outbound.terminal](const std::string& execution_id) {
      if (terminal) terminal->suppress_assistant_capture(execution_id);
      // Its events waiting for the service's result end as cancelled, and so do its presentations.
      companion_core::event_receiver::process_event_results()->cancel_execution(execution_id);
      // The task holds the registry: a registry replaced meanwhile stays alive until it is done.
      auto cancel = [](std::shared_ptr<companion_core::presentation_delivery::PresentationDeliveryRegistry> registry,
                       std::string id) -> boost::asio::awaitable<void> {
        co_await companion_core::presentation_delivery::cancellation::cancel_execution(*registry, std::move(id));
      };
      base::async::spawn(base::async::default_runtime().executor(),
                         cancel(companion_core::presentation_delivery::process_registry(), execution_id),
                         "app_lib::companion_core::presentation_delivery::cancellation");
    };
    // A cancel or pause lets go of the execution's cursor control the way its terminal frame does.
    companion_core::ws_client::sender::set_cursor_control_release(
        [](const std::string& execution_id) { cursor_control::process_state()->release_execution(execution_id); });
    options.forget_cursor_control = &companion_core::ws_client::sender::release_cursor_control;
    auto runner = runner_ns::CliRunner::create(std::move(options));
    slot->set(runner);
    return std::shared_ptr<companion_core::cli_runner::AgentRunner>(std::move(runner));
  }
  // The capture worker of a run: its client and journal for the run's address and token; every
  // job reads the memory settings afresh from the run's resources.
  std::expected<std::shared_ptr<cr::MemoryCaptureWorker>, std::string> build_memory_capture(
      const std::filesystem::path& data_dir, const std::string& api_url, const std::string& token,
      std::shared_ptr<companion_core::cli_runner::AgentRunner>) override {
    // The run's resources are read at the first job and kept: one agent-token source serves
    // every job of the run. Only the worker's task calls this.
    auto resources = std::make_shared<std::shared_ptr<companion_core::adapter_bridge::CompanionResources>>();
    auto settings = [this, api_url, token,
                     resources]() -> std::optional<companion_core::adapter_bridge_memory::MemoryAgentContext> {
      if (!*resources) {
        auto paths = companion_core::adapter_bridge::companion_resource_paths(resource_dir(), api_url, token,
                                                                              receiver_port());
        if (!paths) return std::nullopt;
        *resources = std::move(*paths);
      }
      return companion_core::adapter_bridge_memory::clone_memory_context(**resources);
    };
    companion_core::memory_capture::worker::CaptureWorkerOptions options;
    options.clock = clock();
    options.blocking = &base::async::default_runtime();
    auto worker = companion_core::memory_capture::worker::CaptureWorker::create(data_dir, api_url, token,
                                                                              std::move(settings), std::move(options));
    if (!worker) return std::unexpected(std::move(worker.error()));
    return std::shared_ptr<cr::MemoryCaptureWorker>(std::move(*worker));
  }
  // The polish runs' search path and the shipped OpenCode program; kept after the run ends.
  void lend_polish_host_paths(std::string child_path, std::string opencode_path) override {
    companion_core::dictation_polish::process_host()->set_runner_environment(
        {std::move(child_path), std::move(opencode_path), companion_core::runtime_detect::starter_only()});
  }
  void take_back_polish_host_paths() override {}
  void start_browser_bridge() override {}
  void record_browser_extension_app() override {}
  std::shared_ptr<companion_core::message_router::Neighbours> router_neighbours(
      const companion_core::ws_client::WsSender& outbound, std::shared_ptr<companion_core::cli_runner::AgentRunner>,
      const std::string& api_url, const std::string& token) override {
    return companion_core::router_neighbours::make_link_neighbours(
        outbound, base::async::default_runtime().executor(), companion_core::presentation_delivery::process_registry(),
        api_url, token);
  }
  boost::asio::awaitable<void> runtime_refresh_task(std::string child_path, std::string opencode_path,
                                                    companion_core::ws_client::WsSender outbound) override {
    auto periodic = companion_core::runtime_refresh::periodic_refresh(
        companion_core::runtime_detect::runtime_store(), std::move(outbound), std::move(child_path),
        std::move(opencode_path));
    co_await std::move(periodic);
  }
  void reset_event_receiver_tables() override { companion_core::event_receiver::process_event_results()->close_all(); }

 private:
  const std::uint16_t port_ = configured_receiver_port();
};

}  // namespace

std::shared_ptr<cr::RunServices> program_run_services() { return std::make_shared<ProgramRunServices>(); }

std::shared_ptr<companion_core::CompanionCore> make_companion_core() {
  companion_core::CompanionCore::Options options;
  options.services = program_run_services();
  options.read_token = [](const shell::App& app) { return auth_token::load_token(app); };
  options.exact_close = [services = options.services](const std::expected<std::filesystem::path, std::string>& data_dir,
                                                      const std::string& api_url, const std::string& token) {
    // The memory agent's settings are read from the resources when an extraction needs them.
    auto settings = [services, api_url, token]() -> std::optional<companion_core::adapter_bridge_memory::MemoryAgentContext> {
      auto resources = companion_core::adapter_bridge::companion_resource_paths(services->resource_dir(), api_url,
                                                                                token, services->receiver_port());
      if (!resources) return std::nullopt;
      return companion_core::adapter_bridge_memory::clone_memory_context(**resources);
    };
    return companion_core::exact_close_setup::start_memory_checkpoints(data_dir, api_url, token, std::move(settings));
  };
  options.start_browser_bridge = [](const shell::App& app) { companion_core::korvel_browser::start_bridge(app); };
  return std::make_shared<companion_core::CompanionCore>(std::move(options));
}

}  // namespace app_lib::lib
