// The connection app observer against the simulated desktop: one event per change of the window
// in front, browsers named from their programs, addresses read only with consent.
#include <gtest/gtest.h>

#include <thread>

#include "app_lib/companion_core/connection_app_observer/observer.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "platform/desktop/simulated.hpp"

namespace connection_app_observer_test {

namespace cao = app_lib::companion_core::connection_app_observer;
namespace pd = platform::desktop;
using nlohmann::json;
using namespace std::chrono_literals;

struct Fixture {
  pd::Simulated desktop;
  std::vector<json> events;
  bool consent = false;
  std::optional<std::string> address;
  std::optional<std::uint32_t> korvel_pid;
  cao::Observer::TimePoint now{};
  cao::Observer observer{services(), now};

  cao::ObserverServices services() {
    return {.desktop = &desktop,
            .emit = [this](const nlohmann::ordered_json& p) { events.push_back(json::parse(p.dump())); },
            .is_korvel_browser = [this](std::uint32_t pid) { return korvel_pid == pid; },
            .consent_allowed = [this] { return consent; },
            .read_address = [this](pd::WindowHandle) { return address; }};
  }
  pd::WindowHandle window(std::uint32_t pid, std::string path, std::optional<std::string> name) {
    desktop.set_process(pid, {.image_path = std::move(path), .app_name = std::move(name)});
    pd::WindowFacts facts;
    facts.pid = pid;
    facts.visible = true;
    return desktop.add_window(facts);
  }
  void pass(std::chrono::milliseconds later = 250ms) {
    now += later;
    observer.foreground_pass(now);
  }
};

TEST(ConnectionAppObserver, OneEventPerChangeOfTheFront) {
  Fixture f;
  auto chrome = f.window(10, "/opt/google/chrome/chrome", "Google Chrome");
  f.desktop.set_foreground(chrome);
  f.pass();
  f.pass();
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].dump(),
            R"({"appName":"Google Chrome","browserId":"chrome","browserUrl":null,"bundleId":null,"executableName":"chrome"})");
  f.desktop.set_foreground(std::nullopt);
  f.pass();
  f.pass();
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(f.events[1].is_null());
  f.desktop.set_foreground(chrome);
  f.pass();
  EXPECT_EQ(f.events.size(), 3u);
  // Another window of the same browser: the key changed, so it is told even with equal fields.
  auto second = f.window(10, "/opt/google/chrome/chrome", "Google Chrome");
  f.desktop.set_foreground(second);
  f.pass();
  EXPECT_EQ(f.events.size(), 4u);
  // A minimised window in front counts as none.
  f.desktop.update(second, [](pd::WindowFacts& w) { w.iconic = true; });
  f.pass();
  ASSERT_EQ(f.events.size(), 5u);
  EXPECT_TRUE(f.events[4].is_null());
}

TEST(ConnectionAppObserver, NamingPrograms) {
  Fixture f;
  f.korvel_pid = 12;
  auto korvel = f.window(12, "/opt/google/chrome/chrome", "Google Chrome");
  auto editor = f.window(13, "/usr/bin/Gedit", std::nullopt);
  f.desktop.set_foreground(korvel);
  f.pass();
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_FALSE(f.events[0].contains("browserId"));
  f.desktop.set_foreground(editor);
  f.pass();
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1]["appName"], "/usr/bin/Gedit");  // no name: the full path
  EXPECT_EQ(f.events[1]["executableName"], "gedit");
  EXPECT_FALSE(f.events[1].contains("browserId"));
}

TEST(ConnectionAppObserver, UnidentifiedWindowsAreLookedAtAgainAfterTwoSeconds) {
  Fixture f;
  pd::WindowFacts facts;
  facts.pid = 20;
  facts.visible = true;
  auto w = f.desktop.add_window(facts);  // no process record: its program is unknown
  f.desktop.set_foreground(w);
  f.pass();
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(f.events[0].is_null());
  f.desktop.set_process(20, {.image_path = std::string("/usr/bin/gimp"), .app_name = std::string("GIMP")});
  f.pass(1s);
  EXPECT_EQ(f.events.size(), 1u);
  f.pass(1s);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1]["appName"], "GIMP");
}

TEST(ConnectionAppObserver, AddressesNeedConsent) {
  Fixture f;
  f.address = "https://example.com/";
  auto chrome = f.window(10, "/opt/google/chrome/chrome", "Google Chrome");
  auto gimp = f.window(11, "/usr/bin/gimp", "GIMP");
  f.desktop.set_foreground(chrome);
  f.pass();
  f.observer.browser_pass();
  EXPECT_EQ(f.events.size(), 1u);  // no consent: stays null, nothing new
  f.consent = true;
  f.observer.browser_pass();
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1]["browserUrl"], "https://example.com/");
  f.observer.browser_pass();
  EXPECT_EQ(f.events.size(), 2u);
  f.consent = false;
  f.observer.browser_pass();
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_TRUE(f.events[2]["browserUrl"].is_null());
  f.consent = true;
  f.desktop.set_foreground(gimp);
  f.pass();
  f.observer.browser_pass();  // not a browser whose address is read
  EXPECT_EQ(f.events.size(), 4u);
}

TEST(ConnectionAppObserver, BothPassesOnTheirOwnThreads) {
  Fixture f;
  f.consent = true;
  f.address = "https://example.com/";
  auto chrome = f.window(10, "/opt/google/chrome/chrome", "Google Chrome");
  auto gimp = f.window(11, "/usr/bin/gimp", "GIMP");
  std::thread browser([&] {
    for (int i = 0; i < 300; ++i) f.observer.browser_pass();
  });
  for (int i = 0; i < 300; ++i) {
    f.desktop.set_foreground(i % 3 == 0 ? gimp : chrome);
    f.pass();
  }
  browser.join();
  f.desktop.set_foreground(chrome);
  f.pass();
  f.observer.browser_pass();
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events.back()["browserUrl"], "https://example.com/");
  EXPECT_EQ(f.events.back()["browserId"], "chrome");
}

// The program's threads hold its desktop while they run, so a desktop dropped at exit is never
// read after it is gone; stopping them waits for both, and they start no more.
TEST(ConnectionAppObserver, StoppedThreadsReleaseTheDesktopTheyHeld) {
  cao::allow_observers_after_stop();  // an earlier run of this test in the process stopped them
  shell::App app(command_test::test_context());
  auto desktop = std::make_shared<pd::Simulated>();
  std::weak_ptr<pd::Desktop> watched = desktop;
  cao::start_observers(app, desktop);
  desktop.reset();
  EXPECT_FALSE(watched.expired());

  cao::stop_observers();
  EXPECT_TRUE(watched.expired());

  auto later = std::make_shared<pd::Simulated>();
  cao::start_observers(app, later);
  EXPECT_EQ(later.use_count(), 1);
}

}  // namespace connection_app_observer_test
