#include "app_lib/companion_core/korvel_browser/host_channel_windows.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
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

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PipeName, IsTheUsersSocketInTheRuntimeFolder) {
  EXPECT_EQ(pipe_name_in("/run/user/1000"), "/run/user/1000/korvel-browser-" + std::to_string(::geteuid()));

  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-name-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    ScopedEnv env("XDG_RUNTIME_DIR", dir.string());
    EXPECT_EQ(pipe_name(), (dir / ("korvel-browser-" + std::to_string(::geteuid()))).string());
    ::chmod(dir.c_str(), 0755);
    // A runtime folder open to others is never used: the private fallback folder is.
    auto open = pipe_name();
    ASSERT_TRUE(open);
    EXPECT_NE(std::filesystem::path(*open).parent_path(), dir);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app_lib::companion_core::korvel_browser::host_channel_windows
