#include "app_lib/companion_core/cli_runner/exact_close_checkpoint.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/close_coordinator.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/exact_runtime.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_checkpoint {

namespace ec = companion_core::exact_close;
namespace pump = exact_close_pump;
namespace drive = exact_close_drive;
using ApiError = ec::api::ExactCloseApiError;

std::string_view outcome_name(CheckpointOutcome outcome) {
  switch (outcome) {
    case CheckpointOutcome::Summarized: return "Summarized";
    case CheckpointOutcome::Skipped: return "Skipped";
    case CheckpointOutcome::Refused: return "Refused";
    case CheckpointOutcome::Failed: return "Failed";
    case CheckpointOutcome::Deferred: return "Deferred";
    case CheckpointOutcome::NoIdentity: return "NoIdentity";
    case CheckpointOutcome::Stopped: return "Stopped";
  }
  return "Deferred";
}

namespace {

std::optional<ec::CanonicalUuid> canonical(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return checkpoint::parse_canonical_uuid(*text, nullptr);
}

bool subagents_active(const Value& metadata) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find("_native_subagents_active");
  if (it == metadata.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 1;
  return false;
}

std::pair<std::uint64_t, std::uint64_t> pair_of(const IdentityGeneration& g) { return {g.entry_id, g.generation}; }

// The claim's ticket as the registry writes it, and back.
std::optional<pump::CloseTicket> claim_ticket_of(const CloseTicket& ticket) {
  auto uuid = base::text::parse_uuid(ticket.id);
  if (!uuid) return std::nullopt;
  return pump::CloseTicket{static_cast<std::uint8_t>(ticket.reason), uuid->bytes};
}

bool ticket_is(const std::optional<CloseTicket>& stamped, const pump::CloseTicket& ticket) {
  if (!stamped) return false;
  auto mine = claim_ticket_of(*stamped);
  return mine && *mine == ticket;
}

// The entry under the claim's key with the claim's generation and ticket.
RuntimeEntry* claimed_entry(RegistryTable& table, const pump::CheckpointClaim& claim) {
  auto it = table.entries.find(claim.registry_key);
  if (it == table.entries.end()) return nullptr;
  RuntimeEntry& entry = it->second;
  if (pair_of(entry.generation) != claim.identity_generation || !ticket_is(entry.close, claim.ticket)) return nullptr;
  return &entry;
}

std::optional<std::string> present(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

pump::RuntimeTupleView tuple_view_of(const RuntimeEntry& entry) {
  pump::RuntimeTupleView view;
  view.cli_session_id = entry.cli_session_id;
  view.entry_execution_id = present(entry.execution_id);
  view.identity_execution_id = present(entry.identity.execution_id);
  view.conversation_id = entry.identity.conversation_id;
  view.identity_runtime_session_id = entry.identity.runtime_session_id;
  view.storage_runtime_session_id = entry.runtime_session_id;
  view.runtime_generation = entry.identity.runtime_generation;
  view.project_id = entry.identity.project_id;
  view.space_id = entry.identity.legacy_space_id;
  view.identity_project_agent_id = entry.identity.project_agent_id;
  view.entry_project_agent_id = entry.project_agent_id;
  return view;
}

// ---- the capture table ----

// One slot per runtime with an active or finished summary turn, keyed by registry key and entry
// id (a random identity, so runtimes of different runners never share a slot).
struct CaptureTable {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, drive::SummaryCapture> slots;
};

// Never destroyed: session readers on the runtime's threads may still offer events while the
// process exits.
CaptureTable& capture_table() {
  static CaptureTable* table = new CaptureTable;
  return *table;
}

std::pair<std::string, std::string> slot_key(const std::string& key, const IdentityGeneration& generation) {
  return {key, generation.to_text()};
}

void arm_capture(const std::string& key, const IdentityGeneration& generation) {
  auto& table = capture_table();
  std::lock_guard lock(table.mutex);
  table.slots[slot_key(key, generation)] = drive::SummaryCapture{kSummaryCaptureLimit, {}, true, false, false, false};
}

void clear_capture(const std::string& key, const IdentityGeneration& generation) {
  auto& table = capture_table();
  std::lock_guard lock(table.mutex);
  table.slots.erase(slot_key(key, generation));
}

drive::SummaryCapture read_slot(const std::string& key, const IdentityGeneration& generation) {
  auto& table = capture_table();
  std::lock_guard lock(table.mutex);
  auto it = table.slots.find(slot_key(key, generation));
  if (it == table.slots.end()) return {};
  return it->second;
}

IdentityGeneration generation_of(const pump::CheckpointClaim& claim) {
  return IdentityGeneration{claim.identity_generation.first, claim.identity_generation.second};
}

}  // namespace

std::optional<ec::api::CheckpointRequest> checkpoint_request_of(const RuntimeEntry& entry) {
  const RuntimeIdentity& identity = entry.identity;
  auto conversation = canonical(identity.conversation_id);
  if (!conversation) return std::nullopt;
  auto runtime_session = canonical(identity.runtime_session_id);
  if (!runtime_session) return std::nullopt;
  auto execution = checkpoint::parse_canonical_uuid(identity.execution_id, nullptr);
  if (!execution || !identity.runtime_generation) return std::nullopt;
  ec::api::CheckpointRequest request;
  request.protocol_version = 2;
  request.conversation_id = *conversation;
  request.runtime_session_id = *runtime_session;
  request.execution_id = *execution;
  request.runtime_generation = *identity.runtime_generation;
  return request;
}

bool is_quiet(const RuntimeEntry& entry) {
  return entry.idle && entry.queue.empty() && !entry.close && !subagents_active(entry.metadata);
}

bool is_quiet_since(const RuntimeEntry& entry, TimePoint snapshot) {
  return is_quiet(entry) && entry.last_activity <= snapshot;
}

bool capture_summary_output(const std::string& key, const IdentityGeneration& generation, const Value& event) {
  auto& table = capture_table();
  std::lock_guard lock(table.mutex);
  auto it = table.slots.find(slot_key(key, generation));
  if (it == table.slots.end() || !it->second.capturing) return false;
  drive::SummaryCapture& slot = it->second;
  lifecycle::TurnCapture capture;
  capture.limit = slot.limit;
  capture.text = std::move(slot.text);
  capture.armed = true;
  capture.overflowed = slot.over_limit;
  lifecycle::capture_turn_event(capture, event);
  slot.text = std::move(capture.text);
  slot.over_limit = capture.overflowed;
  if (capture.finished) {
    slot.capturing = false;
    slot.done = true;
    slot.failed = capture.is_error;
  }
  return true;
}

boost::asio::awaitable<bool> capture_summary_output_hook(std::string key, IdentityGeneration generation,
                                                         const Value& event) {
  co_return capture_summary_output(key, generation, event);
}

// ---- RegistryCloseRuntimes ----

boost::asio::awaitable<bool> RegistryCloseRuntimes::claim_holds(const pump::CheckpointClaim& claim,
                                                                const ec::ExactCloseTuple& tuple) {
  auto runner = runner_.lock();
  if (!runner) co_return false;
  auto locking = runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = claimed_entry(*table, claim);
  if (!entry || !pump::runtime_matches_tuple(tuple_view_of(*entry), tuple)) co_return false;
  co_return !entry->child || entry->child->alive();
}

boost::asio::awaitable<bool> RegistryCloseRuntimes::begin_summary_turn(const pump::CheckpointClaim& claim) {
  auto runner = runner_.lock();
  if (!runner) co_return false;
  auto locking = runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = claimed_entry(*table, claim);
  if (!entry) co_return false;
  entry->idle = false;
  arm_capture(claim.registry_key, entry->generation);
  co_return true;
}

boost::asio::awaitable<std::expected<void, std::string>> RegistryCloseRuntimes::deliver_turn(
    const pump::CheckpointClaim& claim, std::string prompt) {
  auto runner = runner_.lock();
  std::optional<CloseTicket> ticket;
  if (runner) {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = claimed_entry(*table, claim)) {
      entry->last_activity = runner->clock().now();
      ticket = entry->close;
    }
  }
  if (!ticket) co_return std::unexpected(std::string(codex_transport::kExactRuntimeDisappearedWhileSending));
  codex_transport::ExactRuntimeRef exact{claim.registry_key, generation_of(claim), std::move(ticket)};
  auto delivering = codex_transport::deliver_turn(runner->registry_handle(), std::move(exact), std::move(prompt));
  co_return co_await std::move(delivering);
}

