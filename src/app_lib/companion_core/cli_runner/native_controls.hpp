#pragma once
// The service's controls of native sub-agents ("native_subagent.control"): each is handed to the
// provider relay and answered with exactly one "native_subagent.control_result" frame carrying the
// request's id. The relay of this build serves Codex children of live Codex runtimes.
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::native_controls {

using Value = nlohmann::json;

using RelayOutcome = std::expected<Value, std::string>;
using ProviderRelay = std::function<boost::asio::awaitable<RelayOutcome>(Value request)>;
using FrameSend = std::function<boost::asio::awaitable<void>(Value frame)>;

// The answer object: the relay's object, or {status "failed", error}; `request_id` always the
// request's (null when it has none).
Value control_result(const Value& request, RelayOutcome outcome);
boost::asio::awaitable<void> handle_native_control(Value request, ProviderRelay relay, FrameSend send);

// The relay for Codex children: the parent is the live Codex runtime whose session is the
// request's `parent_native_id`; a child not yet registered is looked for with one discovery pass
// and must be registered under its expected parent; "pause" interrupts the child's turn,
// "instruct" and "resume" hand it the `instruction`.
boost::asio::awaitable<RelayOutcome> relay_codex_control(RuntimeRegistry& registry, Value request);

}  // namespace app_lib::companion_core::cli_runner::native_controls
