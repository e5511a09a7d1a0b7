#pragma once
// The operations the execution start calls on the transport of each agent kind, as one table of
// functions handed to the start road (start_road.hpp). The transports fill their members; a
// member left at its default fails with a text that says the kind's transport is not part of
// this build, so a start of that kind ends with an honest `execution.failed` and never pretends
// to run.
//
// The start road does the parts of the connection that need no protocol itself (free port,
// waiting for a listener, the /health probe, the MCP server names, see server_endpoints.hpp) and
// calls these members in this order:
//   stdio (Claude Code):   [prewarm] claude_initialize -> claude_transport -> send_user_turn
//                          -> (registered) run_stdout_reader
//   Codex app server:      start_codex_thread -> set_transcript_path -> deliver_codex_turn_start
//                          -> (registered) run_codex_session_reader
//   OpenCode server:       create_or_resume_session -> replace_event_stream -> deliver_prompt
//                          -> (registered) run_server_session_reader
//
// Threading: every member may be called from any runtime thread and must not block; the readers
// run as tasks of their own that the road spawns and never awaits.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::process {
class PipeReader;
class PipeWriter;
}  // namespace base::process

namespace app_lib::companion_core::cli_runner {

class CliRunner;

// Events a server transport produces for its session reader, in order; unbounded so nothing
// waits before the reader starts. A transport that must be read to the end sends a final
// marker of its own before it closes (see channel.hpp).
using SessionEventChannel = base::async::Channel<Value>;
using SessionEvents = std::shared_ptr<SessionEventChannel>;

// Where a local server answers: its base address (never with credentials in it) and the value of
// the Authorization header every request carries (empty when the server wants none).
struct ServerEndpoint {
  std::string base_url;       // "http://127.0.0.1:{port}"
  std::string authorization;  // "Basic ..." or empty; never logged
};

// What the Codex thread start is given.
struct CodexThreadRequest {
  std::uint16_t port = 0;
  std::string url;               // "ws://127.0.0.1:{port}"
  std::string resume_thread_id;  // empty: a new thread
  std::optional<std::string> system_prompt_append;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  bool resume_or_followup = false;
  SessionEvents events;  // the sending end
};

// A connected agent session of a server kind: its handle (kept in the runtime entry), the
// native session id (Codex thread id, OpenCode session id) and whether the requested session
// could not be resumed and a new one was made.
struct ConnectedSession {
  std::shared_ptr<RuntimeTransport> session;
  std::string session_id;
  bool resume_fallback = false;
};

// What the session readers are given once the runtime is registered.
struct ReaderStart {
  std::shared_ptr<CliRunner> runner;
  std::string registry_key;  // the runtime's key in the registry (its storage key)
  std::string session_id;
  std::string execution_id;
  // The registered entry's generation; none: the reader reads it from the entry at its start.
  std::optional<IdentityGeneration> generation;
};

struct TransportServices {
  using Content = Value;  // a text or an array of content blocks
  template <class T>
  using Task = boost::asio::awaitable<T>;
  using Done = std::expected<void, std::string>;

  // --- Claude Code (stdio) ---
  // The initialisation handshake of a warm-up within `budget`; "Claude initialization timed out"
  // when it runs out. The result is handed to the stdout reader.
  std::function<Task<std::expected<Value, std::string>>(std::chrono::seconds budget, base::process::PipeReader& out,
                                                        base::process::PipeWriter& in,
                                                        std::vector<std::string> mcp_servers)>
      claude_initialize;
  // The runtime's transport handle around the agent's standard input.
  std::function<std::shared_ptr<RuntimeTransport>(std::shared_ptr<base::process::PipeWriter> in)> claude_transport;
  // Writes one user turn line.
  std::function<Task<Done>(base::process::PipeWriter& in, Content content)> send_user_turn;
  // Reads the agent's output for the rest of the runtime's life.
  std::function<Task<void>(ReaderStart start, std::unique_ptr<base::process::PipeReader> out, Value init_result)>
      run_stdout_reader;

  // --- Codex app server ---
  std::function<Task<std::expected<ConnectedSession, std::string>>(CodexThreadRequest request)> start_codex_thread;
  std::function<void(RuntimeTransport& session, std::optional<std::string> codex_home)> set_transcript_path;
  std::function<Task<Done>(RuntimeTransport& session, Content content)> deliver_codex_turn_start;
  std::function<Task<void>(ReaderStart start, SessionEvents events, std::shared_ptr<RuntimeTransport> session)>
      run_codex_session_reader;

  // --- OpenCode server ---
  std::function<Task<std::expected<ConnectedSession, std::string>>(ServerEndpoint endpoint, std::string resume_session_id,
                                                                   bool prewarm_resume)>
      create_or_resume_session;
  std::function<void(RuntimeTransport& session, SessionEvents events)> replace_event_stream;
  std::function<Task<Done>(RuntimeTransport& session, Content content)> deliver_prompt;
  std::function<Task<void>(ReaderStart start, SessionEvents events, std::shared_ptr<RuntimeTransport> session)>
      run_server_session_reader;

  // Whether every member of the kind was given (with_defaults sets them); the start road refuses
  // a kind that is not built before it prepares anything.
  bool claude_built = false;
  bool codex_built = false;
  bool opencode_built = false;
  bool built(TransportKind kind) const;

  // Every member set to its honest default: each operation fails with
  // "The {kind} transport is not part of this Korvel build" (readers log it and end).
  static TransportServices unavailable();
  // Members left empty in `given` take their default; a kind is built when none of its members
  // was left empty.
  static TransportServices with_defaults(TransportServices given);
};

// "The Claude Code transport is not part of this Korvel build", and the same for "Codex" and
// "OpenCode".
std::string transport_unavailable_text(std::string_view kind);

}  // namespace app_lib::companion_core::cli_runner
