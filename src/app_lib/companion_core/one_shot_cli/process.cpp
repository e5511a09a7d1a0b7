#include "app_lib/companion_core/one_shot_cli/process.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "app_lib/companion_core/cli_runner/process_windows.hpp"
#include "app_lib/companion_core/one_shot_cli/output.hpp"
#include "base/async/event.hpp"
#include "base/async/race.hpp"
#include "base/process/job.hpp"
#include "base/process/pipe.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::one_shot_cli::process {

namespace {

namespace asio = boost::asio;
namespace bp = base::process;
using base::async::Clock;

// What one reader task keeps: the newest kKeptBytes of its stream.
struct StreamTail {
  std::mutex mutex;
  std::string kept;
  bool finished = false;
  bool failed = false;
  base::async::Event done;

  void append(std::string_view bytes) {
    std::lock_guard lock(mutex);
    kept.append(bytes);
    if (kept.size() > kKeptBytes) kept.erase(0, kept.size() - kKeptBytes);
  }
  std::string take() {
    std::lock_guard lock(mutex);
    return std::move(kept);
  }
  bool has_failed() {
    std::lock_guard lock(mutex);
    return failed;
  }
};

// The two reader tasks of a run.
struct OneShotReaders {
  StreamTail out;
  StreamTail err;
  std::atomic<int> finished{0};
  base::async::Event settled;  // both finished, or one ended abnormally
  base::async::Event abort;    // abort_readers

  StreamTail& tail(OneShotStream stream) { return stream == OneShotStream::Stdout ? out : err; }

  void finish(StreamTail& tail, bool failed) {
    {
      std::lock_guard lock(tail.mutex);
      tail.finished = true;
      tail.failed = failed;
    }
    tail.done.set();
    if (failed || finished.fetch_add(1) + 1 == 2) settled.set();
  }
};

asio::awaitable<void> read_chunks(bp::PipeReader& pipe, OneShotStream stream,
                                  const std::shared_ptr<const OutputObserver>& observer, StreamTail& tail) {
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    std::size_t n = co_await pipe.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (n == 0) co_return;  // end of the stream, or a read error
    const std::string_view chunk(buffer.data(), n);
    if (observer && *observer) (*observer)(stream, chunk);
    tail.append(chunk);
  }
}

asio::awaitable<void> stop_or_abort(CancelSignal stop, std::shared_ptr<OneShotReaders> readers) {
  auto stopped = cancelled(stop);
  auto aborted = readers->abort.wait();
  (void)co_await base::async::detail::race(std::move(stopped), std::move(aborted));
}

// The reader task of one stream: reads until the end of the stream, a read error, the stop
// signal or an abort, keeping the newest bytes.
asio::awaitable<void> read_stream(std::unique_ptr<bp::PipeReader> pipe, OneShotStream stream,
                                  std::shared_ptr<const OutputObserver> observer, CancelSignal stop,
                                  std::shared_ptr<OneShotReaders> readers) {
  StreamTail& tail = readers->tail(stream);
  bool failed = false;
  try {
    auto reading = read_chunks(*pipe, stream, observer, tail);
    auto stopping = stop_or_abort(stop, readers);
    (void)co_await base::async::detail::race(std::move(reading), std::move(stopping));
  } catch (...) {
    failed = true;
  }
  pipe.reset();
  readers->finish(tail, failed);
}

asio::awaitable<void> write_and_close(bp::PipeWriter& pipe, const std::string& input) {
  if (!input.empty()) (void)co_await pipe.write_all(input);  // a failed write ends the feeding
  pipe.close();
}

// The input task: writes everything, then closes the pipe; an abort ends it (and closes the pipe).
asio::awaitable<void> feed_stdin(std::unique_ptr<bp::PipeWriter> pipe, std::string input,
                                 std::shared_ptr<base::async::Event> abort) {
  try {
    auto writing = write_and_close(*pipe, input);
    auto aborting = abort->wait();
    (void)co_await base::async::detail::race(std::move(writing), std::move(aborting));
  } catch (...) {
  }
}

