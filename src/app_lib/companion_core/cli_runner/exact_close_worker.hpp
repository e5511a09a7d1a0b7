#pragma once
// The close worker of one companion run: the companion-stop signal every exact-close step races
// against, the journal gate under which every journal file operation runs, and the list of
// running pump tasks. `stop_worker` stops all of it and returns only once no pump task runs and
// no journal operation will touch the journal again.
//
// Also the ExactCloseService of a run as the exact-close steps see it: the journal store, the
// in-flight set, the worker, the blocking pool and the seam to the memory service.
//
// Thread contract: every member may be used from any thread. The pump task list's lock is held
// only for list operations (never across a suspension); the journal gate is taken only inside
// blocking work, never by an asynchronous task. No two of these locks are held at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/checkpoint/journal_store.hpp"
#include "app_lib/companion_core/exact_close/api.hpp"
#include "app_lib/companion_core/exact_close/in_flight.hpp"
#include "app_lib/companion_core/exact_close/recovery.hpp"
#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/stop.hpp"

namespace base::async {
class Runtime;
}

namespace app_lib::companion_core::cli_runner::exact_close_worker {

// The list of running pump tasks; each task sets its handle's event when it ends.
struct PumpTaskList {
  std::mutex mutex;
  std::vector<std::shared_ptr<base::async::Event>> handles;
};

// Counting permits that can be closed: once closed, every waiting and every later acquisition
// fails. Safe from any thread; a waiter resumes on its own executor.
class ResumePermits {
 public:
  struct State;
  // Held while a resume runs; gives its permit back when dropped.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<State> state_;
  };

  explicit ResumePermits(std::size_t count);
  // A permit, or nothing once the permits are closed.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  void close();
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

struct ExactCloseWorker {
  // The companion-stop signal: stop_requested() is the flag; request_stop() wakes every waiter.
  std::shared_ptr<base::async::StopSource> stop;
  // Held by every blocking journal operation and by the final barrier of stop_worker.
  std::shared_ptr<std::mutex> journal_gate;
  std::shared_ptr<PumpTaskList> pump_tasks;
  // Four: one held by each running resume of the pump; closed by stop_worker.
  std::shared_ptr<ResumePermits> resume_permits;

  bool stopped() const { return stop->stop_requested(); }
};

ExactCloseWorker new_worker();

// Adds a running pump task's handle; false (and nothing added) once the worker is stopped.
bool add_pump_task(const ExactCloseWorker& worker, std::shared_ptr<base::async::Event> handle);

// The calls to the memory service that the exact-close steps make. The memory service client
// implements it; tests give a fake.
class ExactCloseApi {
 public:
  virtual ~ExactCloseApi() = default;
  // The service's decision whether the new part of a conversation gets a checkpoint.
  virtual boost::asio::awaitable<
      std::expected<checkpoint::CheckpointDecision, exact_close::api::ExactCloseApiError>>
  post_conversation_checkpoint(exact_close::api::CheckpointRequest request) = 0;
  virtual boost::asio::awaitable<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>
  post_close_recovery(exact_close::ExactCloseTuple tuple) = 0;
  virtual boost::asio::awaitable<std::expected<exact_close::CloseAckData, exact_close::api::ExactCloseApiError>>
  post_conversation_close(exact_close::ExactCloseTuple tuple, std::string summary) = 0;
  virtual boost::asio::awaitable<std::expected<exact_close::FailureAckData, exact_close::api::ExactCloseApiError>>
  post_close_failure(exact_close::ExactCloseTuple tuple, exact_close::CloseFailureCode code, std::string detail) = 0;
  // The `changed` flag of the acknowledgement.
  virtual boost::asio::awaitable<std::expected<bool, exact_close::api::ExactCloseApiError>> post_close_extraction(
      exact_close::CanonicalUuid close_id, exact_close::CanonicalUuid lease_id, exact_close::ExtractionOutcome outcome,
      std::string error) = 0;
};

struct ExactCloseService {
  std::shared_ptr<checkpoint::ExactCloseJournalStore> store;
  std::shared_ptr<exact_close::InFlightSet> in_flight;
  ExactCloseWorker worker;
  base::async::Runtime* blocking = nullptr;  // the runtime whose blocking pool runs journal work
  base::async::Clock* clock = nullptr;       // wall time for updated_at_unix_ms; timers
  std::shared_ptr<ExactCloseApi> api;
};

// Sets the stop flag and wakes every waiter, closes the resume permits, awaits every pump task in list order, then takes the
// journal gate once. Never fails; a second call finds no task and passes the barrier again.
boost::asio::awaitable<void> stop_worker(ExactCloseService& service);

struct Stopped {};
template <class T>
using StopOr = std::expected<T, Stopped>;

// Runs `work` against the companion-stop signal: its result, or Stopped when the signal fires
// first (the work is then dropped where it was suspended). A signal already set wins at once.
template <class T>
boost::asio::awaitable<StopOr<T>> unless_stopped(const ExactCloseWorker& worker, boost::asio::awaitable<T> work) {
  auto raced = base::async::until_stopped(worker.stop->get_token(), std::move(work));
  auto result = co_await std::move(raced);
  if (!result) co_return std::unexpected(Stopped{});
  if constexpr (std::is_void_v<T>) {
    co_return StopOr<void>{};
  } else {
    co_return std::move(*result);
  }
}

// Waits for `delay` on the service's clock: true when it elapsed, false when stopped.
boost::asio::awaitable<bool> sleep_or_stop(const ExactCloseService& service, base::async::Clock::Duration delay);

// The close-recovery call raced against the stop.
boost::asio::awaitable<StopOr<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>>
recover_unless_stopped(const ExactCloseService& service, const exact_close::ExactCloseTuple& tuple);

}  // namespace app_lib::companion_core::cli_runner::exact_close_worker
