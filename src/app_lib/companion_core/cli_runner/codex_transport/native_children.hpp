#pragma once
// The native children of one Codex runtime: the sub-agent threads the app server runs below the
// runtime's own (root) thread. The registry records them from the app server's notifications,
// discovers and resumes the ones the companion missed, sends their work to the service as
// native sub-agent events on the runtime's event channel, and carries the native requests
// (thread/list, thread/resume, turn/start, turn/steer, turn/interrupt) with their replies.
//
// Threading: every member has its own lock; an operation holds only the locks it names, never
// across an await, except `discovery_lock` (one whole discovery pass) and a child's `input_lock`
// (one whole input action), which are asynchronous. Lock order where two are held: relay state,
// then children, then stream, then turn index; children before identity table, resume queue and
// activity hints. `pending_requests` is taken alone. Any function may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"
#include "app_lib/companion_core/cli_runner/native_children.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace base::async {
class Clock;
}
namespace app_lib::companion_core::cli_runner::codex_transport {
struct NativeTranscriptState;
}

namespace app_lib::companion_core::cli_runner::codex_transport::native_children {

using Value = nlohmann::json;
using cli_runner::native_children::MessageBuffer;

struct NativeChildEntry {
  std::optional<std::uint64_t> last_context_used;
  std::optional<std::uint64_t> last_context_window;
  std::string parent_native_id;
  std::string status = "running";
  std::optional<std::string> model;
  std::optional<std::string> active_turn_id;
  std::shared_ptr<base::async::AsyncMutex> input_lock = std::make_shared<base::async::AsyncMutex>();
  std::uint64_t generation = 0;
};

// One control relayed through the parent agent, awaiting its provider receipt.
struct PendingNativeControl {
  std::optional<double> sent_at;
  std::optional<double> call_seen_at;
  std::string native_id;
  std::string message;
  std::optional<std::string> tool_item_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> call_id;
  std::chrono::steady_clock::time_point created;
  std::string_view method;  // "interruptAgent" or "followupTask"
  bool dispatched = false;
};

// A follow-up the parent's tool accepted, kept until the child shows it arrived.
struct AcceptedFollowup {
  std::string request_id;
  std::string native_id;
  std::string message;
  std::chrono::steady_clock::time_point accepted;
};

struct NativeControlRelayState {
  std::map<std::string, PendingNativeControl> pending_controls;
  std::set<std::string> relay_only_children;
  // Receipt buffers (bounded, oldest dropped first).
  std::deque<std::pair<double, Value>> raw_items;                    // 256
  std::deque<std::pair<std::string, double>> recent_function_calls;  // 512
  std::deque<std::string> claimed_call_ids;                         // 512
  std::deque<AcceptedFollowup> accepted_followups;                  // 128, at most 3600 s old
};

struct NativeChildSnapshot {
  std::string native_id;
  std::string parent_native_id;
  std::string identity;
  std::optional<std::string> turn_id;
  std::optional<std::string> tool_use_id;  // always absent for Codex
  std::string provider = "codex";
  std::string run_identity_source = "provider_turn";
};

struct NativeChildRegistry {
  NativeChildRegistry(std::string root, SessionEvents events, base::async::Clock& clock)
      : root_thread_id(std::move(root)), events(std::move(events)), clock(&clock) {}

  const std::string root_thread_id;
  const SessionEvents events;
  base::async::Clock* const clock;

  std::mutex stream_mutex;
  MessageBuffer stream;
  std::mutex turn_index_mutex;
  std::map<std::pair<std::string, std::string>, std::string> turn_index;
  std::mutex relay_mutex;
  NativeControlRelayState relay_state;
  std::mutex children_mutex;
  std::map<std::string, NativeChildEntry> children;
  std::mutex pending_mutex;
  std::map<std::uint64_t, base::async::OneshotSender<Value>> pending_requests;
  std::mutex resume_mutex;
  std::vector<std::string> resume_queue;
  std::mutex hints_mutex;
  std::deque<std::pair<std::string, std::string>> activity_hints;
  base::async::AsyncMutex discovery_lock;
  std::mutex identity_mutex;
  std::map<std::string, std::string> identity_table;
  std::mutex flags_mutex;
  bool discovery_running = false;
  bool discovery_again = false;
  std::atomic<bool> closed{false};
  std::atomic<bool> descendants_hinted{false};
  // The parent's transcript watch (its own locks); set by the thread start before any task runs,
  // null where a registry is built without one.
  std::shared_ptr<NativeTranscriptState> transcript;

