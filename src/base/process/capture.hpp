#pragma once
// Running a program to its end and collecting its output, with a time limit that ends its whole
// process group (git, gh and other one-shot runs).
//
//   auto r = base::process::run_and_capture({"git", "rev-parse", "--git-dir"},
//                                           {.timeout = std::chrono::seconds(10)});
//   if (r && !r->timed_out && r->status.success()) use(r->out);
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/process/process.hpp"

namespace base::async {
class Clock;
}

namespace base::process {

struct CaptureLimits {
  std::optional<std::chrono::nanoseconds> timeout;  // none: no limit
  std::size_t max_output = 64 * 1024 * 1024;        // per stream; the rest is read and dropped
  std::optional<std::string> input;                 // written to stdin, then closed; none: /dev/null
};

struct Captured {
  ExitStatus status;
  std::string out;          // standard output
  std::string err;          // standard error
  bool timed_out = false;   // the limit passed: the group was killed (status is its signal)
  bool truncated = false;   // an output went over max_output
};

// Starts `cmd` with its standard streams replaced (stdin from `input` or /dev/null, stdout and
// stderr piped) and collects both outputs until the program exits and closes them. Error: the
// start's error text. When the time limit passes first, the process group is killed and reaped
// and the output so far is returned with timed_out set.
boost::asio::awaitable<std::expected<Captured, std::string>> capture(Command cmd, CaptureLimits limits,
                                                                     async::Clock& clock);

// Runs `cmd` for its exit status only: its standard streams are /dev/null, so nothing is read
// while it runs and only its exit is awaited. The time limit (none: no limit) kills and reaps
// the process group; `timed_out` is then set. Error: the start's error text.
struct Finished {
  ExitStatus status;
  bool timed_out = false;
};
boost::asio::awaitable<std::expected<Finished, std::string>> run_for_status(
    Command cmd, std::optional<std::chrono::nanoseconds> timeout, async::Clock& clock);

// The capture, blocking the calling thread (on a private event loop and the real clock). Call it
// from a blocking-pool thread (async::run_blocking), never from a runtime worker.
std::expected<Captured, std::string> run_and_capture(const Command& cmd, const CaptureLimits& limits = {});
std::expected<Captured, std::string> run_and_capture(std::vector<std::string> argv,
                                                     const CaptureLimits& limits = {});

}  // namespace base::process
