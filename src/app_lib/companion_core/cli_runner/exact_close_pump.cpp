#include "app_lib/companion_core/cli_runner/exact_close_pump.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_pump {

using checkpoint::ExactCloseJournalStore;
using checkpoint::JournalResult;

namespace {

// Runs a store operation on the blocking pool under the journal gate. Nothing when it did not
// run: the stop flag was set (before, or under the gate) or the blocking work failed.
template <class R, class Op>
boost::asio::awaitable<std::optional<JournalResult<R>>> run_under_journal_gate(ExactCloseService& service, Op op) {
  if (service.worker.stopped()) co_return std::nullopt;
  auto store = service.store;
  auto gate = service.worker.journal_gate;
  auto stop = service.worker.stop;
  std::optional<JournalResult<R>> out;
  auto body = [store, gate, stop, &op, &out] {
    std::lock_guard lock(*gate);
    if (stop->stop_requested()) return;
    out.emplace(op(*store));
  };
  bool failed = false;
  try {
    auto work = service.blocking->run_blocking(std::move(body));
    co_await std::move(work);
  } catch (...) {
    failed = true;
  }
  if (failed) co_return std::nullopt;
  co_return std::move(out);
}

template <class R>
StepResult<R> journal_step_outcome(std::optional<JournalResult<R>> outcome) {
  if (!outcome) return std::unexpected(std::string(kJournalStopped));
  if (!*outcome) return std::unexpected(outcome->error().text());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

}  // namespace

boost::asio::awaitable<StepResult<std::optional<ExactCloseJournalRecord>>> journal_load(ExactCloseService& service,
                                                                                        std::string key) {
  auto run = run_under_journal_gate<std::optional<ExactCloseJournalRecord>>(
      service, [key](ExactCloseJournalStore& store) { return checkpoint::load_journal_record(store, key); });
  co_return journal_step_outcome(co_await std::move(run));
}

boost::asio::awaitable<StepResult<void>> journal_put(ExactCloseService& service, ExactCloseJournalRecord record) {
  auto run = run_under_journal_gate<std::string>(service, [record = std::move(record)](ExactCloseJournalStore& store) {
    return checkpoint::write_journal_record(store, record);
  });
  auto outcome = journal_step_outcome(co_await std::move(run));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return StepResult<void>{};
}

boost::asio::awaitable<StepResult<void>> journal_update(ExactCloseService& service, ExactCloseJournalRecord& record,
                                                        const ExactCloseJournalRecord& snapshot) {
  if (record == snapshot) co_return StepResult<void>{};
  record.updated_at_unix_ms = now_unix_ms(service.clock->system_now());
  auto put = journal_put(service, record);
  co_return co_await std::move(put);
}

boost::asio::awaitable<StepResult<void>> journal_remove(ExactCloseService& service, std::string key) {
  auto run = run_under_journal_gate<void>(
      service, [key](ExactCloseJournalStore& store) { return checkpoint::remove_journal_record(store, key); });
  co_return journal_step_outcome(co_await std::move(run));
}

boost::asio::awaitable<StepResult<checkpoint::JournalScanResult>> journal_scan(ExactCloseService& service) {
  auto run = run_under_journal_gate<checkpoint::JournalScanResult>(
      service, [](ExactCloseJournalStore& store) { return checkpoint::scan_journal(store); });
  co_return journal_step_outcome(co_await std::move(run));
}

boost::asio::awaitable<StepResult<ExactCloseJob>> accept_close_signal(ExactCloseService& service,
                                                                      std::optional<CheckpointInputs> checkpoint,
                                                                      base::json::Value signal) {
  auto request = exact_close::ExactCloseRequest::deserialize(signal);
  if (!request) co_return std::unexpected(std::string(kInvalidPayload));
  std::string key = checkpoint::journal_key(request->tuple);
  auto claim = exact_close::claim_in_flight_close(service.in_flight, key);
  if (!claim) co_return std::unexpected(std::string(kDuplicateSignal));

  auto load = journal_load(service, key);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ExactCloseJournalRecord record;
  if (*loaded) {
    record = std::move(**loaded);
  } else {
    record.journal_version = 1;
    record.tuple = request->tuple;
    record.phase = checkpoint::JournalPhase::requested;
    record.updated_at_unix_ms = now_unix_ms(service.clock->system_now());
    auto put = journal_put(service, record);
    auto written = co_await std::move(put);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return ExactCloseJob{request->tuple, std::move(key), std::move(record), std::move(checkpoint),
                          std::move(*claim)};
}

bool runtime_matches_tuple(const RuntimeTupleView& entry, const exact_close::ExactCloseTuple& tuple) {
  auto is = [](const std::optional<std::string>& text, const exact_close::CanonicalUuid& uuid) {
    return text && *text == uuid.text();
  };
  return entry.cli_session_id == tuple.cli_session_id && is(entry.entry_execution_id, tuple.execution_id) &&
         is(entry.identity_execution_id, tuple.execution_id) && is(entry.conversation_id, tuple.conversation_id) &&
         is(entry.identity_runtime_session_id, tuple.runtime_session_id) &&
         is(entry.storage_runtime_session_id, tuple.runtime_session_id) &&
         entry.runtime_generation == tuple.runtime_generation && is(entry.project_id, tuple.project_id) &&
         is(entry.space_id, tuple.space_id) && is(entry.identity_project_agent_id, tuple.project_agent_id) &&
         is(entry.entry_project_agent_id, tuple.project_agent_id);
}

void apply_recovery_to_record(ExactCloseJournalRecord& record, const exact_close::RecoveryData& recovery) {
  checkpoint::CloseMetadata& close = record.close;
  close.close_id = recovery.close_id;
  close.status = recovery.close_status;
  close.failure_code = recovery.failure_code;
  close.memory_entry_id = recovery.memory_entry_id;
  close.summary_digest.reset();
  if (recovery.summary_receipt) close.summary_digest = recovery.summary_receipt->summary_digest;
  close.extraction_status = recovery.extraction_status;
  close.extraction_attempt_count = recovery.extraction_attempt_count;
  if (const auto& lease = recovery.extraction_lease) {
    record.lease = checkpoint::LeaseMetadata{lease->close_id, lease->lease_id, lease->attempt, lease->expires_at};
    record.extraction_config = lease->extraction_config;
  } else {
    record.lease.reset();
    record.extraction_config = {};
  }
}

std::uint64_t now_unix_ms(base::async::Clock::SystemTimePoint now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace app_lib::companion_core::cli_runner::exact_close_pump
