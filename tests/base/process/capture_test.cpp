#include "base/process/capture.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"

namespace base::process {
namespace {

using namespace std::chrono_literals;

TEST(RunAndCapture, CollectsBothStreamsAndTheExitCode) {
  auto r = run_and_capture({"/bin/sh", "-c", "echo out; echo err >&2; exit 2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 2);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunAndCapture, FeedsInputAndTruncatesLargeOutput) {
  CaptureLimits with_input;
  with_input.input = "line 1\nline 2";
  auto echoed = run_and_capture({"/bin/cat"}, with_input);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "line 1\nline 2");

  CaptureLimits small;
  small.max_output = 1000;
  auto big = run_and_capture({"/usr/bin/head", "-c", "100000", "/dev/zero"}, small);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_TRUE(big->truncated);
  EXPECT_TRUE(big->status.success());
}

TEST(RunAndCapture, StartErrorIsReturned) {
  auto r = run_and_capture({"korvel-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(RunAndCapture, TimeLimitKillsTheWholeGroup) {
  // A real (short) limit: this is the blocking form on the real clock.
  CaptureLimits limits;
  limits.timeout = 50ms;
  auto r = run_and_capture({"/bin/sh", "-c", "echo started; sleep 1000 & wait"}, limits);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");  // what came before the limit is kept
}

// Both runs, on the manual clock: nothing before the limit, then the group killed and reaped.
TEST(Capture, TimeLimitOnTheManualClock) {
  auto check = [](auto start) {
    async::TestLoop loop;
    auto task = loop.spawn(start(loop.clock()));
    loop.advance(600s - 1ms);
    EXPECT_FALSE(task.done());
    loop.advance(1ms);
    ASSERT_TRUE(task.done());
    auto r = task.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
  };
  check([](async::Clock& clock) {
    CaptureLimits limits;
    limits.timeout = 600s;
    return capture(Command({"/bin/sleep", "1000"}), limits, clock);
  });
  check([](async::Clock& clock) {
    return run_for_status(Command({"/bin/sh", "-c", "sleep 1000 & wait"}), 600s, clock);
  });
}

TEST(RunForStatus, ExitStatusOfAProgramWhoseOutputGoesNowhere) {
  async::TestLoop loop;
  // More output than a pipe holds: a run that piped and did not read it would never end.
  auto r = loop.run(run_for_status(Command({"/bin/sh", "-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"}),
                                   std::nullopt, loop.clock()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->timed_out);

  auto missing = loop.run(run_for_status(Command({"korvel-no-such-program"}), 10s, loop.clock()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace base::process
