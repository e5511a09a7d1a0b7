#pragma once
// The memory agent's one-shot run of its agent program: its prompt on standard input (when
// given), no drain grace, the whole process tree tied to the run, and a non-zero exit turned
// into a failure text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "base/async/clock.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::memory_agent::cli {

struct MemoryCliOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// `kind_name` is "Claude", "Codex" or "OpenCode"; the run's label is "memory <kind>". Errors:
// "memory {} CLI deadline exhausted" (cancelled or past the deadline before the start; nothing
// is started), the texts of one_shot_cli::process::spawn_child and run_to_completion unchanged,
// and "memory {} CLI exit {}: {}" with the exit code and the run's failure detail.
boost::asio::awaitable<std::expected<MemoryCliOutput, std::string>> run_memory_cli(
    base::process::Command command, std::string_view kind_name, base::async::Clock::TimePoint deadline,
    one_shot_cli::process::CancelSignal cancel, base::async::Clock& clock, std::optional<std::string> input = {});

}  // namespace app_lib::companion_core::memory_agent::cli
