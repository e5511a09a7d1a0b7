#pragma once
// The OpenCode server transport: one local OpenCode server per agent runtime, driven over HTTP
// (sessions, prompts, compaction, JSON replies) and one server-sent-events stream (sse.hpp) whose
// events become session events, then the common stream events the service receives.
//
// The runtime's handle (`OpenCodeNativeHandle`) holds its shared members behind one shared core
// so the detached tasks (event stream, compaction) keep what they use alive without keeping the
// handle itself. The server's credentials live only in the Authorization value: the base address
// never carries them, so no request line, log line or error text can show them.
//
// Threading: every function may be called from any runtime thread. Locks of the core are plain
// mutexes held for in-memory steps only, never across a request or an await; no two are held at
// once except the child tree's lock taken inside the registry lock (see subagents.hpp).
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace base::async {
class Clock;
class Event;
}

namespace app_lib::companion_core::cli_runner::server_transport {

using Value = nlohmann::json;
template <class T>
using Task = boost::asio::awaitable<T>;
using Done = std::expected<void, std::string>;

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::server_transport";
inline constexpr std::string_view kSseTarget = "app_lib::companion_core::cli_runner::server_transport::sse";
inline constexpr std::string_view kSnapshotsTarget =
    "app_lib::companion_core::cli_runner::server_transport::sse::snapshots";

// The value a session event channel carries once its last sender has gone: the reader stops
// there (the channel itself drops buffered values when closed, so the end travels in-band).
inline constexpr std::string_view kEventsEnd = "__events_end";
bool is_events_end(const Value& event);

// One sending end of a session event channel. Copies share one group; when the last copy of the
// group goes, the end marker is put on the channel. A send never waits and fails only when the
// reader has closed the channel. Thread-safe.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(SessionEvents channel);
  bool send(Value event) const;
  explicit operator bool() const { return static_cast<bool>(group_); }
  void reset() { group_.reset(); }

 private:
  struct Group;
  std::shared_ptr<Group> group_;
};

// Where the server answers: its address without credentials and the Authorization value.
struct ServerAccess {
  std::string base_url;
  std::string authorization;  // "Basic ..." or empty; never logged
};
// An endpoint whose address carries user information gets it moved into the Authorization
// value; the address keeps no user information.
ServerAccess server_access(const ServerEndpoint& endpoint);

// The event-handling tables of a session (text snapshots, streamed texts, message roles), each
// behind its own lock.
struct EventTables {
  std::mutex snapshots_mutex;
  std::map<std::string, std::string> text_snapshots;
  std::mutex streamed_mutex;
  std::map<std::string, std::string> streamed_texts;
  std::mutex roles_mutex;
  std::map<std::string, std::string> message_roles;
};

class OpenCodeChildTree;

// The shared members of one OpenCode runtime's handle.
struct HandleCore {
  ServerAccess access;
  std::string session_id;  // the root session
  base::async::Clock* clock = nullptr;  // sleeps of the event stream; null: the real clock
  std::shared_ptr<OpenCodeChildTree> tree;
  std::atomic<bool> cancel{false};
  std::atomic<bool> stream_ended{false};
  std::atomic<bool> stop_step_seen{false};
  std::shared_ptr<std::atomic<bool>> compaction_active = std::make_shared<std::atomic<bool>>(false);
  EventTables tables;
  std::mutex model_mutex;
  std::optional<Value> current_model;
  std::mutex stream_mutex;
  EventSender stream_slot;
  // Set once the latest event stream is open (the server sends events only to a subscriber it
  // has), or once that stream gave up; null before any stream started. Under stream_mutex.
  std::shared_ptr<base::async::Event> stream_open;

  base::async::Clock& clock_ref() const;
};

class OpenCodeNativeHandle final : public RuntimeTransport {
 public:
  OpenCodeNativeHandle(ServerAccess access, std::string session_id, base::async::Clock* clock = nullptr);
  TransportKind kind() const override { return TransportKind::OpenCodeServer; }
  // Sets the cancel flag: the event stream ends at its next check.
  void interrupt() override;
  Task<std::expected<void, std::string>> deliver_turn(Value content) override;
  // The cancel flag: once set, the event stream ends and the runtime takes no more turns.
  bool marked_stopped() const override { return core_->cancel.load(); }

  const std::shared_ptr<HandleCore>& core() const { return core_; }
  const std::string& session_id() const { return core_->session_id; }

 private:
  std::shared_ptr<HandleCore> core_;
};

// --- requests (each with a client of its own) ---

// Resumes the session when the server still has it, else creates one (not for a prewarm
// resume). (session id, replaced).
Task<std::expected<std::pair<std::string, bool>, std::string>> create_or_resume_session(const ServerAccess& access,
                                                                                        std::string existing,
                                                                                        bool prewarm_resume);
// Resets the step-stop flag, then posts the prompt into the root session.
Task<Done> deliver_prompt(HandleCore& core, Value prompt);
Task<Done> post_prompt_async(const ServerAccess& access, std::string session_id, std::optional<std::string> message_id,
                             Value prompt);
// POSTs `body` (when given) to the address extended by `segments`, each one percent-encoded path
// segment.
Task<Done> post_opencode_json(const ServerAccess& access, std::vector<std::string> segments,
                              std::optional<Value> body);
// GETs the address extended by `segments` (and `query`) and parses the body as JSON whatever the
// status; the failure text otherwise.
Task<std::expected<Value, std::string>> get_opencode_json(const ServerAccess& access,
                                                          std::vector<std::string> segments, std::string query,
                                                          std::chrono::milliseconds timeout);

// `base` followed by one percent-encoded path segment per element ("." and ".." skipped).
std::string segment_url(std::string_view base, const std::vector<std::string>& segments);
// "404 Not Found".
std::string status_text(unsigned status);
// At most 4 KiB of a reply body, cut back to a character boundary, invalid UTF-8 replaced.
std::string body_excerpt(std::string_view body);

// --- pure helpers ---

// input + cache.read + cache.write + output (non-negative integers only, saturating); none
// without an integer `input`.
std::optional<std::uint64_t> read_usage(const Value& tokens);
// The `parts` array of a prompt request for prompt content (text, object or content blocks).
std::vector<Value> prompt_content_parts(const Value& content);
// Zero, one or two common stream events for one session event.
std::vector<Value> convert_event(const Value& event);
std::optional<std::string> event_error_text(const Value& value);

// --- compaction ---

// Starts the server's own compaction of the root session in the background.
Done start_compaction(HandleCore& core);
Task<void> summarize_session(ServerAccess access, std::string url_session_id, Value model,
                             std::shared_ptr<std::atomic<bool>> compaction_active, EventSender sender);

// What the session reader offers to others before it forwards anything.
struct ReaderHooks {
  // True when an armed turn capture (a checkpoint's summary turn) took the converted event.
  std::function<Task<bool>(std::string key, IdentityGeneration, const Value& event)> capture_turn_event;
};

// Fills the OpenCode members of the start road's transport table.
void fill_transport_services(TransportServices& services, ReaderHooks hooks = {});

}  // namespace app_lib::companion_core::cli_runner::server_transport
