#pragma once
// The event stream of one OpenCode runtime (GET /event): reading and reconnecting it, the
// context windows of the server's models, the routing of each event (permission requests,
// child-session events, the root session's events) and the root session's event handling, which
// turns the server's vocabulary into session events, holding growing text parts as snapshots.
//
// Threading: the stream task handles one event at a time, strictly in the server's order; a child
// event that fetches from the server (up to 20 s) holds the next event back. The handling state's
// tables each have their own lock, held for one step and never together.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"

namespace app_lib::companion_core::cli_runner::server_transport {

namespace context_capacity {

// The context windows of one connection of the stream.
struct ContextWindowTable {
  std::map<std::pair<std::string, std::string>, std::uint64_t> model_windows;
  std::optional<Value> current_model;
  std::map<std::string, std::uint64_t> message_windows;  // at most 500, emptied when full
};

ContextWindowTable parse_context_windows(const Value& catalogue);
void track_context_window(ContextWindowTable& table, Value& event, const std::string& root_session_id);
Value model_ref(const std::string& provider, const std::string& model);

}  // namespace context_capacity

namespace sse {

inline constexpr std::size_t kMaxRoles = 500;

bool is_task_notice_part(const Value& part);
std::optional<std::string> latest_user_message_before(const std::map<std::string, std::string>& roles,
                                                      const std::string& message_id);

// Handles one event block (the event re-serialised on one "data: " line, or a raw block).
void handle_event(std::string_view block, const std::string& session_id, EventTables& tables,
                  std::atomic<bool>& stop_step_seen, std::atomic<bool>& stream_stop, const EventSender& sender);

namespace snapshots {
void stream_text_snapshot(const std::string& part_id, const std::string& text, EventTables& tables,
                          const std::string& session_id, const EventSender& sender);
void finish_text_part(const std::string& part_id, EventTables& tables, const std::string& session_id,
                      const EventSender& sender);
void flush_text_snapshots(EventTables& tables, const std::string& session_id, const EventSender& sender);
}  // namespace snapshots

// How long the stream waits; tests shorten nothing here, they drive the handle's clock.
struct StreamTimings {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds read{30'000};
  std::chrono::milliseconds provider{5'000};
};

// Answers one `permission.asked` event of the server (any session) in a task of its own; the
// permission path installs it. Without one, such a request is logged and left unanswered.
using PermissionRejecter = std::function<Task<void>(ServerAccess access, Value event, EventSender sender)>;
void set_permission_rejecter(PermissionRejecter rejecter);
PermissionRejecter permission_rejecter();

// Reads the stream until the cancel flag is set (false) or five connection attempts in a row
// fail (true).
// `opened` (when given) is set once the stream is open.
Task<bool> run_event_stream(std::shared_ptr<HandleCore> core, EventSender sender, StreamTimings timings = {},
                            std::shared_ptr<base::async::Event> opened = nullptr);

}  // namespace sse

namespace sse_lifecycle {

// Puts the new channel's sender into the stream slot (the old one is dropped) and starts the
// event-stream task for it.
void replace_event_stream(const std::shared_ptr<HandleCore>& core, SessionEvents events);
// When the stream gave up by itself: sets stream_ended and empties the stream slot.
void finish_event_stream(bool ended_by_itself, HandleCore& core);

}  // namespace sse_lifecycle

}  // namespace app_lib::companion_core::cli_runner::server_transport
