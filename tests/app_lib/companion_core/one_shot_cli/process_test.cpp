#include "app_lib/companion_core/one_shot_cli/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "app_lib/companion_core/cli_runner/process_windows.hpp"
#include "app_lib/companion_core/one_shot_cli/output.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_loop.hpp"
#include "peers/process_watch.hpp"

namespace app_lib::companion_core::one_shot_cli::process {
namespace {

using namespace std::chrono_literals;
using base::async::TestLoop;
using base::async::TestTask;
using RunResult = std::expected<OneShotOutput, std::string>;

base::process::Command sh(std::string script) { return base::process::Command({"/bin/sh", "-c", std::move(script)}); }

// Drives the loop on real events (a child's exit, its pipes) until the task is done.
RunResult finish(TestLoop& loop, TestTask<RunResult>& task) {
  const auto bound = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (!task.done() && std::chrono::steady_clock::now() < bound) {
    loop.io().restart();
    loop.io().run_one_for(50ms);
  }
  if (!task.done()) throw peers::WaitTimeout("one-shot run did not finish");
  return task.get();
}

// Pumps real events until `done` holds.
void pump_until(TestLoop& loop, const std::function<bool()>& done) {
  const auto bound = std::chrono::steady_clock::now() + peers::kWaitTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= bound) throw peers::WaitTimeout("condition not reached");
    loop.io().restart();
    loop.io().run_one_for(50ms);
  }
}

// Collects what the observer sees, per stream.
struct SeenOutput {
  std::mutex mutex;
  std::string out, err;
  std::shared_ptr<const OutputObserver> observer() {
    return std::make_shared<const OutputObserver>([this](OneShotStream stream, std::string_view chunk) {
      std::lock_guard lock(mutex);
      (stream == OneShotStream::Stdout ? out : err).append(chunk);
    });
  }
  std::string get(OneShotStream stream) {
    std::lock_guard lock(mutex);
    return stream == OneShotStream::Stdout ? out : err;
  }
  // The first line of stdout as a process id, once it is complete.
  std::optional<pid_t> first_pid() {
    std::lock_guard lock(mutex);
    auto nl = out.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(out.substr(0, nl)));
  }
};

// A program that exits while the sleep it started keeps its standard output open.
constexpr const char* kLeavesPipeOpen = "sleep 60 & echo $!; echo partial";

// Gone, or ending.
bool ended_or_gone(pid_t pid) {
  peers::ProcessWatch watch(pid);
  return !watch.valid() || watch.ended();
}

SpawnedOneShot start(TestLoop& loop, base::process::Command cmd, OneShotSpawnOptions options = {},
                     bool want_stdin = false) {
  auto spawned = spawn_child(std::move(cmd), "test", want_stdin, std::move(options), loop.executor());
  if (!spawned) throw std::runtime_error(spawned.error());
  return std::move(*spawned);
}

TestTask<RunResult> run(TestLoop& loop, SpawnedOneShot spawned, std::chrono::nanoseconds budget,
                        const CancelSignal& cancel, std::optional<std::string> input = std::nullopt) {
  return loop.spawn(
      run_to_completion(std::move(spawned), std::move(input), loop.clock().now() + budget, cancel, loop.clock()));
}

TEST(OneShotRun, FinishedRunsKeepExitCodeAndTheNewestBytesOfEachStream) {
  TestLoop loop;
  CancelSignal cancel;
  {
    auto task = run(loop, start(loop, sh("seq 1 20000; echo oops >&2; exit 3")), 60s, cancel);
    RunResult out = finish(loop, task);
    ASSERT_TRUE(out) << out.error();
    std::string all;
    for (int i = 1; i <= 20000; ++i) all += std::to_string(i) + "\n";
    ASSERT_GT(all.size(), kKeptBytes);
    EXPECT_EQ(out->stdout_bytes, all.substr(all.size() - kKeptBytes));
    EXPECT_EQ(out->stderr_bytes, "oops\n");
    EXPECT_EQ(out->exit_code, 3);
  }
  {
    auto task = run(loop, start(loop, sh("kill -TERM $$")), 60s, cancel);
    RunResult out = finish(loop, task);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 128 + SIGTERM);
  }
}

TEST(OneShotRun, InputIsFedOnlyWhenBothInputAndPipeAreThere) {
  struct Case {
    const char* name;
    bool want_stdin;
    std::optional<std::string> input;
    std::string expected;
  };
  const Case cases[] = {
      {"input fed and closed", true, std::string(200000, 'x') + "end", std::string(kKeptBytes - 3, 'x') + "end"},
      {"pipe without input reads the end at once", true, std::nullopt, ""},
      {"input without a pipe is dropped", false, std::string("lost"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    CancelSignal cancel;
    auto task = run(loop, start(loop, base::process::Command({"/bin/cat"}), {}, c.want_stdin), 60s, cancel, c.input);
    RunResult out = finish(loop, task);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, c.expected);
    EXPECT_EQ(out->exit_code, 0);
  }
}

TEST(OneShotRun, ADeadlineAlreadyPastEndsARunningProgram) {
  TestLoop loop;
  CancelSignal cancel;
  auto task = run(loop, start(loop, base::process::Command({"/bin/sleep", "60"})), 0s, cancel);
  RunResult out = finish(loop, task);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "test CLI exceeded extraction deadline");
}

