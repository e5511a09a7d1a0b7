#pragma once
// The service's controls of Codex child threads: delivery to a child of a live Codex runtime and
// the child check after its parent was recovered. A child not yet registered is looked for with
// one discovery pass and must be registered under its expected parent.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::control_delivery {

using Value = nlohmann::json;
using Outcome = std::expected<Value, std::string>;

// "pause" interrupts the child's turn; "instruct" and "resume" hand it `prompt`. Codex children
// take text only: attachment descriptors are not sent.
boost::asio::awaitable<Outcome> deliver(std::shared_ptr<RuntimeTransport> transport, Value request, std::string child,
                                        std::string action, std::string prompt, std::vector<Value> images);
// The child is known (after one discovery pass when needed) under `child_parent`.
boost::asio::awaitable<std::expected<void, std::string>> recover_child(std::shared_ptr<RuntimeTransport> transport,
                                                                       std::string child, std::string child_parent);

// A whole control against the registry: the parent is the live Codex runtime whose session is
// the request's `parent_native_id`.
boost::asio::awaitable<Outcome> relay_codex_control(RuntimeRegistry& registry, Value request);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::control_delivery
