#pragma once
// The small pieces the start road and the direct sessions share for agent programs that serve on
// a local port (the Codex app server, the OpenCode server) or that must confirm their tool
// servers (Claude Code): a free local port, the OpenCode server's address and credentials, the
// readiness waits, the check that a listener belongs to the child we started, the MCP server
// names of a Claude run, and the Codex transport's synthetic close events.
//
// Threading: the plain functions may be called from any thread; the waits run on the caller's
// executor and sleep on the given clock.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::server_endpoints {

using Value = nlohmann::json;
using Env = std::map<std::string, std::string>;

// A port on 127.0.0.1 that was free a moment ago ("bind :0 failed: {}", "local_addr failed: {}"),
// kept from other binds to port 0 for a minute; a server binding it with SO_REUSEADDR takes it.
std::expected<std::uint16_t, std::string> find_free_local_port();

// The OpenCode server of a run: "http://127.0.0.1:{port}" and, when the prepared environment
// holds a non-empty OPENCODE_SERVER_USERNAME and OPENCODE_SERVER_PASSWORD, the Basic
// Authorization value for them. The credentials never go into the address.
ServerEndpoint opencode_endpoint(std::uint16_t port, const Env& env);

// Names of the MCP servers of a Claude run: none without a path; the keys of the file's
// `mcpServers` object in ascending order; else "Claude MCP configuration unavailable",
// "Claude MCP configuration invalid" or "Claude MCP configuration missing servers".
std::expected<std::vector<std::string>, std::string> read_claude_mcp_server_names(
    const std::optional<std::string>& path);

// A Codex transport close event: "__transport_closed" gives ("Codex connection closed before
// the current turn completed", "transport_error"); "__transport_failed" its `error` (else
// "Codex transport failed") and `error_kind` (else "transport_error"); anything else nothing.
std::optional<std::pair<std::string, std::string>> transport_close_failure(const Value& event);

// Whether every process that listens on 127.0.0.1:`port` (or 0.0.0.0) sits in the process group
// that `child_pid` leads, and at least one does: a port found free and handed to our child may
// have been taken by someone else meanwhile, and such a listener is never trusted with the run's
// prompt or credentials.
bool listener_belongs_to(pid_t child_pid, std::uint16_t port);

// Waits until 127.0.0.1:`port` accepts a TCP connection from the child's listener, trying every
// 100 ms, for at most `budget`. Failure: "Codex app server on port {port} not ready after {n}s"
// (whole seconds), or "port {port} is held by another process" when the listener is not the
// child's.
boost::asio::awaitable<std::expected<void, std::string>> wait_for_listener(std::uint16_t port, pid_t child_pid,
                                                                           std::chrono::seconds budget,
                                                                           base::async::Clock& clock);

// Waits until GET {base}/health answers with a success status, probing every 25 ms for the
// first nine tries and every 100 ms after, for at most `budget`. The listener must be the child's
// before the first probe carries the credentials. Failure: "OpenCode server not ready after {n}s"
// (whole seconds; the last probe's problem follows after ": " when there was one).
boost::asio::awaitable<std::expected<void, std::string>> wait_server_ready(const ServerEndpoint& endpoint,
                                                                           std::uint16_t port, pid_t child_pid,
                                                                           std::chrono::seconds budget,
                                                                           base::async::Clock& clock);

}  // namespace app_lib::companion_core::cli_runner::server_endpoints
