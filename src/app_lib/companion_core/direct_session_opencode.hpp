#pragma once
// Direct sessions on OpenCode: the one local OpenCode server they share (launched or reused by
// folder, behind a password made anew for each launch), its credentials, the table of OpenCode
// threads, the HTTP plumbing every request to the server goes through, the busy query, the
// permission approvals and the OpenCode start.
//
// The password travels only in the Authorization header of requests and in the server's
// environment; it is never put in an address or a log line. Ids go into addresses as
// percent-encoded path segments.
//
// Threading: any task. Launches are serialised by one launch mutex; the server slot, the
// credentials and the thread table each have their own asynchronous mutex, held for one lookup or
// change (the slot also across the reuse probe and the end of an old server), never together
// with the thread table.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "base/net/http.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_opencode {

using Value = nlohmann::json;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_opencode";
inline constexpr std::string_view kUsername = "korvel";
inline constexpr std::string_view kNotInstalled = "OpenCode is not installed on this computer. Install it, then try again.";
inline constexpr std::string_view kNotInTime = "OpenCode server did not start in time. Try again.";
inline constexpr std::chrono::seconds kRequestLimit{10};

// Time limits of the server; tests shorten them.
struct ServerLimits {
  std::chrono::seconds start{30};
  std::chrono::seconds probe{2};
};
void set_server_limits(ServerLimits limits);

// --- the thread table

struct OpenCodeThreadState {
  std::string full_text;                          // text of the running turn
  std::string cwd;
  std::optional<std::string> last_progress_part;  // tool part last reported as progress
  bool busy = false;                              // a turn runs
  bool auto_approve = true;                       // permission requests answered here
  bool dispatched = false;                        // the service dispatched the thread here
  // The running turn's text parts (part id, latest text), in order: the server sends a part again
  // with its whole text as it grows, so full_text is their texts joined, not every update.
  std::vector<std::pair<std::string, std::string>> parts;
  // Messages the user sent in this session: their text parts are the prompt, not the reply.
  std::set<std::string> user_messages;
  // Takes the turn's text out, leaving the entry ready for the next turn.
  std::string take_text() {
    parts.clear();
    user_messages.clear();
    return std::exchange(full_text, {});
  }
};
struct OpenCodeThreadTable {
  base::async::AsyncMutex mutex;
  std::unordered_map<std::string, OpenCodeThreadState> threads;  // only while `mutex` is held
};
OpenCodeThreadTable& thread_table();

// --- the server

// "serve", "--port", the port in decimal.
std::vector<std::string> serve_args(std::uint16_t port);
// The base address of a healthy server for the folder (the running one when it serves the same
// folder and answers its health check), or the failure text.
boost::asio::awaitable<std::expected<std::string, std::string>> launch_server(std::string search_path,
                                                                             std::string folder,
                                                                             base::async::Clock& clock);
// The running server's base address, or "".
boost::asio::awaitable<std::string> server_for();
// Ends the running server (tests and shut-down).
boost::asio::awaitable<void> stop_server();
// One health probe: GET {base}/health answered 2xx within the probe limit.
boost::asio::awaitable<bool> wait_healthy(std::string base_url);

// The current credentials' Authorization value, or none before the first launch.
boost::asio::awaitable<std::optional<std::string>> authorization();
// The request headers of a request to the server (Authorization when credentials exist).
boost::asio::awaitable<base::net::Headers> request_headers();
// `base` followed by each id as one percent-encoded path segment.
std::string address(std::string_view base, const std::vector<std::string>& segments);
// One request to the server with the credentials and the 10 s limit.
boost::asio::awaitable<std::expected<base::net::Response, base::net::Error>> send_request(
    std::string method, std::string url, std::optional<Value> json_body,
    std::chrono::milliseconds limit = std::chrono::milliseconds(kRequestLimit));

// True when the status reply says the session is busy. Replies: an array of records, or an object
// whose `sessions` is one (the first record with this id decides: a state other than "idle", or a
// missing or non-text one, is busy; no record: not busy); or the server's map from session id to
// state, in which a session it does not name is idle.
bool status_is_busy(const Value& reply, std::string_view session_id);
// Busy when the thread is marked busy here; else what the server's /session/status says (a
// failed request or a body that is not JSON: not busy).
boost::asio::awaitable<bool> session_status(std::string base_url, std::string session_id);
// The server's own answer only, ignoring the mark here.
boost::asio::awaitable<bool> server_says_busy(std::string base_url, std::string session_id);

// --- permissions

// {"reply": "once"}.
Value approve_once_body();
// POSTs approve_once_body() to {base}/permission/{id}/reply; a failure is logged.
boost::asio::awaitable<void> auto_approve(std::string base_url, std::string permission_id);
// The one way a permission is approved here: logs the approval, then runs the approver
// (auto_approve unless a test installs another) as a task of its own.
using Approver = std::function<boost::asio::awaitable<void>(std::string base_url, std::string permission_id)>;
void set_approver(Approver approver);
void approve_permission(const boost::asio::any_io_executor& ex, std::string base_url, std::string thread_id,
                        std::string permission_id);

// --- the start (after the provider, folder and message checks)

boost::asio::awaitable<void> start_session(std::string search_path, Value data, DirectSessionContext ctx,
                                           std::string request_id, std::string folder, std::string message);

}  // namespace app_lib::companion_core::direct_session_opencode
