#pragma once
// One-shot runs: an outside program run once, to its end, under an absolute deadline and the
// caller's cancel signal, with the newest output of each stream kept.
//
//   auto spawned = process::spawn_child(std::move(cmd), "memory Claude", false, {}, executor);
//   if (!spawned) return spawned.error();             // "spawn memory Claude CLI: ..."
//   auto out = co_await process::run_to_completion(std::move(*spawned), std::nullopt,
//                                                  clock.now() + 60s, cancel, clock);
//   // out->exit_code, out->stdout_bytes, out->stderr_bytes; or the failure text
//
// Both output streams are read from the moment the program starts (it never blocks on a full
// pipe). On every early stop the program is ended together with the processes its job holds
// before the run returns. Failure texts carry no error kind; callers classify them, so the words
// "cancelled" and "deadline" in them are part of the contract.
//
// Threads: the reader tasks and the input writer run on the executor given to spawn_child (each
// on a strand of its own); the observer may be called from two threads at once. A run may be
// awaited from any executor; the cancel signal may be fired from any thread.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "base/async/clock.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::one_shot_cli::process {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kKeptBytes = 65536;   // per stream, the newest
inline constexpr std::size_t kDetailChars = 500;

enum class OneShotStream : int { Stdout = 0, Stderr = 1 };

// Receives every chunk as soon as it is read, before it is kept. Called from the reader tasks,
// possibly from two threads at once. A throwing observer ends its reader abnormally.
using OutputObserver = std::function<void(OneShotStream, std::string_view)>;

struct OneShotSpawnOptions {
  // How long output may still be read after the program has exited; none: until the deadline.
  std::optional<std::chrono::nanoseconds> drain_grace;
  std::shared_ptr<const OutputObserver> output_observer;
  // True: every process the program starts stays in its job and ends with it. False: only the
  // program itself is tied to the job (silent breakaway).
  bool contain_descendants = true;
};

// What a finished run gives back. A non-zero exit code is still a finished run.
struct OneShotOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = 0;  // a program ended by a signal reads 128 + the signal, as a shell says
};

// A started program with its reader tasks, consumed by exactly one run_to_completion.
// Dropping it unrun ends the program (and, with contain_descendants, its group).
class SpawnedOneShot {
 public:
  SpawnedOneShot(SpawnedOneShot&&) noexcept;
  SpawnedOneShot& operator=(SpawnedOneShot&&) noexcept;
  ~SpawnedOneShot();

  const std::string& label() const;
  pid_t process_id() const;
  bool has_stdin() const;
  std::optional<std::chrono::nanoseconds> drain_grace() const;

  struct Parts;

 private:
  friend std::expected<SpawnedOneShot, std::string> spawn_child(base::process::Command, std::string_view, bool,
                                                                OneShotSpawnOptions,
                                                                const boost::asio::any_io_executor&);
  friend boost::asio::awaitable<std::expected<OneShotOutput, std::string>> run_to_completion(
      SpawnedOneShot, std::optional<std::string>, base::async::Clock::TimePoint, CancelSignal, base::async::Clock&);
  explicit SpawnedOneShot(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Starts the program with standard output and error piped (standard input piped when wanted,
// else the null device), ties it to a job of its own in the CLI job registry and starts one
// reader task per stream on `executor`. Errors: "spawn {label} CLI: {system error}",
// "{label} CLI has no process id", "{label} output unavailable", "{label} stdin unavailable".
std::expected<SpawnedOneShot, std::string> spawn_child(base::process::Command command, std::string_view label,
                                                       bool want_stdin, OneShotSpawnOptions options,
                                                       const boost::asio::any_io_executor& executor);

// Feeds the input (when both it and a stdin pipe are there; otherwise the pipe is closed at once
// and the input dropped), waits for the exit, the cancel signal or the deadline, then drains the
// output until both readers end, the drain grace passes (a success with what was read), the
// cancel signal or the deadline. Failure texts, "{}" the label:
//   "{} CLI failed: {error}", "{} CLI cancelled", "{} CLI exceeded extraction deadline",
//   "{} output drain failed", "{} CLI cancelled while draining output",
//   "{} CLI output exceeded extraction deadline", each with "; process group did not
//   terminate" when the program's end could not be confirmed.
// When several of the events are ready at once, any may be taken.
boost::asio::awaitable<std::expected<OneShotOutput, std::string>> run_to_completion(
    SpawnedOneShot spawned, std::optional<std::string> input, base::async::Clock::TimePoint deadline,
    CancelSignal cancel, base::async::Clock& clock);

// When to stop reading output after the exit: the deadline without a grace, else the earlier of
// now + grace and the deadline.
base::async::Clock::TimePoint drain_deadline(std::optional<std::chrono::nanoseconds> drain_grace,
                                             base::async::Clock::TimePoint deadline,
                                             base::async::Clock::TimePoint now);

// The text unchanged when the program's end was confirmed, else with
// "; process group did not terminate" appended.
std::string with_termination_note(std::string text, bool terminated);

// A short detail of a failed run: the trimmed standard error (its first 500 characters); else the
// first stdout line that is a JSON object whose "type" holds "error" or is "turn.failed" (its
// first 500 characters); else the failure code of the trimmed stdout; else "no CLI output".
std::string failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace app_lib::companion_core::one_shot_cli::process
