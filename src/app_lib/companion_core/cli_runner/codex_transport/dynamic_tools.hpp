#pragma once
// The companion's eager tools offered to Codex as dynamic tools. A second WebSocket to the same
// app server, the control connection, first lists the tools of the companion's own MCP server
// "korvel-core" (their schemas become the thread's `dynamicTools`), then carries every dynamic
// tool call on to that server with `mcpServer/tool/call`: the proxy.
//
// Tasks of one proxy: the writer (only sender on the control connection), the reader (only
// reader; completes the waiting calls), the dispatcher (allots control ids, 11 first) and one
// task per call. Queues are unbounded and never wait; the pending-reply table has its own
// ordinary mutex, held only to insert, take or clear entries. Every function may be called from
// any runtime thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::codex_transport::dynamic_tools {

using Value = nlohmann::json;

inline constexpr std::array<std::string_view, 5> kEagerToolNames = {"canvas_frame", "get_workspace_context", "ask_user",
                                                                    "desktop_interact", "update_task"};
inline constexpr std::string_view kControlClosed = "Codex control socket closed";
inline constexpr std::string_view kProxyUnavailable = "Codex dynamic-tool proxy is unavailable";
inline constexpr std::string_view kProxyStopped = "Codex dynamic-tool proxy stopped";
inline constexpr std::string_view kMissingSchemas = "korvel-core did not return every eager tool schema";
inline constexpr auto kPreloadBudget = std::chrono::seconds(2);
inline constexpr auto kOpeningReplyLimit = std::chrono::seconds(2);

// The open control connection; ids up to `next_control_id` are used.
struct DynamicToolControlSocket {
  Socket connection;
  std::uint64_t next_control_id = 10;
};

struct OpenedControl {
  DynamicToolControlSocket control;
  std::vector<Value> specs;  // the five eager specs, in the order of kEagerToolNames
};

struct EagerToolPreload {
  std::optional<DynamicToolControlSocket> control;  // only when the preload succeeded
  std::vector<Value> specs;                         // empty when it failed
};

// One message as compact JSON in a text frame; "send Codex control RPC: {error}".
boost::asio::awaitable<std::expected<void, std::string>> send_control_frame(base::net::WebSocket& socket, Value message);
// The whole reply to `id` within `limit` (one deadline for the whole wait); other messages are
// skipped, a message that is not JSON fails the wait.
boost::asio::awaitable<std::expected<Value, std::string>> wait_for_control_reply(base::net::WebSocket& socket,
                                                                                 base::async::Clock& clock,
                                                                                 std::uint64_t id,
                                                                                 std::chrono::nanoseconds limit);
// The eager specs of the first "korvel-core" entry of a `mcpServerStatus/list` result (0 to 5).
std::vector<Value> collect_eager_tool_specs(const Value& listing_result);
// Connects, initialises and lists korvel-core's tools.
boost::asio::awaitable<std::expected<OpenedControl, std::string>> open_control_socket(std::string url,
                                                                                      base::async::Clock& clock);
// The opening under its 2 s budget; logs the outcome; never fails.
boost::asio::awaitable<EagerToolPreload> preload_eager_tools(std::string url, base::async::Clock& clock);

// Replies awaited on the control connection, by control id. Once closed (the reader stopped),
// every slot is closed and new entries are refused.
class PendingControlReplies {
 public:
  bool insert(std::uint64_t id, base::async::OneshotSender<Value> slot);
  void remove(std::uint64_t id);
  // Hands `reply` to the slot of `id`; false when none waits.
  bool complete(std::uint64_t id, Value reply);
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, base::async::OneshotSender<Value>> slots_;
  bool closed_ = false;
};

// An unbounded queue whose consumer sees the end once every sending handle is gone: the last
// handle puts an end marker after the values already queued, so none is lost. Copies of a
// `QueueSender` are further sending ends of the same queue.
template <class T>
using MarkedChannel = base::async::Channel<std::optional<T>>;

template <class T>
class SenderEnd {
 public:
  explicit SenderEnd(std::shared_ptr<MarkedChannel<T>> channel) : channel_(std::move(channel)) {}
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;
  ~SenderEnd() { base::async::try_send(*channel_, std::optional<T>()); }
  // False once the consumer has ended.
  bool push(T value) const { return base::async::try_send(*channel_, std::optional<T>(std::move(value))); }

 private:
  std::shared_ptr<MarkedChannel<T>> channel_;
};
template <class T>
using QueueSender = std::shared_ptr<SenderEnd<T>>;

using ToolProxyQueue = QueueSender<DynamicToolCall>;
using ControlOutboundQueue = QueueSender<Value>;

// Creates the queues and the table and starts the writer, reader and dispatcher; returns the
// sending end of the call queue. Must be called on the runtime.
ToolProxyQueue start_tool_proxy(DynamicToolControlSocket control, WriterQueue codex, base::async::Clock& clock);

boost::asio::awaitable<void> run_proxy_task_a(Socket connection, std::shared_ptr<MarkedChannel<Value>> outbound);
boost::asio::awaitable<void> run_proxy_task_b(Socket connection, std::shared_ptr<PendingControlReplies> pending);
boost::asio::awaitable<void> run_proxy_task_c(std::shared_ptr<MarkedChannel<DynamicToolCall>> calls,
                                              ControlOutboundQueue outbound,
                                              std::shared_ptr<PendingControlReplies> pending, WriterQueue codex,
                                              std::uint64_t counter, base::async::Clock* clock);

// How long a call of `tool` waits for its control reply.
std::chrono::seconds reply_wait(const std::string& tool, const Value& arguments);
// `timeout_seconds` kept within 60..604800, plus 60; 86460 when absent or not a non-negative integer.
std::int64_t ask_user_deadline_seconds(const Value& arguments);

// Carries one call to korvel-core and answers Codex exactly once (unless the Codex queue closed).
boost::asio::awaitable<void> handle_dynamic_tool_call(DynamicToolCall call, ControlOutboundQueue outbound,
                                                      std::shared_ptr<PendingControlReplies> pending,
                                                      std::uint64_t control_id, WriterQueue codex,
                                                      base::async::Clock& clock);
// An MCP tool result as a dynamic-tool result.
Value convert_mcp_result(const Value& result);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::dynamic_tools
