#include "app_lib/companion_core/cli_runner/claude_transport.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/claude_initialize.hpp"
#include "app_lib/companion_core/cli_runner/claude_stream_lines.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"

namespace app_lib::companion_core::cli_runner::claude_transport {

namespace {

// The handshake's writer: a non-owning view of the start's pipe (nothing else writes meanwhile).
struct BorrowedWriter {
  static std::shared_ptr<base::process::PipeWriter> of(base::process::PipeWriter& in) {
    return std::shared_ptr<base::process::PipeWriter>(&in, [](base::process::PipeWriter*) {});
  }
};

}  // namespace

boost::asio::awaitable<std::expected<Value, std::string>> initialize(std::chrono::seconds budget,
                                                                     base::process::PipeReader& out,
                                                                     base::process::PipeWriter& in,
                                                                     std::vector<std::string> mcp_servers) {
  ClaudeLineReader lines(out);
  prompt_delivery::ClaudeStdin input(BorrowedWriter::of(in));
  auto handshake = claude_initialize::initialize_with_deadline(base::async::real_clock(), budget, lines, input,
                                                               std::move(mcp_servers));
  auto result = co_await std::move(handshake);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::string output = std::move(*result);
  output += lines.take_unread();
  co_return Value(std::move(output));
}

std::shared_ptr<RuntimeTransport> make_transport(std::shared_ptr<base::process::PipeWriter> in) {
  return std::make_shared<prompt_delivery::ClaudeSession>(std::make_shared<prompt_delivery::ClaudeStdin>(std::move(in)));
}

boost::asio::awaitable<std::expected<void, std::string>> send_user_turn(base::process::PipeWriter& in, Value content) {
  auto sending = prompt_delivery::send_user_turn(in, content);
  co_return co_await std::move(sending);
}

boost::asio::awaitable<void> run_reader(std::shared_ptr<CliRunner> runner, std::string registry_key,
                                        std::unique_ptr<base::process::PipeReader> out, Value init_result,
                                        stdout_reader::ReaderHooks hooks) {
  std::optional<IdentityGeneration> generation;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (auto it = table->entries.find(registry_key); it != table->entries.end()) generation = it->second.generation;
  }
  if (!generation) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  stdout_reader::ReaderContext ctx;
  ctx.runner = runner;
  ctx.key = std::move(registry_key);
  ctx.generation = *generation;
  ctx.hooks = stdout_reader::with_subagent_hooks(std::move(hooks), runner);
  std::weak_ptr<CliRunner> weak = runner;
  ctx.redispatch = [weak, executor](Value payload) {
    auto owner = weak.lock();
    if (!owner) return false;
    base::async::spawn(executor, owner->retry_stale_start(std::move(payload)), kRunnerTarget);
    return true;
  };
  std::string collected = init_result.is_string() ? init_result.get<std::string>() : std::string();
  auto reading = stdout_reader::run_stdout_reader(std::move(ctx), ClaudeLineReader(std::move(out)), std::move(collected));
  co_await std::move(reading);
}

void fill_transport_services(TransportServices& services, stdout_reader::ReaderHooks hooks) {
  services.claude_initialize = &initialize;
  services.claude_transport = &make_transport;
  services.send_user_turn = &send_user_turn;
  services.run_stdout_reader = [hooks = std::move(hooks)](ReaderStart start, std::unique_ptr<base::process::PipeReader> out,
                                                          Value init) {
    return run_reader(std::move(start.runner), std::move(start.registry_key), std::move(out), std::move(init), hooks);
  };
}

}  // namespace app_lib::companion_core::cli_runner::claude_transport
