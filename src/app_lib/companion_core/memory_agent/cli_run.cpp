#include "app_lib/companion_core/memory_agent/cli_run.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app_lib/companion_core/one_shot_cli/process.hpp"

namespace app_lib::companion_core::memory_agent::cli {

namespace one_shot = one_shot_cli::process;

namespace {

boost::asio::awaitable<std::expected<MemoryCliOutput, std::string>> run_memory_cli_owned(
    base::process::Command command, std::string kind, base::async::Clock::TimePoint deadline,
    one_shot::CancelSignal cancel, base::async::Clock& clock, std::optional<std::string> input);

}  // namespace

boost::asio::awaitable<std::expected<MemoryCliOutput, std::string>> run_memory_cli(
    base::process::Command command, std::string_view kind_name, base::async::Clock::TimePoint deadline,
    one_shot::CancelSignal cancel, base::async::Clock& clock, std::optional<std::string> input) {
  // The name is copied before the first suspension: the caller's text may not outlive it.
  return run_memory_cli_owned(std::move(command), std::string(kind_name), deadline, std::move(cancel), clock,
                              std::move(input));
}

namespace {

boost::asio::awaitable<std::expected<MemoryCliOutput, std::string>> run_memory_cli_owned(
    base::process::Command command, std::string kind, base::async::Clock::TimePoint deadline,
    one_shot::CancelSignal cancel, base::async::Clock& clock, std::optional<std::string> input) {
  if (cancel.is_cancelled() || clock.now() >= deadline)
    co_return std::unexpected(fmt::format("memory {} CLI deadline exhausted", kind));
  const std::string label = fmt::format("memory {}", kind);
  auto executor = co_await boost::asio::this_coro::executor;
  const bool with_input = input.has_value();
  auto spawned = one_shot::spawn_child(std::move(command), label, with_input, one_shot::OneShotSpawnOptions{}, executor);
  if (!spawned) co_return std::unexpected(spawned.error());
  auto running = one_shot::run_to_completion(std::move(*spawned), std::move(input), deadline, cancel, clock);
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(output.error());
  if (output->exit_code != 0)
    co_return std::unexpected(fmt::format("memory {} CLI exit {}: {}", kind, output->exit_code,
                                          one_shot::failure_detail(output->stdout_bytes, output->stderr_bytes)));
  co_return MemoryCliOutput{std::move(output->stdout_bytes), std::move(output->stderr_bytes)};
}

}  // namespace

}  // namespace app_lib::companion_core::memory_agent::cli
