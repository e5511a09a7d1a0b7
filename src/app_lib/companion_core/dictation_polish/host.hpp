#pragma once
// The process-wide state behind polishing: the runner environment the companion stores, the
// runner statistics, and at most one early runner (an OpenCode process started when a recording
// begins, before its transcript exists), with the host generation that retires stale ones.
//
// Threads: every member may be used from any thread. The slot and the environment have their
// own mutexes, held only to read, take or store, never across an await, a process start or a
// process end. Ending a runner never blocks: it runs in a task of its own on the host's executor.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/dictation_polish/cli.hpp"
#include "app_lib/companion_core/dictation_polish/polish.hpp"

namespace app_lib::companion_core::dictation_polish {

inline constexpr std::string_view kHostLogTarget = "app_lib::companion_core::dictation_polish::host";
inline constexpr std::chrono::seconds kEarlyRunnerLifetime{600};

struct EarlyRunner {
  std::optional<cli::EarlyChild> child;
  PolishRunner runner;
  std::string recording_id;
  one_shot_cli::process::CancelSignal expiry;  // fired to stop the expiry task
  std::uint64_t generation = 0;
};

struct PolishHostOptions {
  base::async::Clock* clock = nullptr;           // the real clock when null
  RunnerResolver resolve;                        // resolve_runner when empty
  std::optional<boost::asio::any_io_executor> executor;  // the default runtime's when empty
  std::filesystem::path run_parent;              // run folders' parent (the private root when empty)
};

class PolishHost : public std::enable_shared_from_this<PolishHost> {
 public:
  explicit PolishHost(PolishHostOptions options = {});

  PolishStats& stats() { return stats_; }
  const PolishStats& stats() const { return stats_; }
  base::async::Clock& clock() const { return *clock_; }
  const RunnerResolver& resolver() const { return resolve_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::filesystem::path& run_parent() const { return run_parent_; }

  void set_runner_environment(RunnerEnvironment environment);
  std::optional<RunnerEnvironment> runner_environment() const;

  std::uint64_t generation() const { return generation_.load(); }
  std::uint64_t raise_generation() { return generation_.fetch_add(1) + 1; }

  // Takes the slot's runner when it was started for this recording (others are ended).
  std::shared_ptr<EarlyRunner> take_for_recording(std::string_view recording_id);
  // Ends the slot's runner when it is of an older generation than `generation`.
  void take_early_runner(std::uint64_t generation);
  // Stores a runner started under `generation` when that is still current; else ends it.
  void store_early_runner(std::shared_ptr<EarlyRunner> runner, std::uint64_t generation);
  // Whether the slot holds a runner (tests).
  bool holds_early_runner() const;

  // Stops the runner's expiry and ends it in a task of its own; dispose_runner only ends it.
  void discard_early_runner(std::shared_ptr<EarlyRunner> runner);
  void dispose_runner(std::shared_ptr<EarlyRunner> runner);

 private:
  boost::asio::awaitable<void> expire_early_runner(std::uint64_t generation, one_shot_cli::process::CancelSignal stop);

  base::async::Clock* clock_;
  RunnerResolver resolve_;
  boost::asio::any_io_executor executor_;
  std::filesystem::path run_parent_;
  PolishStats stats_;
  mutable std::mutex environment_mutex_;
  std::optional<RunnerEnvironment> environment_;
  mutable std::mutex slot_mutex_;
  std::shared_ptr<EarlyRunner> slot_;
  std::atomic<std::uint64_t> generation_{0};
};

// The program's host (created on first use).
std::shared_ptr<PolishHost> process_host();

namespace host {
// `set_dictation_anywhere_active`: the prompt key count (at most 9; 0 when inactive) and the
// flag; switching off raises the generation and ends any early runner.
void set_active(PolishHost& host, bool active, std::uint8_t prompt_keys);
bool active();
std::uint8_t prompt_keys();
// Starts the OpenCode runner of a recording when it would be the first runner tried.
boost::asio::awaitable<void> start_early(std::shared_ptr<PolishHost> host, std::uint64_t generation,
                                         std::string recording_id, std::vector<std::string> instructions,
                                         std::vector<std::string> connected_runtimes);
}  // namespace host

// Ends an early child: its process tree, then the run folder (after the sign-in hand-back).
boost::asio::awaitable<void> shutdown_early_child(std::shared_ptr<EarlyRunner> runner);

}  // namespace app_lib::companion_core::dictation_polish
