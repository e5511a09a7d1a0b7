// Browser connections and the web UI's browser commands against scripted extensions: readiness
// by protocol and consent, windows matched by salted title hashes and bounds, the rows of the
// browser list with their states, the Korvel browser's status and turning an extension on again.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/companion_core/korvel_browser/bridge.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/commands.hpp"
#include "app_lib/companion_core/korvel_browser/connections.hpp"
#include "base/async/test_loop.hpp"
#include "fake_extension.hpp"

namespace korvel_browser_connections_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace kc = kb::connections;
using nlohmann::json;

TEST(Connections, TitlesArePiecedAndHashedWithTheSalt) {
  EXPECT_EQ(kc::title_pieces("Page - Work - Google Chrome"),
            (std::vector<std::string>{"Page - Work - Google Chrome", "Page", "Page - Work"}));
  EXPECT_EQ(kc::title_pieces("Docs \u2014 Chromium"), (std::vector<std::string>{"Docs \u2014 Chromium", "Docs"}));
  EXPECT_TRUE(kc::title_pieces("  \t").empty());
  EXPECT_TRUE(kc::hash_title_pieces("Page", "").empty());
  EXPECT_EQ(kc::hash_title_pieces("Page", "s"),
            std::vector<std::string>{app_lib::companion_core::desktop_browser_tabs::sha256_hex("s", "Page")});
}

TEST(Connections, WindowsMatchByBoundsAndTitleOnlyWhenTheMatchIsUnique) {
  const std::string hash(64, 'a');
  kc::HelloWindow hello{7, 0, 0, 800, 600, true, hash};
  kc::WindowHashes exact{"w1", {hash}, 4, 4, 800, 600};
  kc::WindowHashes twin_a{"w2", {}, 0, 0, 800, 600};
  kc::WindowHashes twin_b{"w3", {}, 0, 0, 800, 600};
  EXPECT_EQ(kc::match_windows({hello}, {exact, twin_a}, false), (std::vector<kc::ConnectionWindow>{{7, "w1", true}}));
  // Two frames that fit alike and carry no hash: neither is taken.
  kc::HelloWindow plain{8, 0, 0, 800, 600, false, std::nullopt};
  EXPECT_TRUE(kc::match_windows({plain}, {twin_a, twin_b}, false).empty());
  // A process shared by two hosts needs bounds and title both.
  EXPECT_TRUE(kc::match_windows({hello}, {twin_a}, true).empty());
  EXPECT_EQ(kc::match_windows({hello}, {twin_a}, false).size(), 1u);
  kc::WindowHashes off{"w4", {}, 9, 0, 800, 600};
  EXPECT_TRUE(kc::match_windows({plain}, {off}, false).empty());
  // Only the first 64 hello windows are read; short hashes are ignored.
  json many = json::array();
  for (int i = 0; i < 70; ++i) many.push_back({{"id", i}, {"left", 0}, {"top", 0}, {"width", 1}, {"height", 1}, {"title_hash", "x"}});
  auto read = kc::read_hello_windows(many);
  EXPECT_EQ(read.size(), 64u);
  EXPECT_FALSE(read[0].title_hash);
}

class Commands : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::vector<std::unique_ptr<FakeExtension>> hosts;
  std::vector<kc::DesktopWindowInfo> desktop;

  FakeExtension& host(kb::hub::HostPeer peer, json hello) {
    hosts.push_back(std::make_unique<FakeExtension>(hub, loop.executor(), std::move(peer)));
    auto& h = *hosts.back();
    h.connect();
    h.say_hello(hello);
    loop.drain();
    return h;
  }
  kb::commands::CommandServices services() {
    kb::commands::CommandServices s;
    s.hub = hub;
    s.windows = [this]() -> std::expected<std::vector<kc::DesktopWindowInfo>, std::string> { return desktop; };
    s.installed_browsers = [] {
      return std::vector<const kb::BrowserDescriptor*>{&kb::descriptor(kb::BrowserId::chrome),
                                                       &kb::descriptor(kb::BrowserId::edge)};
    };
    s.last_profile_state = [](std::string_view name) {
      return name == "Microsoft Edge" ? kb::ExtensionState::turned_off : kb::ExtensionState::absent;
    };
    return s;
  }
};