std::int32_t exit_code_of(const bp::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// Ends the child's job and the child, waits for its exit: true when the exit was confirmed.
asio::awaitable<bool> terminate_tree(bp::Child& child) {
  co_await cli_runner::process_windows::kill_process_tree(child);
  try {
    (void)co_await child.wait();
    co_return true;
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<void> abort_readers(std::shared_ptr<OneShotReaders> readers) {
  readers->abort.set();
  co_await readers->out.done.wait();
  co_await readers->err.done.wait();
}

asio::awaitable<void> wait_settled(std::shared_ptr<OneShotReaders> readers) { co_await readers->settled.wait(); }

asio::awaitable<void> sleep_until_at(Clock& clock, Clock::TimePoint at) { co_await clock.sleep_until(at); }

asio::awaitable<void> wait_exit(bp::Child& child, std::optional<std::expected<bp::ExitStatus, std::string>>& out) {
  try {
    bp::ExitStatus status = co_await child.wait();
    out.emplace(status);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    out.emplace(std::unexpected(e.code().message()));
  } catch (const std::exception& e) {
    out.emplace(std::unexpected(std::string(e.what())));
  }
}

// Waits until one of the branches completes; the others are cancelled.
asio::awaitable<void> first_of(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c,
                               asio::awaitable<void> d) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(a), asio::deferred), asio::co_spawn(ex, std::move(b), asio::deferred),
      asio::co_spawn(ex, std::move(c), asio::deferred), asio::co_spawn(ex, std::move(d), asio::deferred));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)result;
}

asio::awaitable<void> never(CancelSignal never_fired) { co_await cancelled(never_fired); }

// Of the ready events, the first found from a random place in a rotation, so that no event is
// systematically favoured when several are ready at once. -1: none ready.
int pick_ready(std::span<const bool> ready) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int n = static_cast<int>(ready.size());
  const int start = static_cast<int>(rng() % static_cast<unsigned>(n));
  for (int i = 0; i < n; ++i) {
    const int k = (start + i) % n;
    if (ready[k]) return k;
  }
  return -1;
}

}  // namespace

struct SpawnedOneShot::Parts {
  bp::Child child;
  std::string label;
  std::unique_ptr<bp::PipeWriter> stdin_pipe;
  std::optional<std::chrono::nanoseconds> drain_grace;
  std::shared_ptr<OneShotReaders> readers;
  CancelSignal reader_stop;
  pid_t process_id = 0;
  asio::any_io_executor executor;
};

