#include "base/async/stop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/test_loop.hpp"

namespace base::async {
namespace {

using namespace std::chrono_literals;

TEST(Stop, WaitCompletesOnRequestAndAtOnceWhenAlreadyRequested) {
  TestLoop loop;
  StopSource src;
  auto waiter = loop.spawn(wait_for_stop(src.get_token()));
  EXPECT_FALSE(waiter.done());
  std::thread([&] { src.request_stop(); }).join();
  loop.drain();
  EXPECT_TRUE(waiter.done());
  EXPECT_TRUE(loop.spawn(wait_for_stop(src.get_token())).done());
}

TEST(Stop, UntilStoppedCancelsTheOperation) {
  TestLoop loop;
  StopSource src;
  auto task = loop.spawn(until_stopped(src.get_token(), loop.clock().sleep_for(1h)));
  EXPECT_EQ(loop.clock().sleepers(), 1u);
  src.request_stop();
  loop.drain();
  ASSERT_TRUE(task.done());
  EXPECT_FALSE(task.get().has_value());
  EXPECT_EQ(loop.clock().sleepers(), 0u);

  StopSource idle;
  auto finished = loop.spawn(until_stopped(idle.get_token(), loop.clock().sleep_for(1s)));
  loop.advance(1s);
  ASSERT_TRUE(finished.done());
  EXPECT_TRUE(finished.get().has_value());
  // The stop callback registration ended with the task: a later stop touches nothing.
  idle.request_stop();
  loop.drain();
}

TEST(Stop, CallbacksRunOnceOnRequest) {
  StopSource src;
  int calls = 0;
  StopCallback cb(src.get_token(), [&] { ++calls; });
  EXPECT_FALSE(src.get_token().stop_requested());
  src.request_stop();
  src.request_stop();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(src.get_token().stop_requested());
}

}  // namespace
}  // namespace base::async
