// The bridge's start-up (once-only accept loop, registration, disconnected set) and the consent
// refresh of set-up waits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel_server.hpp"
#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"
#include "shell/app.hpp"

namespace korvel_browser_bridge_test {

using namespace std::chrono_literals;
namespace kb = app_lib::companion_core::korvel_browser;
namespace fs = std::filesystem;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
using nlohmann::json;

shell::App test_app(const char* identifier = "example.test.desktop") {
  shell::Context ctx;
  ctx.config.identifier = identifier;
  return shell::App(ctx);
}

class BridgeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("korvel-bridge-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "config" / "chromium");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    start.hub = hub;
    start.start_accept_loop = [this] { ++loops; };
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  int loops = 0;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>();
  kb::BridgeStart start;
};

TEST_F(BridgeStart, WithoutADataFolderNothingStarts) {
  kb::start_bridge(test_app("not/one/folder"), start);  // the shell cannot name its data folder
  EXPECT_EQ(loops, 0);
  EXPECT_FALSE(kb::host_channel::host_channel_started());
  EXPECT_FALSE(fs::exists(root / "config/chromium/NativeMessagingHosts"));
}

TEST_F(BridgeStart, RegistersHandsOverTheDisconnectedSetAndStartsOneAcceptLoop) {
  const fs::path data = root / "data" / "example.test.desktop";
  fs::create_directories(data);
  std::ofstream(data / "korvel-browser-disconnected.json") << R"({"browsers":["chromium"],"version":2})";
  auto chromium = std::make_unique<FakeExtension>(hub, boost::asio::system_executor(),
                                                  kb::hub::HostPeer{"/usr/lib/chromium/chromium", "Chromium", 5, 6, false});
  chromium->connect();
  chromium->say_hello();

  kb::start_bridge(test_app(), start);
  kb::start_bridge(test_app(), start);
  EXPECT_EQ(loops, 1);
  const std::string manifest = std::string(kb::registration::kHostName) + ".json";
  EXPECT_TRUE(fs::exists(data / "korvel-browser" / manifest));
  EXPECT_TRUE(fs::exists(data / "korvel-browser/profile/NativeMessagingHosts" / manifest));
  EXPECT_TRUE(fs::exists(root / "config/chromium/NativeMessagingHosts" / manifest));
  EXPECT_FALSE(hub->has_host(kb::hub::HostSelector::Browser("Chromium")));  // turned off

  kb::host_channel::host_channel_started() = false;  // the loop ended on a pipe error
  kb::start_bridge(test_app(), start);
  EXPECT_EQ(loops, 2);
}

TEST(ConsentRefresh, AsksEachHostWithoutConsentInTurn) {
  base::async::TestLoop loop;
  auto hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  auto make = [&](std::uint32_t pid, json hello) {
    auto fake = std::make_unique<FakeExtension>(hub, loop.executor(), chrome_peer(pid));
    fake->connect();
    fake->say_hello(hello);
    return fake;
  };
  auto consenting = make(10, {{"consent_given", true}});
  auto silent = make(20, json::object());  // no word on consent counts as given
  auto old = make(30, {{"consent_given", false}, {"protocol", 10}});
  auto first = make(40, {{"consent_given", false}});
  auto second = make(50, {{"consent_given", false}});
  second->answer("hello", {{"hello", true}, {"consent_given", true}, {"protocol", 11}});

  auto refreshing = loop.spawn(kb::refresh_consent(hub, kb::hub::HostSelector::Browser("Google Chrome")));
  EXPECT_EQ(first->requests_of("hello").size(), 1u);
  EXPECT_TRUE(second->requests_of("hello").empty());  // only after the first has ended
  loop.advance(3s);
  EXPECT_EQ(second->requests_of("hello").size(), 1u);
  loop.drain();
  ASSERT_TRUE(refreshing.done());
  for (auto* untouched : {consenting.get(), silent.get(), old.get()}) EXPECT_TRUE(untouched->requests().empty());
  EXPECT_TRUE(kb::hub_hello::consent_given(*hub, *hub->host_info(kb::hub::HostSelector::Host(second->host_id()))));
}

}  // namespace korvel_browser_bridge_test