TEST(OneShotRun, DrainGraceEndsReadingWithWhatWasRead) {
  struct Case {
    const char* name;
    bool contain_descendants;
  };
  for (const Case& c : {Case{"contained", true}, Case{"breakaway", false}}) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    CancelSignal cancel;
    OneShotSpawnOptions options;
    options.drain_grace = 2s;
    options.contain_descendants = c.contain_descendants;
    auto spawned = start(loop, sh(kLeavesPipeOpen), options);
    const auto deadline = loop.clock().now() + 60s;
    auto task = loop.spawn(run_to_completion(std::move(spawned), std::nullopt, deadline, cancel, loop.clock()));
    // The drain timer is armed once the exit has been seen.
    pump_until(loop, [&] { return loop.clock().next_deadline() < deadline; });
    loop.advance(2s);
    RunResult out = finish(loop, task);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    ASSERT_NE(out->stdout_bytes.find("\npartial\n"), std::string::npos);
    const pid_t grandchild = static_cast<pid_t>(std::stol(out->stdout_bytes));
    peers::ProcessWatch watch(grandchild);
    if (c.contain_descendants) {
      // Released with the run: a strict job's leftovers do not outlive it.
      EXPECT_TRUE(!watch.valid() || watch.ended());
    } else {
      ASSERT_TRUE(watch.valid());
      EXPECT_TRUE(watch.running_undoomed());
      ::kill(grandchild, SIGKILL);
      EXPECT_TRUE(watch.ended());
    }
  }
}

// Cancel and deadline, before the exit and while the output drains, end the whole tree.
TEST(OneShotRun, EarlyStopsEndTheWholeTree) {
  // A grandchild, output on both streams, and a program that shrugs off SIGTERM.
  const std::string running = "trap '' TERM; sleep 60 & echo $!; echo started >&2; wait";
  struct Case {
    const char* name;
    std::string script;
    bool draining;
    bool cancel;
    const char* expected;
  };
  const Case cases[] = {
      {"cancel", running, false, true, "test CLI cancelled"},
      {"deadline", running, false, false, "test CLI exceeded extraction deadline"},
      {"cancel while draining", kLeavesPipeOpen, true, true, "test CLI cancelled while draining output"},
      {"deadline while draining", kLeavesPipeOpen, true, false, "test CLI output exceeded extraction deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLoop loop;
    CancelSignal cancel;
    SeenOutput seen;
    OneShotSpawnOptions options;
    options.output_observer = seen.observer();
    auto spawned = start(loop, sh(c.script), options);
    const pid_t pid = spawned.process_id();
    EXPECT_TRUE(cli_runner::process_windows::is_tracked(pid));
    peers::ProcessWatch child(pid);
    auto task = run(loop, std::move(spawned), 60s, cancel);
    pump_until(loop, [&] {
      return seen.first_pid() && (c.draining || seen.get(OneShotStream::Stderr) == "started\n");
    });
    if (c.draining) {
      // Once the exit has happened and the loop has nothing left to run, the run is draining.
      ASSERT_TRUE(child.ended());
      loop.drain();
    }
    EXPECT_FALSE(task.done());
    if (c.cancel) cancel.signal_cancel();
    else loop.advance(60s);
    RunResult out = finish(loop, task);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
    EXPECT_TRUE(ended_or_gone(pid));
    EXPECT_TRUE(ended_or_gone(*seen.first_pid()));
    EXPECT_FALSE(cli_runner::process_windows::is_tracked(pid));
  }
}

TEST(OneShotRun, AReaderThatEndsAbnormallyFailsTheDrain) {
  TestLoop loop;
  CancelSignal cancel;
  OneShotSpawnOptions options;
  options.output_observer =
      std::make_shared<const OutputObserver>([](OneShotStream, std::string_view) { throw std::runtime_error("x"); });
  auto task = run(loop, start(loop, sh("echo hi"), options), 60s, cancel);
  RunResult out = finish(loop, task);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "test output drain failed");
}

