#pragma once
// Direct sessions on Codex: the private app server of one thread (started, connected and
// initialised), the parameters of thread/start, turn/start and thread/resume, and the handler of
// `direct_session.start`, which dispatches by provider and runs the Codex start itself.
//
// Threading: every operation runs in the caller's task; launches share nothing but the
// process-wide JSON-RPC id counter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace base::net {
class WebSocket;
}

namespace app_lib::companion_core::direct_session_launch {

using Value = nlohmann::json;
using direct_session_transport::DirectSessionContext;

inline constexpr std::string_view kTarget = "app_lib::companion_core::direct_session_launch";

inline constexpr std::string_view kUnsupported = "Only Claude, Codex, and OpenCode direct sessions are supported.";
inline constexpr std::string_view kNeedsMessage = "A direct session needs a first message.";
inline constexpr std::string_view kCodexMissing = "Codex is not installed on this computer. Install it, then try again.";
inline constexpr std::string_view kNoThread = "Could not start a Codex thread.";
inline constexpr std::string_view kNotInTime = "Codex did not start in time. Try again.";
inline constexpr std::string_view kNoInitialize = "Could not initialize the Codex server.";
inline constexpr std::string_view kNoAnswer = "Codex did not answer in time";

// A launched app server: the process and the initialised connection. The caller owns both and
// must end the process when it gives up.
struct CodexAppServer {
  std::shared_ptr<base::process::Child> process;
  std::shared_ptr<base::net::WebSocket> socket;
};

// Time limits of a launch; tests shorten them.
struct LaunchLimits {
  std::chrono::seconds listen{30};
  std::chrono::seconds reply{10};
  std::chrono::seconds read{2};
};

// The command for a child of a direct session: this process's environment without CODEX_HOME
// and every variable whose name begins with "KORVEL_", no console window, standard input a pipe
// the caller keeps (so the child never sees it end), output not read.
base::process::Command child_env(const std::string& program);

boost::asio::awaitable<std::expected<CodexAppServer, std::string>> launch_codex_server(std::string program,
                                                                                      std::string folder,
                                                                                      base::async::Clock& clock,
                                                                                      LaunchLimits limits = {});
// One JSON value as one compact text message.
boost::asio::awaitable<std::expected<void, std::string>> send_message(base::net::WebSocket& socket, Value value);
// Reads until the reply with `id` (others are dropped), each read waiting at most 2 s, until the
// 10 s deadline: its `result` (null without one), or the JSON text of its `error`, or "Codex did
// not answer in time".
boost::asio::awaitable<std::expected<Value, std::string>> wait_for_reply(base::net::WebSocket& socket,
                                                                         std::uint64_t id, base::async::Clock& clock,
                                                                         LaunchLimits limits = {});

Value sandbox_params(Value params);
Value thread_start_params(const std::string& folder, const std::optional<std::string>& model);
Value turn_start_params(const std::string& thread_id, const std::string& message,
                        const std::optional<std::string>& model);
Value resume_params(const std::string& thread_id);
// The request's `model` when it is a text not blank once trimmed (sent untrimmed).
std::optional<std::string> requested_codex_model(const Value& data);

// The handler of `direct_session.start` (after the attachment step).
boost::asio::awaitable<void> handle_start(std::string search_path, Value data, DirectSessionContext ctx);

// Attaches an existing Codex thread (request `thread_id`, `cwd`, `running_in_app`): a private app
// server in its folder, a watch-only entry and the thread's pump. Refusals are only logged.
boost::asio::awaitable<void> watch(std::string search_path, Value data, DirectSessionContext ctx);
// The attachment itself; a thread attached already (or meanwhile) is left as it is.
boost::asio::awaitable<void> attach_watch(std::string codex_path, std::string folder, std::string thread_id,
                                          DirectSessionContext ctx, bool running_in_app);

// What happens to a Codex thread whose turn has ended and whose session was closed: its
// hand-over to the Codex app (queued) and the watch that follows it from then on (attach_watch,
// a task of its own on `ex`, not awaited). An installed hook takes the place of both.
using HandOff = std::function<void(const DirectSessionContext& ctx, std::string thread_id, std::string codex_path,
                                   std::string cwd)>;
void set_hand_off(HandOff hand_off);
void hand_off_and_watch(const DirectSessionContext& ctx, std::string thread_id, std::string codex_path,
                        std::string cwd, const boost::asio::any_io_executor& ex);

}  // namespace app_lib::companion_core::direct_session_launch
