#pragma once
// The companion run: the one long-lived task of a started companion. It builds what one signed-in
// session needs (link context, agent runner and workers, local event receiver, runtime refresh,
// message router), drives the service link until it ends, then tears everything down in a fixed
// order and marks the companion stopped.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/ws_client/ws_client.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core {
struct CompanionStateCell;
struct CompanionHandleSlot;
}  // namespace app_lib::companion_core
namespace app_lib::companion_core::cli_runner {
class AgentRunner;
}
namespace app_lib::companion_core::message_router {
struct GithubFrameWorkspace;
class Neighbours;
}  // namespace app_lib::companion_core::message_router

namespace app_lib::companion_core::companion_runtime {

class RunServices;
class ExactCloseService;

inline constexpr std::string_view kTarget = "app_lib::companion_core::companion_runtime";

struct RunInputs {
  shell::App app;
  std::shared_ptr<CompanionHandleSlot> handle_slot;
  std::shared_ptr<CompanionStateCell> state;
  std::shared_ptr<ExactCloseService> exact_close;  // null: no memory checkpoints
  ws_client::StopReceiver stop;
  std::string api_url;
  std::string ws_url;
  std::string token;
  std::shared_ptr<RunServices> services;
};

// Runs until the link loop ends; reports nothing (the state's `running` flag tells its end).
boost::asio::awaitable<void> run_companion(RunInputs inputs);

// The computer's name as the companion reports it (the hello's device_name), read on the
// blocking pool; empty when unknown, not valid UTF-8 or only white space.
boost::asio::awaitable<std::string> device_name();

// --- the link hooks ---

// The execution ids the hello announces: the registry's live runtimes, then the runner's table of
// active executions and its background tracker, then the starts waiting for dispatch.
boost::asio::awaitable<std::vector<std::string>> active_execution_ids(cli_runner::AgentRunner& runner);

// After every successful hello: replays the question broker, re-announces the last git frame's
// workspace, and refreshes the detected runtimes.
struct ConnectedHookParts {
  std::string child_path;
  std::string opencode_path;
  std::shared_ptr<cli_runner::AgentRunner> runner;
  std::shared_ptr<message_router::GithubFrameWorkspace> github_workspace;
  std::shared_ptr<message_router::Neighbours> neighbours;
};
boost::asio::awaitable<void> on_connected(const ConnectedHookParts& parts, ws_client::WsSender sender);

}  // namespace app_lib::companion_core::companion_runtime
