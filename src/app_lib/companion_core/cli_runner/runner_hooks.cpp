#include "app_lib/companion_core/cli_runner/runner_hooks.hpp"

#include <variant>

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/compaction_report.hpp"
#include "app_lib/companion_core/cli_runner/idle_maintenance.hpp"
#include "app_lib/companion_core/cli_runner/questions.hpp"

namespace app_lib::companion_core::cli_runner::runner_hooks {

namespace asio = boost::asio;

void RunnerSlot::set(const std::shared_ptr<CliRunner>& runner) {
  std::lock_guard lock(mutex_);
  runner_ = runner;
}

std::shared_ptr<CliRunner> RunnerSlot::get() const {
  std::lock_guard lock(mutex_);
  return runner_.lock();
}

namespace {

// Hook bodies: coroutines that own their inputs (a coroutine lambda's captures would die with the
// hook's copy).
asio::awaitable<void> finish(std::shared_ptr<CliRunner> runner, std::string key, IdentityGeneration generation,
                             std::optional<std::string> failure) {
  if (!runner) co_return;
  auto finishing = idle_maintenance::finish_idle_compaction(std::move(runner), std::move(key), generation,
                                                            std::move(failure));
  co_await std::move(finishing);
}

asio::awaitable<void> note(std::shared_ptr<CliRunner> runner, std::string key, IdentityGeneration generation) {
  if (!runner) co_return;
  auto noting = idle_maintenance::note_turn_for_idle_maintenance(std::move(runner), std::move(key), generation);
  co_await std::move(noting);
}

asio::awaitable<void> retire(std::shared_ptr<CliRunner> runner, std::string key, IdentityGeneration generation,
                             std::string text) {
  if (!runner) co_return;
  auto retiring = idle_maintenance::retire_after_failed_compaction(std::move(runner), std::move(key), generation,
                                                                   std::move(text));
  co_await std::move(retiring);
}

asio::awaitable<void> report(std::shared_ptr<CliRunner> runner, std::shared_ptr<compaction_report::ReportSlot> slot,
                             std::string key, IdentityGeneration generation, std::optional<std::string> id) {
  if (!runner) co_return;
  auto reporting = compaction_report::send_compaction_report(*slot, *runner, std::move(key), generation, std::move(id));
  co_await std::move(reporting);
}

asio::awaitable<bool> detect(std::shared_ptr<CliRunner> runner, Value event, std::string key,
                             IdentityGeneration generation, std::string execution_id) {
  if (!runner) co_return false;
  co_return questions::detect_native_question(event, runner, key, generation, execution_id);
}

}  // namespace

stdout_reader::ReaderHooks claude_reader_hooks(std::shared_ptr<RunnerSlot> slot) {
  stdout_reader::ReaderHooks hooks;
  hooks.finish_idle_compaction = [slot](std::string key, IdentityGeneration generation,
                                        stdout_reader::IdleCompactionOutcome outcome) {
    std::optional<std::string> failure;
    if (auto* failed = std::get_if<stdout_reader::CompactionFailed>(&outcome)) failure = failed->text;
    return finish(slot->get(), std::move(key), generation, std::move(failure));
  };
  hooks.note_turn_for_idle_maintenance = [slot](std::string key, IdentityGeneration generation) {
    return note(slot->get(), std::move(key), generation);
  };
  hooks.retire_idle_runtime = [slot](std::string key, IdentityGeneration generation, std::string text) {
    return retire(slot->get(), std::move(key), generation, std::move(text));
  };
  // Claude Code reports carry no compaction id: every report counts.
  hooks.send_compaction_report = [slot](std::string key, IdentityGeneration generation) {
    return report(slot->get(), std::make_shared<compaction_report::ReportSlot>(), std::move(key), generation,
                  std::nullopt);
  };
  hooks.detect_native_question = [slot](const Value& line, const std::string& key, const std::string& execution_id) {
    auto runner = slot->get();
    if (!runner) return false;
    // The reader names its runtime by key: the task resolves the registration live under it.
    return questions::detect_native_question(line, runner, key, std::nullopt, execution_id);
  };
  return hooks;
}

codex_transport::ReaderHooks codex_reader_hooks(std::shared_ptr<RunnerSlot> slot) {
  codex_transport::ReaderHooks hooks;
  hooks.note_turn_for_idle_maintenance = [slot](std::string key, IdentityGeneration generation) {
    return note(slot->get(), std::move(key), generation);
  };
  // One slot per hook table: Codex reports carry the turn id, which the slot keeps apart.
  auto reported = std::make_shared<compaction_report::ReportSlot>();
  hooks.send_compaction_report = [slot, reported](std::string key, IdentityGeneration generation,
                                                  std::optional<std::string> turn_id) {
    return report(slot->get(), reported, std::move(key), generation, std::move(turn_id));
  };
  hooks.finish_idle_compaction = [slot](std::string key, IdentityGeneration generation,
                                        std::optional<std::string> failure) {
    return finish(slot->get(), std::move(key), generation, std::move(failure));
  };
  hooks.detect_native_question = [slot](const Value& event, std::string key, IdentityGeneration generation,
                                        std::string execution_id) {
    return detect(slot->get(), event, std::move(key), generation, std::move(execution_id));
  };
  return hooks;
}

}  // namespace app_lib::companion_core::cli_runner::runner_hooks
