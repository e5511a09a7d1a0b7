#pragma once
// Service controls of a Codex runtime's native child: tried as direct input to the child first;
// a child the app server refuses direct input for (a multi-agent v2 sub-agent) is reached through
// its parent agent instead, which is asked to call its own collaboration tool exactly once. Such a
// relayed control is "queued"; the parent's tool call and output, its collaboration items and the
// child's own user message then settle it as provider receipts ("control_result" events).
//
// Threading: the relay state's lock is held only for short in-memory steps, never across a request
// to Codex; the children lock is taken inside it only to read a child's parent.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport::native_control_relay {

using Value = nlohmann::json;
using native_children::NativeChildRegistry;
using native_children::NativeControlRelayState;
using native_children::PendingNativeControl;
using native_children::RequestIds;

inline constexpr std::string_view kDirectInputRefused = "direct app-server input is not allowed for multi-agent v2 sub-agents";
inline constexpr std::string_view kAwaitingReceipt = "A native control is already awaiting its provider receipt";

using ControlOutcome = std::expected<Value, std::string>;

// Direct input first; relayed through the parent when the app server refuses it for the child.
boost::asio::awaitable<ControlOutcome> refuse_direct_child_input(std::shared_ptr<NativeChildRegistry> registry,
                                                                 WriterQueue outbound, std::shared_ptr<RequestIds> ids,
                                                                 std::string child_id,
                                                                 std::optional<std::string> followup,
                                                                 std::optional<std::string> request_id);
// The same for input items (none: interrupt the child's turn). Through the parent only text
// travels: input other than one text item then fails with kImageFollowUpRelay.
inline constexpr std::string_view kImageFollowUpRelay = "Image follow-ups are not supported for this Codex child";
boost::asio::awaitable<ControlOutcome> deliver_child_input(std::shared_ptr<NativeChildRegistry> registry,
                                                           WriterQueue outbound, std::shared_ptr<RequestIds> ids,
                                                           std::string child_id,
                                                           std::optional<std::vector<Value>> input,
                                                           std::optional<std::string> request_id);
// The control as an instruction turn of the parent agent.
boost::asio::awaitable<ControlOutcome> relay_control(std::shared_ptr<NativeChildRegistry> registry,
                                                     WriterQueue outbound, std::shared_ptr<RequestIds> ids,
                                                     std::string child_id, std::optional<std::string> followup,
                                                     std::optional<std::string> request_id);

// The instruction text for the parent (`message` is the record's marker line and follow-up).
std::string instruction_text(const std::string& marker, const std::string& child_id,
                             const std::optional<std::string>& message);
// Unix time in seconds with its fraction; 0 before 1970.
double unix_now_seconds(base::async::Clock& clock);

// --- provider receipts ---
// Every notification of the app server (and every parent transcript record, as
// "rawResponseItem/completed") passes here.
void read_raw_response_item(NativeChildRegistry& registry, const std::string& method, const Value& params);
// Settles pending controls from the buffered raw items; the relay state's lock is held.
void match_tool_receipts(NativeChildRegistry& registry, NativeControlRelayState& state);
void remember_accepted_followup(NativeControlRelayState& state, const std::string& request_id,
                                const PendingNativeControl& control, std::chrono::steady_clock::time_point now);
std::vector<std::string> pending_followups_for(const std::map<std::string, PendingNativeControl>& pending,
                                               const std::string& child_id, const std::string& text);
std::optional<PendingNativeControl> take_pending_control(NativeControlRelayState& state, const std::string& request_id);
std::string user_message_text(const Value& content);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::native_control_relay
