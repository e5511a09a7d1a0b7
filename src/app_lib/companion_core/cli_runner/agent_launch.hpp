#pragma once
// The agent program of a start: which of the three launch kinds it runs in, its argument list,
// the command it is started with (argument vector, never a shell; only the prepared environment,
// without the agent-forwarding variables; three pipes), and the summary line's small readers.
// Pure functions except spawn_agent.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"
#include "app_lib/companion_core/adapter_bridge_records.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::agent_launch {

enum class LaunchKind { Stdio, CodexAppServer, OpenCodeServer };

// The prepared environment's KORVEL_ADAPTER_MODE is exactly "server".
bool prepared_adapter_mode_is_server(const adapter_bridge::PreparedExecution& prepared);
// Server mode with `codex_cli`: the Codex app server; server mode otherwise: the OpenCode server;
// else standard input and output.
LaunchKind launch_kind_of(bool server_mode, std::string_view adapter_type);
TransportKind transport_kind_of(LaunchKind kind);
// "server" or "stdin", as the summary line names the mode.
std::string_view mode_text(LaunchKind kind);

// The prepared arguments, then "--listen" "ws://127.0.0.1:{port}" (Codex app server) or "--port"
// "{port}" (OpenCode server).
std::vector<std::string> launch_arguments(std::vector<std::string> args, LaunchKind kind, std::uint16_t port);

// Variables that never reach an agent even when the prepared environment names them.
inline constexpr std::string_view kWithheldVariables[] = {"GPG_AGENT_INFO", "SSH_AUTH_SOCK", "SSH_AGENT_PID"};

// The command: argv as given, the environment cleared and set to the prepared one (less the
// withheld variables), the prepared `cwd` when present, three pipes, no console window, its own
// process group bound to end with this program.
base::process::Command build_agent_command(const std::vector<std::string>& argv,
                                           const adapter_bridge::PreparedExecution& prepared);

// The last segment of a path ("/usr/bin/claude" -> "claude"), splitting at "/" and "\".
std::string last_path_segment(std::string_view path);

}  // namespace app_lib::companion_core::cli_runner::agent_launch