TEST(OneShotRun, StartFailuresNameTheRun) {
  TestLoop loop;
  auto missing = spawn_child(base::process::Command({"/nonexistent/korvel-agent"}), "polish", false, {},
                             loop.executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn polish CLI: No such file or directory (os error 2)");
  EXPECT_EQ(output::classify_failure(missing.error()), "runner_unavailable");
}

// Runs on the multi-threaded runtime: finished and cancelled runs side by side, the cancel
// fired from another thread while the observers run on the workers.
TEST(OneShotRun, ConcurrentRunsOnTheRuntime) {
  base::async::Runtime runtime({.workers = 4, .blocking = 2});
  constexpr int kRuns = 6;
  std::vector<CancelSignal> cancels(kRuns);
  std::latch ready(kRuns / 2);
  std::vector<std::future<RunResult>> results;
  for (int i = 0; i < kRuns; ++i) {
    const bool finishing = i % 2 == 0;
    OneShotSpawnOptions options;
    auto once = std::make_shared<std::once_flag>();
    if (!finishing)
      options.output_observer = std::make_shared<const OutputObserver>(
          [&ready, once](OneShotStream, std::string_view) { std::call_once(*once, [&] { ready.count_down(); }); });
    auto cmd = finishing ? sh("echo out; echo err >&2") : sh("echo ready; exec sleep 60");
    auto spawned = spawn_child(std::move(cmd), "run" + std::to_string(i), false, options, runtime.executor());
    ASSERT_TRUE(spawned);
    results.push_back(std::async(std::launch::async, [&runtime, &cancels, i, s = std::move(*spawned)]() mutable {
      return runtime.block_on(run_to_completion(std::move(s), std::nullopt,
                                                base::async::real_clock().now() + 60s, cancels[i],
                                                base::async::real_clock()));
    }));
  }
  ready.wait();
  for (int i = 1; i < kRuns; i += 2) cancels[i].signal_cancel();
  for (int i = 0; i < kRuns; ++i) {
    RunResult out = results[i].get();
    if (i % 2 == 0) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->stdout_bytes, "out\n");
      EXPECT_EQ(out->stderr_bytes, "err\n");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "run" + std::to_string(i) + " CLI cancelled");
    }
  }
}

TEST(OneShotRun, DrainDeadlineAndTerminationNote) {
  const base::async::Clock::TimePoint now{100s};
  EXPECT_EQ(drain_deadline(std::nullopt, now + 10s, now), now + 10s);
  EXPECT_EQ(drain_deadline(2s, now + 10s, now), now + 2s);
  EXPECT_EQ(drain_deadline(10s, now + 10s, now), now + 10s);
  EXPECT_EQ(drain_deadline(30s, now + 10s, now), now + 10s);
  EXPECT_EQ(with_termination_note("x CLI cancelled", true), "x CLI cancelled");
  EXPECT_EQ(with_termination_note("x CLI cancelled", false), "x CLI cancelled; process group did not terminate");
}

TEST(FailureDetail, PicksStderrThenAnErrorEventThenTheFailureCode) {
  struct Case {
    std::string out, err, expected;
  };
  const std::string long_err(2000, 'e');
  const Case cases[] = {
      {"", "  \n word \n", "word"},
      {"ignored", long_err, long_err.substr(0, 500)},
      {"not json\n{\"type\":\"item\"}\n{\"type\":\"turn.failed\",\"error\":{\"message\":\"m\"}}\r\n", "",
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"m\"}}"},
      {"{\"type\":\"stream_error\",\"x\":1}\n{\"type\":\"error\"}", " ", "{\"type\":\"stream_error\",\"x\":1}"},
      {"[1]\n{\"type\":3}\nrate limit reached\n", "", "quota_exhausted"},
      {"", "", "no CLI output"},
      {" \n ", "\t", "no CLI output"},
      {"", "\xFF" "bad", "\xEF\xBF\xBD" "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_detail(c.out, c.err), c.expected) << c.out << "|" << c.err;
  // Characters, not bytes.
  const std::string multi = std::string(499, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(failure_detail("", multi), std::string(499, 'a') + "\xC3\xA9");
}

TEST(ClassifyFailure, FirstMatchingGroupInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rate limit hit; model not found", "quota_exhausted"},
      {"Unknown model xyz", "model_unavailable"},
      {"401 Unauthorized", "authentication_required"},
      {"Forbidden", "provider_access_denied"},
      {"error: unexpected argument '--x'", "invalid_runner_config"},
      {"memory Claude CLI exceeded extraction deadline", "timeout"},
      {"memory Codex CLI cancelled", "cancelled"},
      {"spawn memory Claude CLI: Permission denied (os error 13)", "provider_access_denied"},
      {"Spawn x", "runner_unavailable"},
      {"program not found", "runner_unavailable"},
      {"bad JSON", "invalid_output"},
      {"something else", "extraction_failed"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(output::classify_failure(text), code) << text;
}

}  // namespace
}  // namespace app_lib::companion_core::one_shot_cli::process
