#pragma once
// Recovery of a native sub-agent's parent conversation: the service sends, with a control for a
// sub-agent whose parent no live runtime holds, the start data that resumes that parent as a warm
// runtime without a prompt. This checks it strictly against the control and turns it into
// execution-start data; the relay of the control starts it and waits for the recovered parent.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner {
class AgentRunner;
}

namespace app_lib::companion_core::cli_runner::native_parent_recovery {

using Value = nlohmann::json;

// The execution-start data, or the text of the first failed check.
std::expected<Value, std::string> recover_native_parent(const Value& request);
// {parent_native_id, tool_use_id} of the sub-agent a Claude parent is restored with.
Value restored_subagent_identity(const Value& request);
// Runs the execution start of the recovered parent's start data, as if the service had sent it;
// ends when the start returns. Its outcome shows in the runtime registry, where the control's
// relay looks for the recovered parent.
boost::asio::awaitable<void> start_recovered_parent(std::shared_ptr<AgentRunner> runner, Value start);

}  // namespace app_lib::companion_core::cli_runner::native_parent_recovery

namespace app_lib::companion_core::cli_runner::native_control_relay {

// Whether a live runtime's metadata and a recovery context agree on the conversation, project,
// install, adapter type and model (a missing key counts as null).
bool same_values_for_keys(const nlohmann::json& metadata, const nlohmann::json& context);

}  // namespace app_lib::companion_core::cli_runner::native_control_relay