boost::asio::awaitable<drive::SummaryCapture> RegistryCloseRuntimes::read_capture(const pump::CheckpointClaim& claim) {
  co_return read_slot(claim.registry_key, generation_of(claim));
}

boost::asio::awaitable<void> RegistryCloseRuntimes::finish_summary_run(const pump::CheckpointClaim& claim) {
  clear_capture(claim.registry_key, generation_of(claim));
  auto runner = runner_.lock();
  if (!runner) co_return;
  auto locking = runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  auto it = table->entries.find(claim.registry_key);
  if (it != table->entries.end() && pair_of(it->second.generation) == claim.identity_generation) it->second.idle = true;
}

boost::asio::awaitable<void> RegistryCloseRuntimes::release_claim(const pump::CheckpointClaim& claim) {
  auto runner = runner_.lock();
  if (!runner) co_return;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = claimed_entry(*table, claim)) entry->idle = true;
  }
  clear_capture(claim.registry_key, generation_of(claim));
  std::optional<CloseTicket> close_now;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = claimed_entry(*table, claim)) {
      if (entry->stop_after_release) {
        close_now = entry->close;
      } else {
        entry->close.reset();
      }
    }
  }
  if (close_now) {
    base::log::info(kExactCloseTarget, "Runtime {} closes on claim release: a stop was waiting", claim.registry_key);
    auto closing = runner->run_claimed_close(claim.registry_key, *close_now);
    co_await std::move(closing);
    co_return;
  }
  // The runtime is free again: starts parked behind it may go on.
  runner->parked_starts().wake();
}

