#pragma once
// The memory capture worker of one companion run: a background task that finishes what earlier
// runs left in the capture journal, then claims one capture job at a time, journals its lease
// before any work, runs the capture agent under the lease's deadline, journals the outcome and
// posts it (the post removes the record once the service has it or says the job is gone).
//
// It only polls (a claim about every 10 s while idle; after failures it backs off from 5 s to
// 60 s), never gives up on a failure (it logs, waits and tries again) and ends only when stopped.
//
//   auto worker = CaptureWorker::create(data_dir, api_url, token, settings);   // or the reason
//   (*worker)->start();
//   co_await (*worker)->stop();     // the agent run in progress ends; the task is awaited
//
// Thread contract: start() and stop() may be called from any thread; the poll loop runs as one
// task on the worker's executor and is the only user of the journal folder. The task slot's
// mutex is held only to look at, fill or empty the slot. The stop flag is raised before its
// waiters are woken, so every wait either sees it raised or is woken.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/adapter_bridge_memory.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/memory_agent/capture.hpp"
#include "app_lib/companion_core/memory_capture/api.hpp"
#include "app_lib/companion_core/memory_capture/journal.hpp"
#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "base/async/clock.hpp"

namespace base::async {
class Event;
class Runtime;
}  // namespace base::async

namespace app_lib::companion_core::memory_capture::worker {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::memory_capture::worker";

inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kLongestBackoff{60};
inline constexpr std::chrono::seconds kIdleWait{10};
inline constexpr std::chrono::seconds kCallbackReserve{20};
inline constexpr std::chrono::seconds kLongestLeaseShare{120};

// Refusals (HTTP 4xx other than "gone") of one recorded result after which it is set aside.
inline constexpr int kMaxResultRefusals = 5;

inline constexpr std::string_view kStoppedWithCompanion = "capture stopped with companion";

using Candidates = memory_agent::capture::Candidates;
using MemoryContext = adapter_bridge_memory::MemoryAgentContext;

// A fresh copy of the companion run's memory settings for one job; none when the run's
// resources cannot be read.
using MemorySettings = std::function<std::optional<MemoryContext>()>;

// The capture agent run of one job (memory_agent::capture::run_capture by default).
using CaptureRun = std::function<boost::asio::awaitable<std::expected<Candidates, std::string>>(
    base::async::Clock::TimePoint deadline, std::shared_ptr<const MemoryContext> context, base::json::Value packet,
    exact_close::ExtractionConfig config, one_shot_cli::process::CancelSignal stop)>;

struct CaptureWorkerOptions {
  base::async::Clock* clock = nullptr;     // null: the real clock
  boost::asio::any_io_executor executor;   // the poll loop's; empty: the default runtime's
  base::async::Runtime* blocking = nullptr;  // journal file work; null: on the loop's own thread
  CaptureRun run_capture;                  // empty: the capture agent run
  api::CaptureClientOptions client;
  // Where the tool-server configurations of crashed runs are looked for; empty: this user's
  // private root of run folders.
  std::filesystem::path leftovers_root;
};

class CaptureWorker final : public companion_runtime::MemoryCaptureWorker,
                            public std::enable_shared_from_this<CaptureWorker> {
 public:
  // The client for the address and token, then the journal under `data_dir` for the same
  // address with the token as the account. Error: the failing part's text; nothing is created.
  static std::expected<std::shared_ptr<CaptureWorker>, std::string> create(const std::filesystem::path& data_dir,
                                                                           std::string_view api_url,
                                                                           std::string_view token,
                                                                           MemorySettings settings,
                                                                           CaptureWorkerOptions options = {});

  // Spawns the poll loop; nothing when one was started already.
  void start() override;
  // Raises the stop flag, wakes every wait and awaits the poll loop's end (at once when none
  // was started). The flag is never lowered: a worker is not started again.
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<void> shutdown() override { return stop(); }

  // One job's record: the recorded outcome is posted; otherwise the agent runs under the
  // lease's deadline and its outcome is journaled, then posted. Success, or the failure text.
  boost::asio::awaitable<std::expected<void, std::string>> run_job(protocol::CaptureJournalRecord record);
  // True when the duration passed, false when the stop signal came first (at once once raised).
  boost::asio::awaitable<bool> wait_or_stop(base::async::Clock::Duration duration);
  // The first step of the poll loop: revokes the agent tokens that the tool-server
  // configurations of crashed runs (memory and capture runs alike) name, through the run's token
  // source, and removes those configurations; how many went. The memory settings are read only
  // when there is one; without them the configurations stay for a later run.
  boost::asio::awaitable<std::size_t> revoke_leftover_tokens();

  const journal::CaptureJournal& journal() const { return *journal_; }
  bool stop_requested() const { return stop_signal_.is_cancelled(); }

  struct Private;
  CaptureWorker(Private, std::shared_ptr<const api::CaptureClient> client,
                std::shared_ptr<const journal::CaptureJournal> journal, MemorySettings settings,
                CaptureWorkerOptions options);

 private:
  boost::asio::awaitable<void> poll_loop();
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> file_work(F fn);

  std::shared_ptr<const api::CaptureClient> client_;
  std::shared_ptr<const journal::CaptureJournal> journal_;
  MemorySettings settings_;
  CaptureWorkerOptions options_;
  base::async::Clock& clock_;
  one_shot_cli::process::CancelSignal stop_signal_;
  std::map<std::string, int> refusals_;  // by job id; only the poll loop's task touches it
  std::mutex slot_mutex_;
  std::shared_ptr<base::async::Event> task_slot_;  // set when the poll loop has ended
  bool started_ = false;
};

// The monotonic instant by which the agent run must end: the lease's remaining time (by the wall
// clock) capped at 120 s, less the 20 s kept for the result post. Errors: "invalid capture lease
// expiry", "capture lease expired", "capture lease has no callback reserve" (20 s or less left).
std::expected<base::async::Clock::TimePoint, std::string> lease_deadline(const protocol::CaptureLease& lease,
                                                                          base::async::Clock& clock);

// The failure kind reported for a failed capture run: "timeout", "cancelled", "invalid_output",
// "runner_unavailable" (also for quota, model, access, sign-in and configuration failures), or
// "extraction_failed".
std::string_view capture_failure_kind(std::string_view failure);

}  // namespace app_lib::companion_core::memory_capture::worker
