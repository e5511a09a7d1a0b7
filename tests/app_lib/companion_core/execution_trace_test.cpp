#include "app_lib/companion_core/execution_trace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/async/clock.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::execution_trace {
namespace {

using namespace std::chrono_literals;

class ExecutionTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::set_sink([this](const base::log::Record& r) {
      if (r.target != "app_lib::companion_core::execution_trace") return;
      std::lock_guard lock(mutex);
      lines.emplace_back(r.message);
    });
  }
  void TearDown() override {
    base::log::set_sink({});
    unsetenv("KORVEL_EXECUTION_TRACE");
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(ExecutionTraceTest, SwitchValues) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false},
               {"on", false}, {"0", false}, {" 1", false}, {"", false}};
  for (auto& c : cases) {
    setenv("KORVEL_EXECUTION_TRACE", c.value, 1);
    EXPECT_EQ(is_enabled(), c.on) << c.value;
  }
  unsetenv("KORVEL_EXECUTION_TRACE");
  EXPECT_FALSE(is_enabled());
}

TEST_F(ExecutionTraceTest, OffKeepsNothing) {
  checkpoint("off-run", "prompt_sent");
  setenv("KORVEL_EXECUTION_TRACE", "1", 1);
  finish("off-run", "completed");
  EXPECT_TRUE(take().empty());
}

TEST_F(ExecutionTraceTest, MarksAndSummary) {
  setenv("KORVEL_EXECUTION_TRACE", "true", 1);
  base::async::ManualClock clock;
  const std::string id = "0123456789abcdef-0000-0000-0000-000000000000";
  checkpoint(id, "server_ready", clock);
  clock.advance(1500ms);
  checkpoint(id, "prompt_sent", clock);
  checkpoint(id, "server_ready", clock);
  finish(id, "completed");
  finish(id, "completed");
  finish("never", "failed");
  auto got = take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "korvel_execution_trace checkpoint execution_id=01234567 name=korvel_server_ready elapsed_ms=0");
  EXPECT_EQ(got[1], "korvel_execution_trace checkpoint execution_id=01234567 name=korvel_prompt_sent elapsed_ms=1500");
  EXPECT_EQ(got[2], "korvel_execution_trace summary execution_id=01234567 status=completed korvel_prompt_sent=1500ms korvel_server_ready=0ms");
}

TEST(ExecutionTraceIds, ShortIds) {
  EXPECT_EQ(short_execution_id("abcde"), "abcde");
  EXPECT_EQ(short_execution_id("abcdefghi"), "abcdefgh");
  EXPECT_EQ(short_execution_id("abcdefg\xC3\xA9x"), "abcdefg\xC3\xA9x");
}

}  // namespace
}  // namespace app_lib::companion_core::execution_trace