TEST_F(Commands, ReadinessIsTheBestOfTheHostsThatCount) {
  host(chrome_peer(100), {{"protocol", 10}});
  host(chrome_peer(200), {{"protocol", 12}, {"consent_given", false}});
  std::vector<kc::BrowserConnection> list;
  for (const auto& h : hub->list_hosts()) list.push_back({h, {}});
  EXPECT_EQ(kc::connections_readiness(*hub, list), kc::Readiness::no_consent);
  EXPECT_EQ(kc::korvel_profile_readiness(*hub, hub->list_hosts()), std::nullopt);
  host(chrome_peer(300, true), {{"protocol", 12}});
  EXPECT_EQ(kc::korvel_profile_readiness(*hub, hub->list_hosts()), kc::Readiness::consent);
}

TEST_F(Commands, TheBrowserListShowsInstalledBrowsersAndTheConnectedHostsWithTheirWindows) {
  auto& chrome = host(chrome_peer(100), {{"profile_id", "p1"}});
  chrome.answer("hello", {{"title_salt", "salt"},
                          {"windows", json::array({{{"id", 5}, {"left", 10}, {"top", 10}, {"width", 900}, {"height", 700},
                                                    {"focused", true}}})}});
  host({"/usr/lib/chromium/chromium", "Chromium", 400, 401, false}, {{"protocol", 12}, {"consent_given", false}})
      .answer("hello", {{"windows", json::array()}});
  desktop = {{"42", 100, "Page - Google Chrome", 12, 10, 900, 700}, {"43", 999, "Other", 10, 10, 900, 700}};
  auto rows = loop.run(kb::commands::korvel_browser_browsers(services()));
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "Google Chrome");
  EXPECT_EQ(rows[0]["extension"], "connected");
  EXPECT_EQ(rows[0]["connections"][0]["windows"].dump(), R"([{"extension_window":5,"window_id":"42","focused":true}])");
  EXPECT_EQ(rows[0]["connections"][0].begin().key(), "id");
  EXPECT_EQ(rows[1]["name"], "Microsoft Edge");
  EXPECT_EQ(rows[1]["extension"], "turned_off");
  EXPECT_TRUE(rows[1]["connections"].empty());
  EXPECT_EQ(rows[2]["name"], "Chromium");
  EXPECT_EQ(rows[2]["browser_id"], "chromium");
  EXPECT_EQ(rows[2]["installed"], false);
  EXPECT_EQ(rows[2]["extension"], "consent");
  // Keys in the row's order.
  std::vector<std::string> keys;
  for (auto it = rows[2].begin(); it != rows[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "browser_id", "installed", "extension", "setup", "connections"}));
}

TEST_F(Commands, AHostThatDoesNotAnswerItsHelloGivesNoWindows) {
  host(chrome_peer(100), json::object());
  kb::hub::BrowserHostInfo info = hub->list_hosts().at(0);
  auto matching = loop.spawn(kc::connection_windows(hub, info, services().windows));
  loop.advance(5s);
  ASSERT_TRUE(matching.done());
  EXPECT_TRUE(matching.get().empty());
}

TEST_F(Commands, TheKorvelBrowsersStatusTellsConsentAndProtocol) {
  host(chrome_peer(300, true), {{"protocol", 12}, {"consent_given", false}});
  auto status = loop.run(kb::commands::korvel_browser_status(services()));
  EXPECT_EQ(status["extension"], "consent");
  EXPECT_EQ(status["ready"], false);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"browser_id", "extension", "ready", "setup"}));
}

TEST_F(Commands, TurningAnUnservedBrowserOnFails) {
  EXPECT_EQ(loop.run(kb::commands::connect_and_probe(hub, kb::BrowserId::dia)).error(), kb::kNotServed);
}

}  // namespace korvel_browser_connections_test
