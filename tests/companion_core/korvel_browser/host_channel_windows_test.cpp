#include "companion_core/korvel_browser/host_channel_windows.hpp"

#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace app_lib::companion_core::korvel_browser::host_channel_windows {
namespace {

TEST(HostModeRequested, OnlyAnArgumentAfterTheProgramWithTheExactPrefix) {
  struct Case {
    std::vector<std::string> args;
    bool host;
  };
  const std::vector<Case> cases = {
      {{"/opt/korvel/korvel-desktop", "chrome-extension://abcdef/"}, true},
      {{"korvel-desktop", "chrome-extension://"}, true},  // exactly 19 bytes
      {{"korvel-desktop", "--parent-window=0", "chrome-extension://x/", "more"}, true},
      {{"korvel-desktop", "chrome-extension:/"}, false},
      {{"korvel-desktop", "Chrome-extension://abc/"}, false},
      {{"korvel-desktop", "chrome-Extension://abc/"}, false},
      {{"korvel-desktop", " chrome-extension://abc/"}, false},
      {{"chrome-extension://abc/"}, false},  // the program path is never looked at
      {{"chrome-extension://abc/", "other"}, false},
      {{"korvel-desktop", "\xff\xfe"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(host_mode_requested(c.args), c.host) << shown;
  }
}

TEST(PipeName, IsTheUsersSocketInTheRuntimeFolder) {
  EXPECT_EQ(pipe_name_in("/run/user/1000"), "/run/user/1000/korvel-browser-" + std::to_string(::geteuid()));
}

}  // namespace
}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
