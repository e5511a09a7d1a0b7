// The just-started browser check against a fake process list: the 20 s boundary, the earliest
// process deciding, other folders ignored, ASCII case of the path, unknown browsers.
#include <gtest/gtest.h>

#include "app_lib/windows_browser/just_started.hpp"

#include <unistd.h>

#include <algorithm>

namespace just_started_test {

namespace wb = app_lib::windows_browser;

struct FakeHost final : wb::BrowserHost {
  std::vector<wb::RunningProcess> list;
  std::uint64_t now = 1'000'000'000'000;
  std::expected<std::string, std::string> find_installed_browser(const std::string& name) const override {
    if (name == "Edge") return std::string("C:\\Program Files\\Edge\\msedge.exe");
    return std::unexpected(std::string("no such browser"));
  }
  std::optional<std::vector<wb::RunningProcess>> processes() const override { return list; }
  std::uint64_t now_file_time() const override { return now; }
};

wb::RunningProcess process(std::uint32_t pid, std::string path, std::uint64_t created) {
  return {pid, "MSEDGE.EXE", std::move(path), created};
}

TEST(BrowserJustStarted, BoundaryEarliestAndPaths) {
  FakeHost h;
  const std::string path = "C:\\Program Files\\Edge\\msedge.exe";
  h.list = {process(7, path, h.now - wb::kJustStartedLimit)};
  EXPECT_TRUE(wb::browser_just_started("Edge", h).recent);
  EXPECT_EQ(wb::browser_just_started("Edge", h).pid, 7u);
  h.list = {process(7, path, h.now - wb::kJustStartedLimit - 1)};
  EXPECT_FALSE(wb::browser_just_started("Edge", h).recent);
  h.list = {process(1, path, h.now - 300'000'000), process(2, path, h.now - 50'000'000)};  // 30 s and 5 s
  EXPECT_FALSE(wb::browser_just_started("Edge", h).recent);
  h.list = {process(3, "D:\\Other\\msedge.exe", h.now), process(4, "c:\\PROGRAM FILES\\EDGE\\MSEDGE.EXE", h.now + 10)};
  auto answer = wb::browser_just_started("Edge", h);
  EXPECT_TRUE(answer.recent);  // a creation time after now counts as age 0
  EXPECT_EQ(answer.pid, 4u);
  EXPECT_FALSE(wb::browser_just_started("Netscape", h).recent);
  EXPECT_FALSE(wb::browser_just_started("Netscape").recent);  // not installed on this desktop
}

TEST(BrowserJustStarted, ThisDesktopsProcessesCarryTheirStartTimes) {
  auto list = wb::system_host().processes();
  ASSERT_TRUE(list);
  const auto self = std::find_if(list->begin(), list->end(),
                                 [](const wb::RunningProcess& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
  ASSERT_NE(self, list->end());
  ASSERT_TRUE(self->creation_time);
  const std::uint64_t now = wb::system_host().now_file_time();
  EXPECT_LE(*self->creation_time, now + 10'000'000);  // the tick rounding stays under a second
  EXPECT_GT(*self->creation_time + 36'000'000'000ULL, now);  // started within the hour
}

}  // namespace just_started_test