boost::asio::awaitable<bool> RegistryCloseRuntimes::close_if_still_claimed(const pump::CheckpointClaim& claim) {
  auto runner = runner_.lock();
  if (!runner) co_return false;
  std::optional<CloseTicket> ticket;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (RuntimeEntry* entry = claimed_entry(*table, claim)) ticket = entry->close;
  }
  if (!ticket) co_return false;
  clear_capture(claim.registry_key, generation_of(claim));
  // Closed only while this claim is still the entry's ticket; the service then hears the agent idle.
  auto closing = close_coordinator::run_close_if_still_claimed(runner, claim.registry_key, std::move(*ticket));
  co_return co_await std::move(closing);
}

// ---- the checkpoint run ----

namespace {

enum class ClaimTest : std::uint8_t { Checkpoint, DormancyWithoutIdentity, QuietOnly };

struct TakenClaim {
  pump::CheckpointClaim claim;
  CloseTicket ticket;
  std::optional<ec::api::CheckpointRequest> request;
};

// One hold of the registry lock: the entry's generation, the claim's test and no ticket; then a
// fresh ticket of `reason` is stamped on it.
boost::asio::awaitable<std::optional<TakenClaim>> take_claim(CliRunner& runner, const std::string& key,
                                                             IdentityGeneration generation, TimePoint snapshot,
                                                             ClaimTest test) {
  auto uuid = base::text::random_uuid();
  if (!uuid) co_return std::nullopt;
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = runtime_registry::find_entry(*table, key, generation);
  if (!entry || !is_quiet_since(*entry, snapshot)) co_return std::nullopt;
  auto request = checkpoint_request_of(*entry);
  if (test == ClaimTest::Checkpoint && !request) co_return std::nullopt;
  if (test == ClaimTest::DormancyWithoutIdentity && request) co_return std::nullopt;
  const SessionCloseReason reason =
      test == ClaimTest::Checkpoint ? SessionCloseReason::Checkpoint : SessionCloseReason::Dormancy;
  CloseTicket ticket{uuid->canonical(), reason};
  entry->close = ticket;
  TakenClaim taken;
  taken.claim = pump::CheckpointClaim{key, pair_of(generation), pump::CloseTicket{static_cast<std::uint8_t>(reason),
                                                                                  uuid->bytes}};
  taken.ticket = std::move(ticket);
  if (test == ClaimTest::Checkpoint) taken.request = std::move(request);
  co_return taken;
}

// Closes the claimed runtime when the claim still stands; whether it did.
boost::asio::awaitable<bool> close_claimed(CliRunner& runner, const TakenClaim& taken) {
  auto closing =
      close_coordinator::run_close_if_still_claimed(runner.shared_from_this(), taken.claim.registry_key, taken.ticket);
  co_return co_await std::move(closing);
}

// The refusals of a checkpoint: the runtime goes without a summary.
bool refuses_checkpoint(const ApiError& error) {
  return error.kind == ApiError::Kind::InvalidResponse || error.kind == ApiError::Kind::Conflict ||
         (error.kind == ApiError::Kind::HttpStatus && error.status >= 400 && error.status <= 499);
}

}  // namespace

