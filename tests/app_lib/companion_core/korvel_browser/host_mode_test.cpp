// Host mode of the real programs over standard input and output: the program the user runs, and
// the two-ended test program serving the pipe on one side and relaying for a "browser" on the
// other.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"

namespace korvel_browser_host_mode_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;
using nlohmann::json;
using peers::ChildProcess;

std::string frame(const json& value) {
  auto bytes = kb::host_channel::encode_frame(value, kb::host_channel::kSixteenMiB);
  return std::string(bytes->begin(), bytes->end());
}

json read_frame(ChildProcess& child) {
  std::string head = child.read_stdout_bytes(4);
  std::array<std::uint8_t, 4> prefix{};
  std::copy(head.begin(), head.end(), prefix.begin());
  return json::parse(child.read_stdout_bytes(kb::host_channel::frame_length(prefix)));
}

class HostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("korvel-host-mode-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    pipe = dir / "run" / ("korvel-browser-" + std::to_string(::geteuid()));
    fs::copy_file("/bin/sh", dir / "chromium");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::pair<std::string, std::string>> env() const { return {{"XDG_RUNTIME_DIR", (dir / "run").string()}}; }

  fs::path dir;
  fs::path pipe;
};

TEST_F(HostMode, WithoutTheApplicationTheHostSaysSoOnceAndEndsWithItsInput) {
  ChildProcess host({.argv = {KORVEL_BINARY, "chrome-extension://kbcfgjoohjplnmbdffhkmhjkeflemmda/"}, .env = env()});
  EXPECT_EQ(host.read_stderr_line(), "korvel browser host: the companion is not listening: No such file or directory");
  host.write_stdin(frame({{"hello", true}}));
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.read_stderr_to_end(), "");
  EXPECT_EQ(host.read_stdout_to_end(), "");  // the hello goes unanswered
}

TEST_F(HostMode, TheHostRefusesAnApplicationThatIsAnotherProgram) {
  ChildProcess application({.argv = {KORVEL_BROWSER_PEER, "--pipe", pipe.string(), "--timeout-ms", "20000"}, .env = env()});
  ASSERT_EQ(json::parse(application.read_stdout_line())["event"], "listening");
  ChildProcess host({.argv = {KORVEL_BINARY, "chrome-extension://x/"}, .env = env()});
  EXPECT_EQ(host.read_stderr_line(), "korvel browser host: the companion is another Korvel app; exiting");
  EXPECT_EQ(host.wait(), 1);
}

TEST_F(HostMode, ABrowserReachesTheHubThroughTheHostAndAnswersItsRequest) {
  ChildProcess application({.argv = {KORVEL_BROWSER_PEER, "--pipe", pipe.string(), "--signer",
                                     (dir / "chromium").string() + "=Debian", "--op", "tabs", "--timeout-ms", "20000"},
                            .env = env()});
  ASSERT_EQ(json::parse(application.read_stdout_line())["event"], "listening");
  // The "browser" starts the host as its child, with the extension's origin as argument.
  ChildProcess browser({.argv = {(dir / "chromium").string(), "-c", "\"$1\" chrome-extension://x/ --parent-window=0; true",
                                 "chromium", KORVEL_BROWSER_PEER},
                        .env = env()});
  browser.write_stdin(frame({{"hello", true}, {"protocol", 11}, {"version", "0.1"}, {"profile_id", "Default"}}));
  json hello = json::parse(application.read_stdout_line());
  EXPECT_EQ(hello["event"], "hello");
  EXPECT_EQ(hello["browser"], "Chromium");
  EXPECT_EQ(hello["protocol"], 11);

  json asked = read_frame(browser);
  EXPECT_EQ(asked["op"], "tabs");
  EXPECT_EQ(asked["params"], json::object());
  browser.write_stdin(frame({{"ok", true}, {"result", {{"tabs", json::array({{{"title", "A"}}})}}}, {"id", asked["id"]}}));
  json reply = json::parse(application.read_stdout_line());
  EXPECT_EQ(reply["event"], "reply");
  EXPECT_EQ(reply["result"]["tabs"][0]["title"], "A");
  EXPECT_EQ(application.wait(), 0);

  browser.close_stdin();
  EXPECT_EQ(browser.wait(), 0);
}

}  // namespace korvel_browser_host_mode_test
