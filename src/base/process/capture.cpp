#include "base/process/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/clock.hpp"

namespace base::process {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> feed(PipeWriter* in, std::string input) {
  if (!in) co_return;
  // A child that exits without reading its input is not an error of the run.
  auto written = co_await in->write_all(input);
  (void)written;
  in->close();
}

// Appends as it reads, so output read before a time limit ends the run is kept.
asio::awaitable<void> drain(PipeReader* from, std::string& into, std::size_t max, bool& truncated) {
  if (!from) co_return;
  char chunk[16384];
  for (;;) {
    std::size_t n = co_await from->read_some(std::span<char>(chunk, sizeof chunk));
    if (n == 0) co_return;
    std::size_t room = max - std::min(max, into.size());
    if (n > room) truncated = true;
    into.append(chunk, std::min(n, room));
  }
}

asio::awaitable<void> collect(Child& child, std::string input, Captured& result, std::size_t max) {
  using namespace asio::experimental::awaitable_operators;
  bool out_cut = false, err_cut = false;
  auto writing = feed(child.stdin_pipe().get(), std::move(input));
  auto reading_out = drain(child.stdout_pipe().get(), result.out, max, out_cut);
  auto reading_err = drain(child.stderr_pipe().get(), result.err, max, err_cut);
  auto all = std::move(writing) && std::move(reading_out) && std::move(reading_err);
  co_await std::move(all);
  result.truncated = out_cut || err_cut;
  result.status = co_await child.wait();
}

}  // namespace

asio::awaitable<std::expected<Captured, std::string>> capture(Command cmd, CaptureLimits limits,
                                                              async::Clock& clock) {
  cmd.in = limits.input ? Stdio::Pipe : Stdio::Null;
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  auto child = spawn(cmd);
  if (!child) co_return std::unexpected(child.error());
  Captured result;
  std::string input = limits.input.value_or(std::string());
  if (!limits.timeout) {
    auto run = collect(*child, std::move(input), result, limits.max_output);
    co_await std::move(run);
  } else {
    auto run = collect(*child, std::move(input), result, limits.max_output);
    auto timed = co_await async::with_timeout(clock, *limits.timeout, std::move(run));
    if (!timed) {
      result.timed_out = true;
      result.status = child->kill_group();
    }
  }
  co_return result;
}

asio::awaitable<std::expected<Finished, std::string>> run_for_status(Command cmd,
                                                                    std::optional<std::chrono::nanoseconds> timeout,
                                                                    async::Clock& clock) {
  cmd.in = Stdio::Null;
  cmd.out = Stdio::Null;
  cmd.err = Stdio::Null;
  auto child = spawn(cmd);
  if (!child) co_return std::unexpected(child.error());
  Finished result;
  if (!timeout) {
    result.status = co_await child->wait();
    co_return result;
  }
  auto timed = co_await async::with_timeout(clock, *timeout, child->wait());
  if (timed) {
    result.status = *timed;
  } else {
    result.timed_out = true;
    result.status = child->kill_group();
  }
  co_return result;
}

std::expected<Captured, std::string> run_and_capture(const Command& cmd, const CaptureLimits& limits) {
  asio::io_context io(1);
  std::optional<std::expected<Captured, std::string>> out;
  asio::co_spawn(io, capture(cmd, limits, async::real_clock()),
                 [&](std::exception_ptr e, std::expected<Captured, std::string> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out = std::unexpected(std::string(ex.what()));
                     } catch (...) {
                       out = std::unexpected(std::string("capture failed"));
                     }
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  if (!out) return std::unexpected(std::string("capture did not finish"));
  return std::move(*out);
}

std::expected<Captured, std::string> run_and_capture(std::vector<std::string> argv, const CaptureLimits& limits) {
  return run_and_capture(Command(std::move(argv)), limits);
}

}  // namespace base::process