boost::asio::awaitable<CheckpointOutcome> run_checkpoint(const RunCheckpoints& checkpoints, CliRunner& runner,
                                                         std::string key, IdentityGeneration generation,
                                                         TimePoint snapshot) {
  auto& service = *checkpoints.service;
  const drive::CloseContext& context = *checkpoints.context;
  // 1.
  if (service.worker.stopped()) co_return CheckpointOutcome::Deferred;
  // 2, 3.
  auto claiming = take_claim(runner, key, generation, snapshot, ClaimTest::Checkpoint);
  std::optional<TakenClaim> taken = co_await std::move(claiming);
  if (!taken) {
    auto dormant = take_claim(runner, key, generation, snapshot, ClaimTest::DormancyWithoutIdentity);
    std::optional<TakenClaim> dormancy = co_await std::move(dormant);
    if (!dormancy) co_return CheckpointOutcome::Deferred;
    auto closing = close_claimed(runner, *dormancy);
    const bool closed = co_await std::move(closing);
    co_return closed ? CheckpointOutcome::NoIdentity : CheckpointOutcome::Deferred;
  }
  auto release = [&]() -> boost::asio::awaitable<void> {
    if (!context.runtimes) co_return;
    auto releasing = context.runtimes->release_claim(taken->claim);
    co_await std::move(releasing);
  };
  // 4. The companion stopping during the post leaves the ticket: the stop closes the runtime.
  auto posting = exact_close_worker::unless_stopped(service.worker,
                                                    service.api->post_conversation_checkpoint(*taken->request));
  auto posted = co_await std::move(posting);
  if (!posted) co_return CheckpointOutcome::Deferred;
  if (!*posted) {
    const ApiError& error = posted->error();
    if (refuses_checkpoint(error)) {
      // 6.
      base::log::warn(kCheckpointTarget, "Checkpoint refused for {}; going dormant unsummarized: {}", key,
                      error.text());
      auto closing = close_claimed(runner, *taken);
      co_await std::move(closing);
      co_return CheckpointOutcome::Refused;
    }
    // 7.
    base::log::warn(kCheckpointTarget, "Checkpoint grant deferred for {}: {}", key, error.text());
    auto releasing = release();
    co_await std::move(releasing);
    co_return CheckpointOutcome::Deferred;
  }
  checkpoint::CheckpointDecision decision = std::move(**posted);
  if (auto* skip = std::get_if<checkpoint::SkipCheckpoint>(&decision.value)) {
    // 5.
    base::log::info(kCheckpointTarget, "Checkpoint skipped for {}: {}", key, skip->reason);
    auto closing = close_claimed(runner, *taken);
    co_await std::move(closing);
    co_return CheckpointOutcome::Skipped;
  }
  // 8.
  auto& summarize = std::get<checkpoint::SummarizeCheckpoint>(decision.value);
  std::optional<base::json::Value> signal;
  try {
    signal = summarize.request.to_json_value();
  } catch (const std::exception&) {
  }
  if (!signal) {
    auto releasing = release();
    co_await std::move(releasing);
    co_return CheckpointOutcome::Deferred;
  }
  pump::CheckpointInputs inputs{taken->claim, std::move(summarize.previous_summary), std::move(summarize.anchor)};
  auto accepting = pump::accept_close_signal(service, std::move(inputs), std::move(*signal));
  auto accepted = co_await std::move(accepting);
  if (!accepted) {
    base::log::warn(kCheckpointTarget, "Checkpoint journal deferred for {}: {}", key, accepted.error());
    auto releasing = release();
    co_await std::move(releasing);
    co_return CheckpointOutcome::Deferred;
  }
  pump::ExactCloseJob job = std::move(*accepted);
  auto closing = drive::run_close(service, context, job);
  auto closed = co_await std::move(closing);
  bool retired = false;
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    retired = runtime_registry::find_entry(*table, key, generation) == nullptr;
  }
  if (!closed) {
    base::log::warn(kCheckpointTarget, "Checkpoint deferred for {}: {}", key, closed.error());
    co_return CheckpointOutcome::Deferred;
  }
  if (!retired) co_return CheckpointOutcome::Deferred;
  using P = checkpoint::JournalPhase;
  switch (job.record.phase) {
    case P::awaiting_extraction:
    case P::posting_extraction_result:
    case P::complete: co_return CheckpointOutcome::Summarized;
    case P::terminal_failure: co_return CheckpointOutcome::Failed;
    case P::requested:
    case P::summarizing:
    case P::posting_summary: co_return CheckpointOutcome::Stopped;
  }
  co_return CheckpointOutcome::Stopped;
}

