// The application's check of a connecting host: a browser process (a copy of the shell named as
// a browser) that starts the host (a copy of another program standing for this app).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"

extern char** environ;

namespace korvel_browser_host_peer_check_test {

namespace peer = app_lib::companion_core::korvel_browser::host_peer_windows;
namespace fs = std::filesystem;

// The fake browser, which started the fake host in the background; both ended with the object.
class BrowserWithHost {
 public:
  BrowserWithHost(const fs::path& browser, const fs::path& host, const std::string& user_data_dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {browser.string(), "-c", "\"$1\" 60 & echo $!; wait", "chromium", host.string(),
                                     "--user-data-dir=" + user_data_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&browser_pid, browser.c_str(), &actions, nullptr, argv.data(), environ) != 0) browser_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[32] = {};
    ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    if (n > 0) host_pid = std::atoi(buffer);
    // The shell forks and then starts the host: wait for the host to be running.
    for (int i = 0; i < 5000 && host_pid > 0; ++i) {
      if (peer::same_file_path("/proc/" + std::to_string(host_pid) + "/exe", host)) break;
      ::usleep(1000);
    }
  }
  ~BrowserWithHost() {
    if (host_pid > 0) ::kill(host_pid, SIGKILL);
    if (browser_pid > 0) {
      ::kill(browser_pid, SIGKILL);
      ::waitpid(browser_pid, nullptr, 0);
    }
  }
  pid_t browser_pid = -1;
  pid_t host_pid = -1;
};

class HostPeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("korvel-peer-check-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "profile");
    fs::copy_file("/bin/sh", dir / "chromium");
    fs::copy_file("/bin/sh", dir / "other-shell");
    fs::copy_file("/bin/sleep", dir / "host");
    fs::copy_file("/bin/sleep", dir / "other-host");
  }
  void TearDown() override { fs::remove_all(dir); }

  peer::PeerCheckOptions options(const peer::SignerTable& signers) {
    peer::PeerCheckOptions o;
    o.signers = &signers;
    o.own_executable = dir / "host";
    o.korvel_profile_dir = [this]() -> std::optional<fs::path> { return dir / "profile"; };
    return o;
  }
  fs::path dir;
};

TEST_F(HostPeerCheck, AHostStartedByABrowserTheSignerTableNamesIsAccepted) {
  BrowserWithHost running(dir / "chromium", dir / "host", (dir / "profile").string());
  ASSERT_GT(running.host_pid, 0);
  peer::SignerTable signers({{dir / "chromium", "Debian"}}, false);
  auto accepted = peer::check_host_peer(running.host_pid, options(signers));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->browser, "Chromium");
  EXPECT_EQ(accepted->exe_path, (dir / "chromium").string());
  EXPECT_EQ(accepted->browser_pid, static_cast<std::uint32_t>(running.browser_pid));
  EXPECT_EQ(accepted->host_pid, static_cast<std::uint32_t>(running.host_pid));
  EXPECT_TRUE(accepted->korvel_profile);
}

TEST_F(HostPeerCheck, EveryDoubtRefusesTheHost) {
  BrowserWithHost running(dir / "chromium", dir / "host", "profile");  // a relative folder is never the profile
  ASSERT_GT(running.host_pid, 0);
  const std::string not_app(peer::kNotThisApp);
  const std::string not_browser(peer::kNotFromBrowser);
  peer::SignerTable signers({{dir / "chromium", "Debian"}}, false);
  EXPECT_FALSE(peer::check_host_peer(running.host_pid, options(signers))->korvel_profile);

  auto other_app = options(signers);
  other_app.own_executable = dir / "other-host";  // a copy of the same program is another app
  EXPECT_EQ(peer::check_host_peer(running.host_pid, other_app).error(), not_app);
  struct Case {
    peer::SignerTable signers;
    const char* why;
  };
  const Case cases[] = {
      {peer::SignerTable(), "no signer table refuses every browser"},
      {peer::SignerTable({{dir / "other-shell", "Debian"}}, false), "the table names another file"},
      {peer::SignerTable({{dir / "chromium", "Google LLC"}}, false), "not a publisher of its row"},
      {peer::SignerTable({{dir / "chromium", "Debian"}}, true), "a file others may write is no package's"},
  };
  ::chmod((dir / "chromium").c_str(), 0777);
  for (const Case& c : cases) EXPECT_EQ(peer::check_host_peer(running.host_pid, options(c.signers)).error(), not_browser) << c.why;

  // A host whose parent is not a browser at all.
  BrowserWithHost shell(dir / "other-shell", dir / "host", "");
  EXPECT_EQ(peer::check_host_peer(shell.host_pid, options(signers)).error(), not_browser);
}

TEST(SwitchValue, LastOccurrenceUntilTheEndOfSwitches) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(peer::switch_value({"p", "--user-data-dir=/a", "--user-data-dir=/b"}, "user-data-dir", false), "/b");
  EXPECT_EQ(peer::switch_value({"p", "--", "--user-data-dir=/a"}, "user-data-dir", false), std::nullopt);
  EXPECT_EQ(peer::switch_value({"p", "/USER-DATA-DIR=C:\\A"}, "user-data-dir", true), "C:\\A");
  EXPECT_EQ(peer::switch_value({"p", "/user-data-dir=/a"}, "user-data-dir", false), std::nullopt);
  EXPECT_EQ(peer::switch_value({"p", " -user-data-dir=/a ", "x"}, "user-data-dir", false), "/a");
  EXPECT_EQ(peer::switch_value({"p", "--single-argument", "--user-data-dir=/a"}, "user-data-dir", false),
            std::nullopt);
  EXPECT_EQ(peer::switch_value(Args{"--user-data-dir=/a"}, "user-data-dir", false), std::nullopt);  // the program
  EXPECT_EQ(peer::switch_value({"p", "--user-data-dir"}, "user-data-dir", false), "");
}

}  // namespace korvel_browser_host_peer_check_test
