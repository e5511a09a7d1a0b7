#pragma once
// The final message of a one-shot agent run, or a short failure text that says why there is
// none. The run itself (start, input, deadline, cancel, output collection) is process.hpp's;
// this reads what it gives back according to the agent's output form.
//
//   auto message = co_await output::final_message(std::move(command), "memory Codex", std::nullopt,
//                                                  deadline, cancel, output::OneShotKind::Codex, clock);
//   if (!message) log(output::classify_failure(message.error()));
//
// Failure texts come in four forms: the process layer's texts (start, deadline, cancel, output),
// "{code}; exit={exit code}" for a program that ended unsuccessfully, the bare code of an error
// event, and "Codex returned no final message" / "OpenCode returned no final message".
// classify_failure gives the same code again for every coded form, so callers may classify
// whatever they get.
//
// The parsers and the classifier are pure. The readers run on the caller's executor.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "app_lib/companion_core/one_shot_cli/process.hpp"
#include "base/async/clock.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::one_shot_cli::output {

// The output form of the agent program.
enum class OneShotKind : int {
  Claude = 0,    // plain text: the whole standard output, trimmed
  Codex = 1,     // JSON lines: the text of the last completed agent message item
  OpenCode = 2,  // JSON lines: the text of the last text part
};

inline constexpr std::string_view kCodexNoMessage = "Codex returned no final message";
inline constexpr std::string_view kOpenCodeNoMessage = "OpenCode returned no final message";

// The failure code of a failure text: the first group, in order, one of whose phrases the text
// holds (ASCII letters compared in lower case): "quota_exhausted", "model_unavailable",
// "authentication_required", "provider_access_denied", "invalid_runner_config", "timeout",
// "cancelled", "runner_unavailable" (also any text that begins with "spawn ", tried after that
// group's phrases), "invalid_output", otherwise "extraction_failed". Never fails.
std::string_view classify_failure(std::string_view text);

using FinalMessage = std::expected<std::string, std::string>;

// The final message of a Codex "exec --json" run's standard output.
FinalMessage codex_final_message(std::string_view stdout_text);
// The final message of an OpenCode "run --format json" run's standard output.
FinalMessage opencode_final_message(std::string_view stdout_text);

// The judgement of a finished run: a non-zero exit becomes "{code}; exit={n}" (the code of
// standard output and standard error joined by a line feed); exit 0 gives the kind's message.
// Both streams are read as UTF-8 with invalid sequences replaced.
FinalMessage judge_output(const process::OneShotOutput& output, OneShotKind kind);

// Runs a child started in advance to its end (see process::run_to_completion) and judges it.
boost::asio::awaitable<FinalMessage> read_output(process::SpawnedOneShot child, std::optional<std::string> input,
                                                 base::async::Clock::TimePoint deadline,
                                                 process::CancelSignal cancel, OneShotKind kind,
                                                 base::async::Clock& clock);

// Starts the command (standard input open exactly when there is input) and continues as
// read_output. A start failure gives the spawner's text, which begins with "spawn ".
boost::asio::awaitable<FinalMessage> final_message(base::process::Command command, std::string label,
                                                   std::optional<std::string> input,
                                                   base::async::Clock::TimePoint deadline,
                                                   process::CancelSignal cancel, OneShotKind kind,
                                                   base::async::Clock& clock,
                                                   process::OneShotSpawnOptions options = {});

}  // namespace app_lib::companion_core::one_shot_cli::output
