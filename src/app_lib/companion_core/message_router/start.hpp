#pragma once
// The works of the start-like frames, run by the start scheduler's tasks: each prepares the
// start payload and waits for the agent runner's execution start (or prewarm discard).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/message_router/context.hpp"

namespace app_lib::companion_core::message_router::start {

inline constexpr std::string_view kTarget = "app_lib::companion_core::message_router::start";

// Moves an object's space_id to _korvel_legacy_space_id (a null one is dropped).
Value context_space_id(Value value);
// Project when project_id is non-empty text; else space from _korvel_legacy_space_id (when the
// member exists at all) or space_id when non-empty text; else none.
StartScope start_scope(const Value& value);

// execution.start: GitHub frame check, trace mark, directory gate, execution start.
boost::asio::awaitable<void> run_execution_start(Value data, std::shared_ptr<const RouterContext> ctx);
// prompt.relay: a resume start built from the relayed message.
boost::asio::awaitable<void> run_prompt_relay(Value data, std::shared_ptr<const RouterContext> ctx);
// runtime.prewarm: the start context with is_prewarm true.
boost::asio::awaitable<void> run_prewarm(Value data, std::shared_ptr<const RouterContext> ctx);
// runtime.prewarm.discard: the prewarm discard of data.cli_session_id.
boost::asio::awaitable<void> run_prewarm_discard(Value data, std::shared_ptr<const RouterContext> ctx);

}  // namespace app_lib::companion_core::message_router::start
