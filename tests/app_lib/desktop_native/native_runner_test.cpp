// The native work runner: results passed through, failures of the job described, a job that
// outlives its waiter, frame rounding, and the filter of other applications' windows.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app_lib/desktop_native/native_runner.hpp"
#include "base/async/clock.hpp"

namespace {

namespace dn = app_lib::desktop_native;

TEST(NativeRunner, PassesTheJobsOwnResultThroughUnchanged) {
  base::async::Runtime rt({.workers = 1, .blocking = 2});
  auto value = rt.block_on(dn::run_blocking<int>([] { return dn::NativeResult<int>(7); }, dn::kWindowCallFailed, rt));
  EXPECT_EQ(value, 7);
  auto error = rt.block_on(dn::run_blocking<int>(
      [] { return dn::NativeResult<int>(std::unexpected(std::string("window 12 is gone"))); }, dn::kWindowCallFailed, rt));
  EXPECT_EQ(error.error(), "window 12 is gone");
}

TEST(NativeRunner, AJobThatThrowsIsReportedWithItsTaskNumberAndMessage) {
  base::async::Runtime rt({.workers = 1, .blocking = 1});
  auto boom = rt.block_on(dn::run_blocking<int>([]() -> dn::NativeResult<int> { throw std::runtime_error("boom"); },
                                                 dn::kWindowCallFailed, rt));
  ASSERT_FALSE(boom);
  EXPECT_TRUE(boom.error().starts_with("desktop window call failed: task ")) << boom.error();
  EXPECT_TRUE(boom.error().ends_with(" panicked with message \"boom\"")) << boom.error();
  auto bare = rt.block_on(dn::run_blocking<int>([]() -> dn::NativeResult<int> { throw 3; }, "desktop path call failed: ", rt));
  EXPECT_TRUE(bare.error().starts_with("desktop path call failed: task ")) << bare.error();
  EXPECT_TRUE(bare.error().ends_with(" panicked")) << bare.error();

  EXPECT_EQ(dn::job_failure(4, "say \"hi\"\\\n\x01", false), R"(task 4 panicked with message "say \"hi\"\\\n\u{1}")");
  EXPECT_EQ(dn::job_failure(5, std::nullopt, true), "task 5 was cancelled");
}

TEST(NativeRunner, AJobRunsToItsEndWhenItsWaiterIsDropped) {
  base::async::Runtime rt({.workers = 1, .blocking = 1});
  base::async::ManualClock clock;
  std::promise<void> started, release, finished;
  auto release_future = release.get_future().share();
  std::function<dn::NativeResult<int>()> job = [&, release_future] {
    started.set_value();
    release_future.wait();
    finished.set_value();
    return dn::NativeResult<int>(1);
  };
  std::thread waiter([&] {
    auto timed = rt.block_on(base::async::with_timeout(clock, std::chrono::seconds(1),
                                                       dn::run_blocking<int>(std::move(job), dn::kWindowCallFailed, rt)));
    EXPECT_FALSE(timed.has_value());  // the waiter gave up
  });
  started.get_future().wait();
  clock.advance(std::chrono::seconds(1));
  waiter.join();
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(FrameToRect, RoundsHalfAwayFromZeroAndClamps) {
  EXPECT_EQ(dn::frame_to_rect({10.5, -0.5, 100.4, 50.5}), (dn::WindowRect{11, -1, 111, 50}));
  EXPECT_EQ(dn::frame_to_rect({3e10, 0, 1, 1}).left, 2147483647);
  EXPECT_EQ(dn::frame_to_rect({-3e10, 0, 1, 1}).left, -2147483647 - 1);
  EXPECT_EQ(dn::frame_to_rect({std::nan(""), 0, 1, 1}).left, 0);
}

TEST(ForeignWindows, KeepsOnlyOtherApplicationsWindowsLargerThan20Pixels) {
  const std::string lines =
      "100\t1\tgedit\tnotes\t0\t0\t800\t600\tfalse\n"
      "42\t2\tmousepad\tmine\t0\t0\t800\t600\tfalse\n"           // this process
      "101\t3\tkorvel-desktop\tpanel\t0\t0\t800\t600\tfalse\n"
      "102\t4\tKorvel Helper\tx\t0\t0\t800\t600\tfalse\n"
      "103\t5\tkorvel\tlower case\t0\t0\t800\t600\tfalse\n"      // not the program's name
      "104\t6\tterm\ttiny\t0\t0\t20\t600\tfalse\n"
      "105\t7\tterm\tsmall\t0\t0\t21\t21\tfalse\n"
      "not a window line\n";
  const auto kept = dn::foreign_windows(lines, {}, 42);
  std::vector<std::string> titles;
  for (const auto& w : kept) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"notes", "lower case", "small"}));
  EXPECT_TRUE(dn::foreign_windows("42\t2\tmousepad\tmine\t0\t0\t800\t600\tfalse", {}, 42).empty());
}

}  // namespace
