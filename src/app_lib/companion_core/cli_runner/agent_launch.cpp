#include "app_lib/companion_core/cli_runner/agent_launch.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace app_lib::companion_core::cli_runner::agent_launch {

bool prepared_adapter_mode_is_server(const adapter_bridge::PreparedExecution& prepared) {
  auto it = prepared.env.find("KORVEL_ADAPTER_MODE");
  return it != prepared.env.end() && it->second == "server";
}

LaunchKind launch_kind_of(bool server_mode, std::string_view adapter_type) {
  if (!server_mode) return LaunchKind::Stdio;
  return adapter_type == "codex_cli" ? LaunchKind::CodexAppServer : LaunchKind::OpenCodeServer;
}

TransportKind transport_kind_of(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::CodexAppServer:
      return TransportKind::CodexAppServer;
    case LaunchKind::OpenCodeServer:
      return TransportKind::OpenCodeServer;
    case LaunchKind::Stdio:
      break;
  }
  return TransportKind::ClaudeStream;
}

std::string_view mode_text(LaunchKind kind) { return kind == LaunchKind::Stdio ? "stdin" : "server"; }

std::vector<std::string> launch_arguments(std::vector<std::string> args, LaunchKind kind, std::uint16_t port) {
  switch (kind) {
    case LaunchKind::CodexAppServer:
      args.emplace_back("--listen");
      args.push_back(fmt::format("ws://127.0.0.1:{}", port));
      break;
    case LaunchKind::OpenCodeServer:
      args.emplace_back("--port");
      args.push_back(std::to_string(port));
      break;
    case LaunchKind::Stdio:
      break;
  }
  return args;
}

base::process::Command build_agent_command(const std::vector<std::string>& argv,
                                           const adapter_bridge::PreparedExecution& prepared) {
  base::process::Command cmd(argv);
  cmd.clear_environment();
  for (const auto& [name, value] : prepared.env) {
    const bool withheld = std::find(std::begin(kWithheldVariables), std::end(kWithheldVariables), name) !=
                          std::end(kWithheldVariables);
    if (!withheld) cmd.set_env(name, value);
  }
  if (prepared.cwd) cmd.dir(*prepared.cwd);
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Pipe);
  base::process::without_console_window(cmd);
  cmd.own_process_group = true;
  cmd.kill_on_parent_death = true;
  return cmd;
}

std::string last_path_segment(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace app_lib::companion_core::cli_runner::agent_launch
