#pragma once
// The service's controls of Codex child threads: delivery to a child of a live Codex runtime and
// the child check after its parent was recovered. A child not yet registered is looked for with
// one discovery pass (bounded in time) and must be registered under its expected parent.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::control_delivery {

using Value = nlohmann::json;
using Outcome = std::expected<Value, std::string>;

// Prompt content (content blocks) from a prompt and attachment descriptors, or the error text.
using PrepareAttachments =
    std::function<boost::asio::awaitable<Outcome>(std::string prompt, std::vector<Value> images)>;

// How long a live parent may take to find a child it does not know yet (one discovery pass).
inline constexpr std::chrono::seconds kAncestryCheckLimit{30};
inline constexpr std::string_view kChildCheckTimedOut = "Native child recovery timed out";
inline constexpr std::string_view kNoAttachmentBuilder = "Could not prepare document attachments";

// "pause" interrupts the child's turn; "instruct" and "resume" hand it `prompt`, with `images`
// turned into content by `prepare` (no builder: the images fail the control, never dropped). A
// child that refuses direct input is reached through its parent, which passes text only.
boost::asio::awaitable<Outcome> deliver(std::shared_ptr<RuntimeTransport> transport, Value request, std::string child,
                                        std::string action, std::string prompt, std::vector<Value> images,
                                        PrepareAttachments prepare = {});
// The child is known (after one discovery pass when needed) under `child_parent`; the caller
// bounds it.
boost::asio::awaitable<std::expected<void, std::string>> recover_child(std::shared_ptr<RuntimeTransport> transport,
                                                                       std::string child, std::string child_parent);

// A whole control against the registry: the parent is the live Codex runtime whose session is
// the request's `parent_native_id`.
boost::asio::awaitable<Outcome> relay_codex_control(RuntimeRegistry& registry, Value request);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::control_delivery