namespace {

// The registry key of a CLI session id: the one runtime that runs it as its native session, the
// id itself when none does, nothing when several do.
boost::asio::awaitable<std::string> segment_key(CliRunner& runner, const std::string& cli_session_id) {
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  auto match = runtime_registry::find_by_native_session(*table, cli_session_id);
  switch (match.kind) {
    case runtime_registry::NativeMatchKind::Unique: co_return match.key;
    case runtime_registry::NativeMatchKind::NotFound: co_return cli_session_id;
    case runtime_registry::NativeMatchKind::Ambiguous: break;
  }
  table.guard.unlock();
  base::log::warn(kRunnerTarget, "Refusing ambiguous native session lookup: {}", cli_session_id);
  co_return std::string();
}

}  // namespace

boost::asio::awaitable<void> checkpoint_then_release(std::shared_ptr<CliRunner> runner,
                                                     std::shared_ptr<const RunCheckpoints> checkpoints,
                                                     std::string cli_session_id, bool checkpoint) {
  // 1, 2.
  auto resolving = segment_key(*runner, cli_session_id);
  const std::string key = co_await std::move(resolving);
  std::optional<IdentityGeneration> generation;
  {
    auto locking = runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (auto it = table->entries.find(key); it != table->entries.end()) generation = it->second.generation;
  }
  if (!generation) co_return;
  // 3.
  if (checkpoint) {
    // 4. Wait for quiet, from one deadline.
    base::async::Clock& clock = runner->clock();
    const auto deadline = clock.now() + kQuietWait;
    std::optional<TimePoint> snapshot;
    for (;;) {
      bool gone = false;
      {
        auto locking = runner->runtime_registry().lock();
        auto table = co_await std::move(locking);
        RuntimeEntry* entry = runtime_registry::find_entry(*table, key, *generation);
        if (!entry) {
          gone = true;
        } else if (is_quiet(*entry)) {
          snapshot = entry->last_activity;
        }
      }
      if (gone) co_return;
      if (snapshot || clock.now() >= deadline) break;
      auto pausing = clock.sleep_for(kQuietPoll);
      co_await std::move(pausing);
    }
    // 5.
    if (snapshot && checkpoints && checkpoints->service) {
      auto running = run_checkpoint(*checkpoints, *runner, key, *generation, *snapshot);
      const CheckpointOutcome outcome = co_await std::move(running);
      if (outcome == CheckpointOutcome::Deferred)
        base::log::warn(kCheckpointTarget,
                        "Runtime {} retires without a checkpoint: it was deferred (backend unreachable, 5xx, or the "
                        "runtime was busy); its unsummarized part stays unsummarized",
                        key);
    }
  }
  // 6.
  auto stopping = runner->stop_runtime_generation(key, *generation, SessionCloseReason::RuntimeStop);
  co_await std::move(stopping);
}

boost::asio::awaitable<void> retire_idle_runtime(std::shared_ptr<CliRunner> runner,
                                                 std::shared_ptr<const RunCheckpoints> checkpoints, std::string key,
                                                 IdentityGeneration generation, TimePoint snapshot) {
  if (checkpoints && checkpoints->service) {
    auto running = run_checkpoint(*checkpoints, *runner, key, generation, snapshot);
    const CheckpointOutcome outcome = co_await std::move(running);
    base::log::info(kCheckpointTarget, "Runtime {} dormancy: {}", key, outcome_name(outcome));
    co_return;
  }
  auto claiming = take_claim(*runner, key, generation, snapshot, ClaimTest::QuietOnly);
  auto taken = co_await std::move(claiming);
  if (!taken) co_return;
  auto closing = close_claimed(*runner, *taken);
  co_await std::move(closing);
}

boost::asio::awaitable<void> run_claimed_checkpoint_closes(CliRunner& runner) {
  std::vector<std::pair<std::string, CloseTicket>> claimed;
  {
    auto locking = runner.runtime_registry().lock();
    auto table = co_await std::move(locking);
    for (const auto& [key, entry] : table->entries)
      if (entry.close && entry.close->reason == SessionCloseReason::Checkpoint) claimed.emplace_back(key, *entry.close);
  }
  for (auto& [key, ticket] : claimed) {
    auto closing = runner.run_claimed_close(key, ticket);
    co_await std::move(closing);
  }
}

}  // namespace app_lib::companion_core::cli_runner::exact_close_checkpoint
