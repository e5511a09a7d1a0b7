#include "app_lib/companion_core/memory_capture/worker.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "app_lib/companion_core/cli_runner/exact_close_drive.hpp"
#include "app_lib/companion_core/memory_agent/mcp.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "app_lib/companion_core/one_shot_cli/output.hpp"
#include "base/async/event.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::memory_capture::worker {

namespace asio = boost::asio;
using base::async::Clock;
using protocol::CaptureJournalRecord;

struct CaptureWorker::Private {};

namespace {

constexpr std::string_view kNoSettings = "memory capture resources not found";

CaptureRun default_capture_run(base::async::Clock* clock) {
  return [clock](Clock::TimePoint deadline, std::shared_ptr<const MemoryContext> context, base::json::Value packet,
                 exact_close::ExtractionConfig config,
                 one_shot_cli::process::CancelSignal stop) -> asio::awaitable<std::expected<Candidates, std::string>> {
    memory_agent::capture::CaptureRequest request{deadline, std::move(context), std::move(packet), std::move(config),
                                                  std::move(stop)};
    memory_agent::capture::CaptureRunOptions options;
    options.clock = clock;
    auto running = memory_agent::capture::run_capture(std::move(request), std::move(options));
    co_return co_await std::move(running);
  };
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d) {
  auto sleeping = clock.sleep_for(d);
  co_await std::move(sleeping);
}
asio::awaitable<void> stopped(one_shot_cli::process::CancelSignal stop) {
  auto waiting = one_shot_cli::process::cancelled(stop);
  co_await std::move(waiting);
}

}  // namespace

std::string_view capture_failure_kind(std::string_view failure) {
  const std::string_view code = one_shot_cli::output::classify_failure(failure);
  if (code == "timeout" || code == "cancelled" || code == "invalid_output") return code;
  if (code == "quota_exhausted" || code == "model_unavailable" || code == "runner_unavailable" ||
      code == "invalid_runner_config" || code == "provider_access_denied" || code == "authentication_required")
    return "runner_unavailable";
  return "extraction_failed";
}

std::expected<Clock::TimePoint, std::string> lease_deadline(const protocol::CaptureLease& lease, Clock& clock) {
  auto expires = cli_runner::exact_close_drive::parse_rfc3339(lease.expires_at);
  if (!expires) return std::unexpected(std::string("invalid capture lease expiry"));
  const auto remaining = *expires - std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
  if (remaining < std::chrono::nanoseconds::zero()) return std::unexpected(std::string("capture lease expired"));
  if (remaining <= kCallbackReserve) return std::unexpected(std::string("capture lease has no callback reserve"));
  const auto share = std::min<std::chrono::nanoseconds>(remaining, kLongestLeaseShare);
  return clock.now() + std::chrono::duration_cast<Clock::Duration>(share - kCallbackReserve);
}

CaptureWorker::CaptureWorker(Private, std::shared_ptr<const api::CaptureClient> client,
                             std::shared_ptr<const journal::CaptureJournal> journal, MemorySettings settings,
                             CaptureWorkerOptions options)
    : client_(std::move(client)),
      journal_(std::move(journal)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::async::real_clock()) {
  if (!options_.executor) options_.executor = base::async::default_runtime().executor();
  if (!options_.run_capture) options_.run_capture = default_capture_run(options_.clock);
}

