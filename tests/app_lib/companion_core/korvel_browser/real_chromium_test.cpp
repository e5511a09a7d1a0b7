// Debian's Chromium, headless, loads the test extension (tests/fixtures/browser_extension), which
// connects by native messaging to the host the program's own registration names; the hub on the
// other side of the pipe sees the extension's hello and gets its tab list. Skipped where Chromium
// is not installed (scripts/setup installs it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"

namespace korvel_browser_real_chromium_test {

namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;
using nlohmann::json;
using peers::ChildProcess;

// The identifier Chromium gives the test extension (from the key in its manifest).
constexpr const char* kTestExtensionId = "gpijpahfpglagkogamngmloohjecdnnj";

TEST(RealChromium, TheExtensionSaysHelloAndListsItsTabsThroughTheHost) {
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Chromium is not installed";
  const fs::path dir = fs::temp_directory_path() / ("korvel-chromium-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  fs::create_directories(dir / "home");

  kb::registration::RegistrationOptions options;
  options.executable = KORVEL_BROWSER_PEER;
  options.config_home = dir / "home" / ".config";
  options.home = dir / "home";
  options.user_data_folders = {dir / "profile"};
  options.extension_ids = {kTestExtensionId};
  ASSERT_TRUE(kb::registration::register_native_host(dir / "korvel-browser", options));

  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                                 {"HOME", (dir / "home").string()}};
  // The application's side trusts the installed Chromium by its package's signer.
  ChildProcess application({.argv = {KORVEL_BROWSER_PEER, "--system-signers", "--timeout-ms", "60000"}, .env = env});
  ASSERT_EQ(json::parse(application.read_stdout_line())["event"], "listening");
  ChildProcess chromium({.argv = {"/usr/lib/chromium/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                  "--no-first-run", "--user-data-dir=" + (dir / "profile").string(),
                                  "--load-extension=" + std::string(KORVEL_FIXTURES_DIR) + "/browser_extension",
                                  "about:blank"},
                         .env = env});

  json hello = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_EQ(hello["event"], "hello") << hello;
  EXPECT_EQ(hello["browser"], "Chromium");
  EXPECT_EQ(hello["exe_path"], "/usr/lib/chromium/chromium");
  EXPECT_EQ(hello["protocol"], 11);
  EXPECT_EQ(hello["hello"]["profile_id"], "link-test");
  json reply = json::parse(application.read_stdout_line(std::chrono::seconds(60)));
  ASSERT_EQ(reply["event"], "reply") << reply;
  ASSERT_TRUE(reply["result"]["tabs"].is_array());
  bool blank = false;
  for (const auto& tab : reply["result"]["tabs"]) blank = blank || tab["url"] == "about:blank";
  EXPECT_TRUE(blank) << reply;
  EXPECT_EQ(application.wait(), 0);

  chromium.kill(SIGTERM);
  chromium.wait(std::chrono::seconds(30));
  fs::remove_all(dir);
}

}  // namespace korvel_browser_real_chromium_test
