#pragma once
// The runner's neighbours as the Claude Code and Codex session readers reach them: idle
// maintenance, compaction reports, retirement and the agents' own questions. The transports are
// built before the runner, so the hooks reach it through a slot filled once the runner exists; a
// hook called while the slot is empty (or after the runner is gone) does nothing.
#include <memory>
#include <mutex>

#include "app_lib/companion_core/cli_runner/codex_transport/session_reader.hpp"
#include "app_lib/companion_core/cli_runner/stdout_reader.hpp"

namespace app_lib::companion_core::cli_runner {
class CliRunner;
}

namespace app_lib::companion_core::cli_runner::runner_hooks {

class RunnerSlot {
 public:
  void set(const std::shared_ptr<CliRunner>& runner);
  std::shared_ptr<CliRunner> get() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<CliRunner> runner_;
};

stdout_reader::ReaderHooks claude_reader_hooks(std::shared_ptr<RunnerSlot> slot);
// The after-turn refresh and the turn capture keep their defaults.
codex_transport::ReaderHooks codex_reader_hooks(std::shared_ptr<RunnerSlot> slot);

}  // namespace app_lib::companion_core::cli_runner::runner_hooks