SpawnedOneShot::SpawnedOneShot(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SpawnedOneShot::SpawnedOneShot(SpawnedOneShot&&) noexcept = default;
SpawnedOneShot& SpawnedOneShot::operator=(SpawnedOneShot&&) noexcept = default;
SpawnedOneShot::~SpawnedOneShot() = default;

const std::string& SpawnedOneShot::label() const { return parts_->label; }
pid_t SpawnedOneShot::process_id() const { return parts_->process_id; }
bool SpawnedOneShot::has_stdin() const { return parts_->stdin_pipe != nullptr; }
std::optional<std::chrono::nanoseconds> SpawnedOneShot::drain_grace() const { return parts_->drain_grace; }

std::expected<SpawnedOneShot, std::string> spawn_child(bp::Command command, std::string_view label, bool want_stdin,
                                                       OneShotSpawnOptions options,
                                                       const asio::any_io_executor& executor) {
  command.in = want_stdin ? bp::Stdio::Pipe : bp::Stdio::Null;
  command.out = bp::Stdio::Pipe;
  command.err = bp::Stdio::Pipe;
  auto child = bp::spawn(command);
  if (!child) return std::unexpected(fmt::format("spawn {} CLI: {}", label, child.error()));

  const std::uint32_t flags =
      options.contain_descendants ? bp::kJobKillOnClose : (bp::kJobKillOnClose | bp::kJobSilentBreakawayOk);
  cli_runner::process_windows::spawn_in_job(*child, flags);

  const pid_t pid = child->pid();
  if (pid <= 0) {
    (void)child->kill();
    return std::unexpected(fmt::format("{} CLI has no process id", label));
  }
  auto out = std::move(child->stdout_pipe());
  auto err = std::move(child->stderr_pipe());
  auto in = std::move(child->stdin_pipe());
  if (!out || !err) {
    (void)child->kill();
    return std::unexpected(fmt::format("{} output unavailable", label));
  }
  if (want_stdin && !in) {
    (void)child->kill();
    return std::unexpected(fmt::format("{} stdin unavailable", label));
  }

  auto parts = std::make_unique<SpawnedOneShot::Parts>(SpawnedOneShot::Parts{
      std::move(*child), std::string(label), std::move(in), options.drain_grace,
      std::make_shared<OneShotReaders>(), CancelSignal(), pid, executor});
  asio::co_spawn(asio::make_strand(executor),
                 read_stream(std::move(out), OneShotStream::Stdout, options.output_observer, parts->reader_stop,
                             parts->readers),
                 asio::detached);
  asio::co_spawn(asio::make_strand(executor),
                 read_stream(std::move(err), OneShotStream::Stderr, options.output_observer, parts->reader_stop,
                             parts->readers),
                 asio::detached);
  return SpawnedOneShot(std::move(parts));
}

Clock::TimePoint drain_deadline(std::optional<std::chrono::nanoseconds> drain_grace, Clock::TimePoint deadline,
                                Clock::TimePoint now) {
  if (!drain_grace) return deadline;
  const Clock::TimePoint after_grace = now + *drain_grace;
  return after_grace < deadline ? after_grace : deadline;
}

std::string with_termination_note(std::string text, bool terminated) {
  if (!terminated) text += "; process group did not terminate";
  return text;
}

namespace {

using RunResult = std::expected<OneShotOutput, std::string>;

// Every early stop: the tree is ended, the readers aborted, and the text says whether the end
// was confirmed.
asio::awaitable<RunResult> fail_run(bp::Child& child, std::shared_ptr<OneShotReaders> readers, std::string text) {
  bool terminated = co_await terminate_tree(child);
  auto aborting = abort_readers(std::move(readers));
  co_await std::move(aborting);
  co_return std::unexpected(with_termination_note(std::move(text), terminated));
}

asio::awaitable<RunResult> run_parts(std::shared_ptr<SpawnedOneShot::Parts> parts, std::optional<std::string> input,
                                     Clock::TimePoint deadline, CancelSignal cancel, Clock& clock) {
  bp::Child& child = parts->child;
  const std::string& label = parts->label;
  auto readers = parts->readers;

  // Input.
  auto feed_abort = std::make_shared<base::async::Event>();
  if (parts->stdin_pipe && input) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, feed_stdin(std::move(parts->stdin_pipe), std::move(*input), feed_abort), asio::detached);
  } else {
    parts->stdin_pipe.reset();  // the program reads the end of its input at once
  }
  struct FeedGuard {
    std::shared_ptr<base::async::Event> abort;
    ~FeedGuard() { abort->set(); }
  } feed_guard{feed_abort};


  // Waiting for the exit.
  std::optional<std::expected<bp::ExitStatus, std::string>> exit;
  const CancelSignal never_fired;
  for (;;) {
    auto exiting = wait_exit(child, exit);
    auto cancelling = cancelled(cancel);
    auto timing = sleep_until_at(clock, deadline);
    auto idle = never(never_fired);
    co_await first_of(std::move(exiting), std::move(cancelling), std::move(timing), std::move(idle));
    if (!exit)
      if (auto seen = child.try_wait()) exit.emplace(*seen);
    const bool ready[3] = {exit.has_value(), cancel.is_cancelled(), clock.now() >= deadline};
    const int picked = pick_ready(ready);
    if (picked == 0) break;
    if (picked == 1) {
      auto failing = fail_run(child, readers, fmt::format("{} CLI cancelled", label));
      co_return co_await std::move(failing);
    }
    if (picked == 2) {
      auto failing = fail_run(child, readers, fmt::format("{} CLI exceeded extraction deadline", label));
      co_return co_await std::move(failing);
    }
  }
  if (!*exit) {
      auto failing = fail_run(child, readers, fmt::format("{} CLI failed: {}", label, exit->error()));
      co_return co_await std::move(failing);
    }
  const std::int32_t exit_code = exit_code_of(**exit);

  // Draining the output.
  const Clock::TimePoint drain_at = drain_deadline(parts->drain_grace, deadline, clock.now());
  const bool drain_timer = drain_at < deadline;
  bool grace_over = false;
  for (;;) {
    auto settling = wait_settled(readers);
    auto grace = drain_timer ? sleep_until_at(clock, drain_at) : never(never_fired);
    auto cancelling = cancelled(cancel);
    auto timing = sleep_until_at(clock, deadline);
    co_await first_of(std::move(settling), std::move(grace), std::move(cancelling), std::move(timing));
    const bool ready[4] = {readers->settled.is_set(), drain_timer && clock.now() >= drain_at, cancel.is_cancelled(),
                           clock.now() >= deadline};
    const int picked = pick_ready(ready);
    if (picked == 0) break;
    if (picked == 1) {
      grace_over = true;
      break;
    }
    if (picked == 2) {
      auto failing = fail_run(child, readers, fmt::format("{} CLI cancelled while draining output", label));
      co_return co_await std::move(failing);
    }
    if (picked == 3) {
      auto failing = fail_run(child, readers, fmt::format("{} CLI output exceeded extraction deadline", label));
      co_return co_await std::move(failing);
    }
  }
  if (grace_over) {
    // Output cut short by the grace is a success with what was read.
    parts->reader_stop.signal_cancel();
    co_await readers->out.done.wait();
    co_await readers->err.done.wait();
  }
  if (readers->out.has_failed() || readers->err.has_failed())
    {
      auto failing = fail_run(child, readers, fmt::format("{} output drain failed", label));
      co_return co_await std::move(failing);
    }
  co_return OneShotOutput{readers->out.take(), readers->err.take(), exit_code};
}

}  // namespace

