#pragma once
// The Claude Code transport as the execution start calls it: the start-up handshake on the
// child's pipes, the session handle kept in the runtime entry, the first user turn, and the
// stream reader once the runtime is registered. The handshake's result carries every byte it read
// that was not an awaited response (lines set aside and bytes read ahead), so the reader sees the
// child's whole output in order.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"

namespace base::process {
class PipeReader;
class PipeWriter;
}  // namespace base::process

namespace app_lib::companion_core::cli_runner {
class CliRunner;
struct TransportServices;
}

namespace app_lib::companion_core::cli_runner::claude_transport {

// The handshake within `budget` (on the real clock). Its result is a string holding the output to
// hand to the reader first (empty when nothing was set aside).
boost::asio::awaitable<std::expected<Value, std::string>> initialize(std::chrono::seconds budget,
                                                                     base::process::PipeReader& out,
                                                                     base::process::PipeWriter& in,
                                                                     std::vector<std::string> mcp_servers);
// The session handle (RuntimeTransport) around the child's standard input.
std::shared_ptr<RuntimeTransport> make_transport(std::shared_ptr<base::process::PipeWriter> in);
// The first user turn, written before the runtime is registered.
boost::asio::awaitable<std::expected<void, std::string>> send_user_turn(base::process::PipeWriter& in, Value content);
// The stream reader of the runtime registered under `registry_key`: `init_result` (the handshake's
// string, or null when none ran) is read first. A stale-session retry goes back to the runner's
// execution start.
boost::asio::awaitable<void> run_reader(std::shared_ptr<CliRunner> runner, std::string registry_key,
                                        std::unique_ptr<base::process::PipeReader> out, Value init_result,
                                        stdout_reader::ReaderHooks hooks = {});

// Gives the execution start's Claude Code operations to these functions.
void fill_transport_services(TransportServices& services);
// The same with the stream readers' hooks.
void fill_transport_services(TransportServices& services, stdout_reader::ReaderHooks hooks);

}  // namespace app_lib::companion_core::cli_runner::claude_transport
