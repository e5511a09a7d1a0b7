// The Korvel browser's start: its argument list (a web page or its own extension's page, as one
// element after "--"), a stand-in browser program that records what it was given, the start
// page chosen by the extension's state in the profile, and the child reaped once it exits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "peers/wait.hpp"

namespace korvel_browser_launch_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId1 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kId2 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class Launch : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("korvel-launch-" + std::to_string(::getpid()));
  fs::path recorded = dir / "argv.txt";

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    const fs::path program = dir / "fake-chromium";
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << (dir / "pid.txt").string() << ".tmp'\nprintf '%s\\n' \"$@\" > '"
                           << recorded.string() << ".tmp'\nmv '" << recorded.string() << ".tmp' '" << recorded.string()
                           << "'\nmv '" << (dir / "pid.txt").string() << ".tmp' '" << (dir / "pid.txt").string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    kb::launch::set_setting({kb::launch::LaunchedBrowser{program, "Chromium", kb::BrowserId::chromium},
                             fs::path("/opt/korvel/extension"), {kId1, kId2}});
  }
  void TearDown() override {
    kb::launch::set_setting({});
    fs::remove_all(dir);
  }

  std::vector<std::string> argv_seen() {
    peers::wait_until([&] { return fs::exists(dir / "pid.txt"); }, "the browser stand-in to record its pid");
    std::ifstream in(recorded);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void extension_on(const char* id) {
    fs::create_directories(dir / "data/profile/Default");
    std::ofstream(dir / "data/profile/Default/Preferences")
        << R"({"extensions":{"settings":{")" << id << R"(":{"path":"x","state":1}}}})";
  }
};

TEST_F(Launch, OnlyAWebPageOrItsOwnExtensionsPageIsPassedAndAlwaysAfterTheSwitches) {
  const std::vector<std::string> ids = {kId1, kId2};
  for (const char* ok : {"https://example.com/a?b", "http://127.0.0.1:8080/", "chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/start.html?for=agent"})
    EXPECT_TRUE(kb::launch::allowed_start_address(ok, ids)) << ok;
  for (const char* bad : {"--renderer-cmd-prefix=/bin/sh", "-x", "javascript:alert(1)", "file:///etc/passwd", "example.com",
                          "http://", "chrome-extension://cccccccccccccccccccccccccccccccc/x", "chrome://settings", ""})
    EXPECT_FALSE(kb::launch::allowed_start_address(bad, ids)) << bad;

  auto agent = kb::launch::browser_arguments("/p", kb::launch::Purpose::Agent, "https://example.com/");
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, (std::vector<std::string>{"--user-data-dir=/p", "--no-first-run", "--no-default-browser-check",
                                              "--deny-permission-prompts", "--new-window",
                                              "--load-extension=/opt/korvel/extension", "--", "https://example.com/"}));
  auto user = kb::launch::browser_arguments("/p", kb::launch::Purpose::User, std::nullopt);
  EXPECT_EQ(user->size(), 5u);
  EXPECT_FALSE(kb::launch::browser_arguments("/p", kb::launch::Purpose::User, "--headless").has_value());
}

TEST_F(Launch, AnAgentLaunchOpensTheStartPageOfTheExtensionThatIsOnAndTheChildIsReaped) {
  extension_on(kId1);
  auto name = kb::open_for_agent(dir / "data");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "Chromium");
  auto argv = argv_seen();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), std::string("chrome-extension://") + kId1 + "/start.html?for=agent");
  EXPECT_EQ(argv[0], "--user-data-dir=" + (dir / "data/profile").string());
  EXPECT_TRUE(fs::is_directory(dir / "data/profile"));

  std::ifstream pid_file(dir / "pid.txt");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // A zombie would keep its entry.
  peers::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, "the browser stand-in to be reaped");
}

TEST_F(Launch, AUserLaunchCarriesTheStartPageOnlyWhenTheExtensionIsOn) {
  ASSERT_TRUE(kb::launch::open(dir / "data", kb::launch::Purpose::User));
  auto plain = argv_seen();
  EXPECT_EQ(plain.back(), "--load-extension=/opt/korvel/extension");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--new-window"), 0);
  // With neither on, the start page names the second id.
  EXPECT_EQ(kb::launch::start_page_extension_id(dir / "data"), kId2);

  fs::remove(dir / "pid.txt");
  extension_on(kId2);
  ASSERT_TRUE(kb::launch::open(dir / "data", kb::launch::Purpose::User));
  EXPECT_EQ(argv_seen().back(), std::string("chrome-extension://") + kId2 + "/start.html?for=user");
}

TEST_F(Launch, AMissingBrowserIsNamed) {
  kb::launch::set_setting({kb::launch::LaunchedBrowser{dir / "nowhere", "Chromium", kb::BrowserId::chromium}, {}, {kId1}});
  auto failed = kb::launch::start_browser(dir / "data", kb::launch::Purpose::User, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("start Chromium: ")) << failed.error();
}

}  // namespace korvel_browser_launch_test