asio::awaitable<RunResult> run_to_completion(SpawnedOneShot spawned, std::optional<std::string> input,
                                             Clock::TimePoint deadline, CancelSignal cancel, Clock& clock) {
  std::shared_ptr<SpawnedOneShot::Parts> parts(std::move(spawned.parts_));
  // The run's own waits share one strand, so the branches of each wait never run at once.
  auto strand = asio::make_strand(parts->executor);
  auto run = run_parts(parts, std::move(input), deadline, std::move(cancel), clock);
  RunResult result = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  co_return result;
}

std::string failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  auto first_chars = [](std::string_view text) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < kDetailChars && pos < text.size(); ++count)
      (void)base::text::next_code_point(text, pos);
    return std::string(text.substr(0, pos));
  };
  const std::string err = base::text::decode_utf8_lossy(stderr_bytes);
  const std::string_view err_trimmed = base::text::trim_white_space(err);
  if (!err_trimmed.empty()) return first_chars(err_trimmed);

  const std::string out = base::text::decode_utf8_lossy(stdout_bytes);
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = base::json::parse_outside_or_discarded(line);
    if (value.is_discarded() || !value.is_object()) continue;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    if (text.find("error") != std::string::npos || text == "turn.failed") return first_chars(line);
  }
  const std::string_view out_trimmed = base::text::trim_white_space(out);
  if (!out_trimmed.empty()) return std::string(output::classify_failure(out_trimmed));
  return "no CLI output";
}

}  // namespace app_lib::companion_core::one_shot_cli::process
