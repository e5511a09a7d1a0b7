#pragma once
// The hand-off queue's store and the processor that delivers its entries.
//
// HandoffState is shared by the queueing callers (any task or blocking job) and the one
// processor task. Thread contract:
// - the queue operations below lock `queue_mutex` for their whole run (file writes included)
//   and are safe from any thread; the mutex is never held across an await;
// - `watches` belongs to the processor: only a pass, holding `pass_lock`, touches it;
// - platform calls run as jobs of `blocking` and are awaited; the task never blocks on them.
// Lock order: pass_lock, then queue_mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/coding_app_handoff_platform.hpp"
#include "app_lib/companion_core/coding_app_handoff_queue.hpp"
#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/mutex.hpp"

namespace app_lib::companion_core::coding_app_handoff_processor {

using coding_app_handoff::CodingAppPlatform;
using coding_app_handoff_queue::CodingApp;
using coding_app_handoff_queue::HandoffEntry;
using coding_app_handoff_queue::HandoffEntryState;
using coding_app_handoff_queue::HandoffQueue;
using coding_app_handoff_queue::HandoffReady;

inline constexpr std::string_view kTarget = "app_lib::companion_core::coding_app_handoff_processor";
inline constexpr std::size_t kMaxPending = 200;
inline constexpr std::size_t kMaxDone = 500;

// Runs a job on a blocking pool and resumes the caller when it has returned; an exception of
// the job is rethrown in the caller. Production: the runtime's blocking pool.
using BlockingRunner = std::function<boost::asio::awaitable<void>(std::function<void()>)>;
BlockingRunner runtime_blocking_pool();

// A wake-up that keeps at most one stored signal when nobody waits. Thread-safe.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  void signal();
  // Completes at the next signal (at once when one is stored). Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

struct HandoffAppWatch {
  std::optional<std::uint64_t> started_at;  // ms: the pass that saw the app start
  std::optional<bool> last_running;         // none: just created
};

struct HandoffRecord {
  std::string key;
  std::uint64_t enqueued_at = 0;
  bool ready_now = false;
};

struct HandoffDecision {
  enum class Kind : std::uint8_t { None, Open, Flash };
  Kind kind = Kind::None;
  std::vector<std::string> keys;
  bool operator==(const HandoffDecision&) const = default;
};

struct AppProbe {
  bool running = false;
  bool frontmost = false;
  std::uint32_t idle_ms = 0;
};

struct HandoffState {
  HandoffState(std::filesystem::path queue_path, std::shared_ptr<CodingAppPlatform> platform,
               base::async::Clock& clock, boost::asio::any_io_executor executor, BlockingRunner blocking);

  const std::filesystem::path queue_path;
  base::async::Clock::Duration flash_pause = std::chrono::seconds(1);
  base::async::Clock::Duration open_spacing = std::chrono::milliseconds(300);
  const std::shared_ptr<CodingAppPlatform> platform;
  base::async::Clock& clock;
  const boost::asio::any_io_executor executor;
  const BlockingRunner blocking;

  std::mutex queue_mutex;
  HandoffQueue queue;  // guarded by queue_mutex

  base::async::AsyncMutex pass_lock;
  std::map<CodingApp, HandoffAppWatch> watches;  // under pass_lock
  WakeUp wake_up;
  std::atomic<bool> started{false};
  // Ends the processor (at program exit and in tests); the hand-off itself never asks for it.
  std::stop_source stop;
  base::async::Event ended;  // set when the processor has ended after a stop
};

// Milliseconds since the Unix epoch on the clock's wall time; 0 before the epoch.
std::uint64_t now_ms(const base::async::Clock& clock);

// ---- the store ----

// Reads the queue file. A missing file gives an empty queue; a file that cannot be read or is
// not a valid queue gives an empty queue and is moved aside to "<name>.corrupt", so the next
// save cannot destroy it. Every loaded entry is Pending.
HandoffQueue load_queue(const std::filesystem::path& path);
// Writes the queue to "<name>.tmp", flushes it to disk and renames it over the queue file.
std::expected<void, std::string> save_queue(const HandoffQueue& queue, const std::filesystem::path& path);
// Drops entries 14 days old, and Pending file-ready entries 2 minutes old whose file is missing
// or empty. No save.
void prune_queue(HandoffQueue& queue, std::uint64_t now);

void add_entry(HandoffState& state, CodingApp app, std::string key, std::string link, HandoffReady ready,
               std::uint64_t now);
void prune_and_save(HandoffState& state, std::uint64_t now);
std::vector<HandoffEntry> pending_for(HandoffState& state, CodingApp app);
std::vector<HandoffEntry> take_entries(HandoffState& state, const std::vector<std::string>& keys);
void mark_done(HandoffState& state, const std::vector<std::string>& keys);

// ---- the processor ----

// Whether a ready condition holds at `at` (ms).
bool is_ready(const HandoffEntry& entry, std::uint64_t at);

HandoffDecision decide(std::optional<std::uint64_t> started_at, const AppProbe& probe, std::uint64_t pass_time,
                       const std::vector<HandoffRecord>& records);

// One pass; answers how long to wait before the next.
boost::asio::awaitable<base::async::Clock::Duration> run_pass(std::shared_ptr<HandoffState> state);
// Passes, each followed by its wait or an earlier wake-up, until `state->stop` is requested.
boost::asio::awaitable<void> run(std::shared_ptr<HandoffState> state);

boost::asio::awaitable<bool> deliver(std::shared_ptr<HandoffState> state, std::vector<std::string> keys);
boost::asio::awaitable<void> flash(std::shared_ptr<HandoffState> state, CodingApp app, std::vector<std::string> keys,
                                   std::uint64_t pass_time);

}  // namespace app_lib::companion_core::coding_app_handoff_processor