std::expected<std::shared_ptr<CaptureWorker>, std::string> CaptureWorker::create(const std::filesystem::path& data_dir,
                                                                                 std::string_view api_url,
                                                                                 std::string_view token,
                                                                                 MemorySettings settings,
                                                                                 CaptureWorkerOptions options) {
  auto client = api::build_capture_client(api_url, token, options.client);
  if (!client) return std::unexpected(std::move(client.error()));
  auto opened = journal::open_capture_journal(data_dir, api_url, token);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::make_shared<CaptureWorker>(Private{}, std::move(*client), std::move(*opened), std::move(settings),
                                         std::move(options));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> CaptureWorker::file_work(F fn) {
  if (options_.blocking == nullptr) co_return fn();
  auto working = options_.blocking->run_blocking(std::move(fn));
  co_return co_await std::move(working);
}

void CaptureWorker::start() {
  std::shared_ptr<base::async::Event> done;
  {
    std::lock_guard lock(slot_mutex_);
    if (started_) return;
    started_ = true;
    done = std::make_shared<base::async::Event>();
    task_slot_ = done;
  }
  auto self = shared_from_this();
  asio::co_spawn(options_.executor, [self]() { return self->poll_loop(); },
                 [done](std::exception_ptr error) {
                   if (error) base::log::warn(kLogTarget, "Memory capture worker ended abnormally");
                   done->set();
                 });
}

asio::awaitable<void> CaptureWorker::stop() {
  auto self = shared_from_this();
  stop_signal_.signal_cancel();
  std::shared_ptr<base::async::Event> task;
  {
    std::lock_guard lock(slot_mutex_);
    started_ = true;  // a worker once stopped never starts
    task = std::exchange(task_slot_, nullptr);
  }
  if (task) {
    auto ending = task->wait();
    co_await std::move(ending);
  }
}

asio::awaitable<bool> CaptureWorker::wait_or_stop(Clock::Duration duration) {
  if (stop_signal_.is_cancelled()) co_return false;
  auto sleeping = sleep_for(clock_, duration);
  auto stopping = stopped(stop_signal_);
  auto racing = base::async::detail::race(std::move(sleeping), std::move(stopping));
  const bool slept = co_await std::move(racing);
  co_return slept && !stop_signal_.is_cancelled();
}

asio::awaitable<std::expected<void, std::string>> CaptureWorker::run_job(CaptureJournalRecord record) {
  const std::string job = record.lease.job_id.text();
  if (!record.pending_result) {
    auto deadline = lease_deadline(record.lease, clock_);
    if (!deadline) {
      auto removed_op = [&] { return journal::remove_journal_record(*journal_, job); };
      auto removed_work = file_work(std::move(removed_op));
      auto removed = co_await std::move(removed_work);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return std::unexpected(std::move(deadline.error()));
    }
    std::optional<MemoryContext> settings = settings_ ? settings_() : std::nullopt;
    std::expected<Candidates, std::string> outcome = std::unexpected(std::string(kNoSettings));
    if (settings) {
      auto running = options_.run_capture(*deadline, std::make_shared<const MemoryContext>(std::move(*settings)),
                                          record.lease.source_packet, record.lease.extraction_config, stop_signal_);
      outcome = co_await std::move(running);
    }
    if (stop_signal_.is_cancelled()) co_return std::unexpected(std::string(kStoppedWithCompanion));
    if (outcome) {
      record.pending_result = protocol::PendingResult{protocol::SucceededResult{std::move(*outcome)}};
    } else {
      base::log::warn(kLogTarget, "Memory capture extraction failed job={} attempt={} reason={}", job,
                      static_cast<unsigned>(record.lease.attempt), one_shot_cli::output::classify_failure(outcome.error()));
      record.pending_result =
          protocol::PendingResult{protocol::FailedResult{std::string(capture_failure_kind(outcome.error()))}};
    }
    auto written_op = [&] { return journal::write_journal_record(*journal_, record); };
    auto written_work = file_work(std::move(written_op));
    auto written = co_await std::move(written_work);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  auto posting = api::post_capture_result(*client_, *journal_, record);
  auto posted = co_await std::move(posting);
  if (posted) {
    refusals_.erase(job);
    co_return std::expected<void, std::string>{};
  }
  const bool refused = posted.error().kind == api::CaptureApiError::Kind::Http && posted.error().status == 400 &&
                       !api::is_job_gone(posted.error());
  if (refused && record.pending_result->succeeded()) {
    // The service refuses these candidates: report the job as failed instead.
    record.pending_result = protocol::PendingResult{protocol::FailedResult{"invalid_output"}};
    auto rewritten_op = [&] { return journal::write_journal_record(*journal_, record); };
    auto rewritten_work = file_work(std::move(rewritten_op));
    auto rewritten = co_await std::move(rewritten_work);
    if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
    auto reposting = api::post_capture_result(*client_, *journal_, record);
    posted = co_await std::move(reposting);
    if (posted) {
      refusals_.erase(job);
      co_return std::expected<void, std::string>{};
    }
  }
  std::string failure = posted.error().text();
  const auto& error = posted.error();
  if (error.kind == api::CaptureApiError::Kind::Http && error.status >= 400 && error.status < 500 &&
      ++refusals_[job] >= kMaxResultRefusals) {
    // A result the service keeps refusing would hold up every later job: it is kept aside.
    refusals_.erase(job);
    auto moved_op = [&] { return journal::set_aside_journal_record(*journal_, job); };
    auto moved_work = file_work(std::move(moved_op));
    auto moved = co_await std::move(moved_work);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    failure = fmt::format("capture result set aside after {} refusals: {}", kMaxResultRefusals, failure);
  }
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<std::size_t> CaptureWorker::revoke_leftover_tokens() {
  auto self = shared_from_this();
  std::filesystem::path root = options_.leftovers_root;
  if (root.empty()) {
    auto private_root = one_shot_cli::isolation::private_temp_root();
    if (!private_root) co_return 0;
    root = std::move(*private_root);
  }
  // Read at the first leftover only; one token source serves every revocation.
  std::optional<std::shared_ptr<adapter_bridge::AgentTokenService>> tokens;
  auto revoke = [this, &tokens](const std::string& id) {
    if (!tokens) {
      std::optional<MemoryContext> settings = settings_ ? settings_() : std::nullopt;
      tokens = settings ? settings->agent_tokens : nullptr;
    }
    if (!*tokens) return false;
    (*tokens)->revoke_in_background(id);
    return true;
  };
  auto settle_op = [&] { return memory_agent::mcp::settle_leftover_mcp_folders(root, revoke); };
  auto settling = file_work(std::move(settle_op));
  const std::size_t settled = co_await std::move(settling);
  if (settled > 0)
    base::log::info(kLogTarget, "Memory capture revoked the agent tokens of {} tool-server configurations left by an earlier run",
                    settled);
  co_return settled;
}

asio::awaitable<void> CaptureWorker::poll_loop() {
  auto self = shared_from_this();  // the task keeps its worker
  {
    auto revoking = revoke_leftover_tokens();
    co_await std::move(revoking);
  }
  Clock::Duration backoff = kFirstBackoff;
  auto back_off = [&]() -> asio::awaitable<bool> {
    auto waiting = wait_or_stop(backoff);
    const bool waited = co_await std::move(waiting);
    backoff = std::min<Clock::Duration>(backoff * 2, kLongestBackoff);
    co_return waited;
  };
  while (!stop_signal_.is_cancelled()) {
    // Jobs an earlier run or cycle left in the journal come first.
    bool recovery_deferred = false;
    auto scanned_op = [&] { return journal::scan_journal(*journal_); };
    auto scanned_work = file_work(std::move(scanned_op));
    auto scanned = co_await std::move(scanned_work);
    if (!scanned) {
      base::log::warn(kLogTarget, "Memory capture journal scan failed: {}", scanned.error());
    } else {
      for (auto& record : *scanned) {
        if (stop_signal_.is_cancelled()) co_return;
        auto running = run_job(std::move(record));
        auto done = co_await std::move(running);
        if (!done) {
          base::log::warn(kLogTarget, "Memory capture recovery deferred: {}", done.error());
          recovery_deferred = true;
        }
      }
    }
    if (recovery_deferred) {
      auto waiting = back_off();
      if (!co_await std::move(waiting)) co_return;
      continue;
    }

    auto claiming = api::claim_capture_job(*client_);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      base::log::warn(kLogTarget, "Memory capture polling deferred: {}", claimed.error().text());
      auto waiting = back_off();
      if (!co_await std::move(waiting)) co_return;
      continue;
    }
    backoff = kFirstBackoff;
    if (!*claimed) {
      auto waiting = wait_or_stop(kIdleWait);
      if (!co_await std::move(waiting)) co_return;
      continue;
    }

    CaptureJournalRecord record{1, std::move(**claimed), std::nullopt};
    auto written_op = [&] { return journal::write_journal_record(*journal_, record); };
    auto written_work = file_work(std::move(written_op));
    auto written = co_await std::move(written_work);
    if (!written) {
      // Claiming again at once would most likely fail the same way: wait first.
      base::log::warn(kLogTarget, "Memory capture claim could not be journaled: {}", written.error());
      auto waiting = back_off();
      if (!co_await std::move(waiting)) co_return;
      continue;
    }
    auto running = run_job(std::move(record));
    auto done = co_await std::move(running);
    if (!done) {
      // A lease too short to run, a result not journaled or not posted: wait before the next
      // claim (its record, if any, is recovered first).
      base::log::warn(kLogTarget, "Memory capture deferred: {}", done.error());
      auto waiting = back_off();
      if (!co_await std::move(waiting)) co_return;
    }
  }
}

}  // namespace app_lib::companion_core::memory_capture::worker