  static constexpr std::size_t kTurnIndexBound = 2047;
  static constexpr std::size_t kActivityHintBound = 256;
};

using Children = std::map<std::string, NativeChildEntry>;

// --- registry queries and changes ---
std::size_t child_snapshot_count(NativeChildRegistry& registry);
std::vector<NativeChildSnapshot> snapshot_children(NativeChildRegistry& registry);
bool note_discovery_request(NativeChildRegistry& registry);
std::vector<std::string> take_resume_queue(NativeChildRegistry& registry);
bool is_known_child(NativeChildRegistry& registry, const std::string& native_id);
NativeChildEntry* find_child(Children& children, const std::string& native_id);
bool is_own_thread(const NativeChildRegistry& registry, const std::string& thread_id, const Children& children);
// True while a relayed control created less than 120 s ago awaits its receipt.
bool has_recent_pending_control(NativeChildRegistry& registry);
void close_registry(NativeChildRegistry& registry);
std::string first_identity_for_native_id_locked(NativeChildRegistry& registry, const std::string& native_id,
                                                const std::string& candidate);

// --- notifications and events ---
// True when the message was a reply to a native request or concerned a registered child.
bool handle_child_notification(NativeChildRegistry& registry, const Value& message);
void emit_child_event(NativeChildRegistry& registry, Value event, const Value& context,
                      const std::optional<std::string>& model);
void emit_child_state_event(NativeChildRegistry& registry, const std::string& native_id, const NativeChildEntry& entry,
                            const std::string& event_name, const Value& context,
                            const std::optional<std::string>& message_text, const std::optional<std::string>& prompt);
// The caller holds `children_mutex`.
void register_started_child(NativeChildRegistry& registry, const std::string& child_id, const std::string& parent_id,
                            const Value& context, const std::optional<std::string>& prompt, Children& children);
void emit_context_usage(NativeChildRegistry& registry, const std::string& native_id, NativeChildEntry& entry,
                        std::optional<std::uint64_t> used, std::optional<std::uint64_t> window, const Value& context);
// False when it registered the listed thread; true to keep it for a later sweep. The caller holds
// `children_mutex`.
bool register_listed_thread(NativeChildRegistry& registry, Children& children, const Value& element);
std::optional<std::string> spawn_agent_title(const Value& thread);
std::optional<std::string> spawn_accepted_task_id(const Value& thread);
bool is_transcript_item(const Value& item);
Value native_subagent_event(const std::string& event_name, const std::string& native_id, const std::string& parent_id);
// {id "tool:"+id, role, text "Using|Finished {tool}", final, activity_kind, tool_name, tool_input}.
Value describe_tool_activity(const std::string& call_id, const std::string& tool, bool completed, const Value& input);

// --- acknowledged requests ---
struct Rejected {
  std::optional<std::int64_t> code;
  std::string message;
};
struct Failed {
  std::string message;
};
using NativeRequestError = std::variant<Rejected, Failed>;
std::string error_text(const NativeRequestError& error);
inline constexpr std::string_view kDeliveryUnknownClosed = "Native transport closed; delivery unknown";
inline constexpr std::string_view kDeliveryUnknownTimeout = "Native request acknowledgement timed out; delivery unknown";
inline constexpr auto kAckTimeout = std::chrono::seconds(30);

using NativeResult = std::expected<Value, NativeRequestError>;
boost::asio::awaitable<NativeResult> request_with_ack(NativeChildRegistry& registry, const WriterQueue& outbound,
                                                      std::uint64_t id, std::string method, Value params);

// --- discovery and resume ---
using RequestIds = std::atomic<std::uint64_t>;
inline std::uint64_t take_id(RequestIds& ids) { return ids.fetch_add(1) + 1; }

boost::asio::awaitable<std::expected<void, std::string>> discover_native_descendants(
    std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound, std::shared_ptr<RequestIds> ids);
boost::asio::awaitable<std::expected<void, std::string>> discover_and_resume_children(
    std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound, std::shared_ptr<RequestIds> ids);
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> resume_native_child(
    std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound, std::string child_id, std::uint64_t id);

// --- input ---
// Input items to the child (a new turn, or steering its running turn); no input interrupts its
// running turn. True when something changed.
boost::asio::awaitable<std::expected<bool, NativeRequestError>> send_child_input(
    std::optional<std::vector<Value>> input, std::shared_ptr<NativeChildRegistry> registry, WriterQueue outbound,
    std::shared_ptr<RequestIds> ids, std::string child_id, std::optional<std::string> control_request_id);

}  // namespace app_lib::companion_core::cli_runner::codex_transport::native_children
