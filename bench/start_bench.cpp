// The time the program itself adds to an execution start: from the start's data entering the
// runner to the first prompt written to a stdio agent's standard input, without the adapter
// bridge's own time (its preparation is timed and subtracted). The agent is `cat`, which starts at
// once and only reads; the launch itself (fork and exec) counts as the program's time. The
// identity binding is left out (a no-op here): it is file work of the bridge's run folders.
//
// The anchor: posix_spawn of the same `cat` until it echoes a line written at once, measured
// before each start; the goal is the median start at most 3x the median bare spawn.
//
//   bench_start_bench [starts (default 300)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/pipe.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/start_road.hpp"
#include "goal.hpp"

namespace {

namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace ab = app_lib::companion_core::adapter_bridge;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

class BenchTransport : public cr::RuntimeTransport {
 public:
  cr::TransportKind kind() const override { return cr::TransportKind::ClaudeStream; }
};

struct Timing {
  std::mutex mutex;
  Clock::duration bridge{};
  Clock::time_point written{};
};

// posix_spawn of `program` with pipes, a line written at once, until the line comes back (ms).
double bare_spawn_echo(const std::string& program) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* envp[] = {nullptr};
  const auto began = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  double ms = 0;
  if (rc == 0 && ::write(in[1], "x\n", 2) == 2) {
    char c;
    if (::read(out[0], &c, 1) == 1) ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  }
  ::close(in[1]);
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  // KORVEL_EXECUTION_TRACE=1 shows where the time goes (the trace's marks on standard error).
  base::log::set_sink([](const base::log::Record& r) {
    if (r.message.find("checkpoint") != std::string_view::npos)
      std::fprintf(stderr, "%.*s\n", static_cast<int>(r.message.size()), r.message.data());
  });
  auto cat = base::process::find_program("cat");
  if (!cat) {
    std::fprintf(stderr, "cat not found\n");
    return 1;
  }
  auto timing = std::make_shared<Timing>();

  cr::start_road::StartRoadOptions road;
  road.prepare = [timing, program = cat->string()](json context)
      -> asio::awaitable<std::expected<ab::PreparedRun, std::string>> {
    const auto began = Clock::now();
    ab::PreparedRun run;
    run.agent_token_id = "tok";
    run.prepared.args = {program};
    run.prepared.context = std::move(context);
    run.prepared.mcp_hash = "h";
    std::lock_guard lock(timing->mutex);
    timing->bridge = Clock::now() - began;
    co_return run;
  };
  road.release = [](ab::PreparedRun) -> asio::awaitable<void> { co_return; };
  road.bind_identity = [](const ab::PreparedExecution&, const json&) -> std::expected<void, std::string> { return {}; };
  road.transports.claude_initialize = [](std::chrono::seconds, base::process::PipeReader&, base::process::PipeWriter&,
                                         std::vector<std::string>) -> asio::awaitable<std::expected<json, std::string>> {
    co_return json::object();
  };
  road.transports.claude_transport = [](std::shared_ptr<base::process::PipeWriter>) {
    return std::static_pointer_cast<cr::RuntimeTransport>(std::make_shared<BenchTransport>());
  };
  road.transports.send_user_turn = [timing](base::process::PipeWriter& in,
                                            json content) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string line = cr::build_user_line(content);
    auto writing = in.write_all(line);
    auto written = co_await std::move(writing);
    std::lock_guard lock(timing->mutex);
    timing->written = Clock::now();
    co_return written;
  };
  road.transports.run_stdout_reader = [](cr::ReaderStart, std::unique_ptr<base::process::PipeReader>,
                                         json) -> asio::awaitable<void> { co_return; };

  cr::CliRunnerOptions options;
  options.send = [](json) -> asio::awaitable<void> { co_return; };
  options.executor = base::async::default_runtime().executor();
  options.launchers = cr::start_road::launchers(std::move(road));
  auto runner = cr::CliRunner::create(std::move(options));
  auto& rt = base::async::default_runtime();

  std::vector<double> ms, anchor;
  ms.reserve(static_cast<std::size_t>(starts));
  for (int i = 0; i < starts; ++i) {
    anchor.push_back(bare_spawn_echo(cat->string()));
    json data = {{"execution_id", fmt::format("bench-{}", i)},
                 {"adapter_type", "claude_cli"},
                 {"runtime_storage_key", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                 {"prompt", "benchmark prompt"}};
    const auto began = Clock::now();
    auto done = asio::co_spawn(rt.executor(), runner->handle_execution_start(std::move(data)), asio::use_future);
    done.get();
    Clock::duration own{};
    {
      std::lock_guard lock(timing->mutex);
      own = timing->written - began - timing->bridge;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(own).count());
    // The runtime is ended outside the measured time.
    rt.block_on([](std::shared_ptr<cr::CliRunner> r) -> asio::awaitable<void> {
      std::vector<std::pair<std::string, std::string>> live;
      {
        auto locking = r->runtime_registry().lock();
        auto table = co_await std::move(locking);
        for (const auto& [key, entry] : table->entries) live.emplace_back(key, entry.entry_id);
      }
      for (auto& [key, id] : live) {
        auto stopping = r->stop_runtime(key, id, cr::SessionCloseReason::RuntimeStop);
        co_await std::move(stopping);
      }
    }(runner));
  }
  rt.block_on(runner->shutdown_runners());

  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
  std::printf("starts: %d\n", starts);
  std::printf("RESULT\tstart to first prompt, median\t%.3f\tms\n", median);
  std::printf("RESULT\tstart to first prompt, p99\t%.3f\tms\n", p99);
  std::sort(anchor.begin(), anchor.end());
  bench::result("bare spawn of cat to its echo, median", anchor[anchor.size() / 2], "ms");
  // Against the bare spawn measured before each start, so both see the same load.
  bench::goal_ratio("start to first prompt, bridge stubbed, vs bare spawn of cat (median ms)", median,
                    anchor[anchor.size() / 2], 3.0, bench::Better::Lower);
  return 0;
}
