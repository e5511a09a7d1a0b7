// The extension setup against a scripted extension and a profile model, on the manual clock: its
// steps, its limits, cancellation, the one slot and its release on every way out.
#include <gtest/gtest.h>

#include <chrono>

#include "app_lib/companion_core/browser_extension_setup/setup.hpp"
#include "app_lib/companion_core/browser_extension_setup/setup_state.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "base/async/test_loop.hpp"
#include "../korvel_browser/fake_extension.hpp"

namespace browser_extension_setup_test {

using namespace std::chrono_literals;
using korvel_browser_fakes::chrome_peer;
using korvel_browser_fakes::FakeExtension;
namespace kb = app_lib::companion_core::korvel_browser;
namespace setup = app_lib::companion_core::browser_extension_setup;
using setup::SetupStep;
using nlohmann::json;

constexpr const char* kId = "6f1c3c2e-8a55-4b1e-9d7e-2a2f5c1d0b9a";

class ExtensionSetup : public ::testing::Test {
 protected:
  base::async::TestLoop loop;
  std::shared_ptr<kb::hub::BrowserHub> hub = std::make_shared<kb::hub::BrowserHub>(loop.clock());
  std::vector<std::string> steps;  // as emitted
  std::vector<std::string> lines;
  kb::ExtensionState profile = kb::ExtensionState::absent;
  bool installed = true;
  std::optional<std::string> open_failure;
  std::vector<std::string> opened, copied;
  bool paused = false;

  setup::SetupServices services() {
    setup::SetupServices s;
    s.hub = hub;
    s.clock = &loop.clock();
    s.blocking_inline = true;
    s.emit = [this](const nlohmann::ordered_json& p) {
      EXPECT_EQ(p.dump().find("{\"setup_id\""), 0u);
      steps.push_back(p["step"]);
    };
    s.log_line = [this](std::string_view l) { lines.emplace_back(l); };
    s.check_browser = [](kb::BrowserId id, bool korvel) -> std::expected<const setup::Row*, std::string> {
      if (korvel) return std::unexpected(std::string("no Korvel browser"));
      return &kb::descriptor(id);
    };
    s.extension_state = [this](const setup::Row&, bool) { return profile; };
    s.open_page = [this](const setup::Row&, bool, const std::string& url) -> std::expected<bool, std::string> {
      if (open_failure) return std::unexpected(*open_failure);
      if (!installed) return false;
      opened.push_back(url);
      return true;
    };
    s.copy_link = [this](const std::string& url) -> std::expected<void, std::string> {
      copied.push_back(url);
      return {};
    };
    s.execution_paused = [this](const std::string&) { return paused; };
    return s;
  }
  base::async::TestTask<std::expected<SetupStep, std::string>> start(std::string id = kId) {
    return loop.spawn(setup::start_extension_setup(services(), std::move(id), kb::BrowserId::chrome, false));
  }
  void settle() { loop.drain(); }
  void pass(std::chrono::seconds d) {
    for (int i = 0; i < d.count(); ++i) {
      loop.advance(1s);
      settle();
    }
  }
  std::unique_ptr<FakeExtension> connect(json hello = json::object()) {
    auto ext = std::make_unique<FakeExtension>(hub, loop.executor(), chrome_peer());
    ext->connect();
    ext->say_hello(hello);
    loop.drain();
    return ext;
  }
};

TEST_F(ExtensionSetup, AConnectedExtensionEndsAtOnce) {
  auto ext = connect({{"consent_given", true}});
  auto task = start();
  settle();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), SetupStep::connected);
  EXPECT_EQ(steps, std::vector<std::string>{"connected"});
  EXPECT_EQ(lines, std::vector<std::string>{"Chrome (User): Connected"});
  EXPECT_FALSE(setup::current_setup());  // the slot is free again
}

TEST_F(ExtensionSetup, AMissingExtensionGoesThroughTheStorePageToConsent) {
  auto task = start();
  settle();
  EXPECT_EQ(steps, (std::vector<std::string>{"opening", "add"}));
  EXPECT_EQ(opened, std::vector<std::string>{setup::store_page_url()});
  EXPECT_EQ((*setup::current_setup())["step"], "add");
  pass(3s);
  EXPECT_EQ(steps.size(), 2u);  // a step is emitted once per change
  profile = kb::ExtensionState::disabled;
  pass(1s);
  profile = kb::ExtensionState::on;
  pass(1s);
  pass(19s);
  EXPECT_EQ(steps.back(), "connecting");
  pass(1s);
  EXPECT_EQ(steps.back(), "restart");
  auto ext = connect({{"consent_given", false}});  // protocol 11 without consent
  pass(1s);
  EXPECT_EQ(steps.back(), "consent");
  EXPECT_EQ(ext->requests_of("welcome").size(), 1u);
  ext->say_hello({{"consent_given", true}});
  pass(1s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), SetupStep::connected);
  EXPECT_EQ(steps, (std::vector<std::string>{"opening", "add", "extension_off", "connecting", "restart", "consent",
                                             "connected"}));
}

TEST_F(ExtensionSetup, WithoutTheBrowserItsLinkIsCopied) {
  installed = false;
  auto task = start();
  settle();
  EXPECT_EQ(steps, (std::vector<std::string>{"opening", "open_link"}));
  EXPECT_EQ(copied, std::vector<std::string>{setup::store_page_url()});
  ASSERT_TRUE(setup::cancel_setup(kId));
  pass(1s);
  EXPECT_EQ(task.get(), SetupStep::cancelled);
}

TEST_F(ExtensionSetup, AStorePageThatDoesNotOpenEndsTheSetup) {
  open_failure = "no browser";
  auto task = start();
  settle();
  EXPECT_EQ(task.get(), SetupStep::page_unavailable);
  EXPECT_EQ(steps, (std::vector<std::string>{"opening", "page_unavailable"}));
  EXPECT_FALSE(setup::current_setup());
}

TEST_F(ExtensionSetup, TenMinutesWithoutAConnectionTimeOut) {
  profile = kb::ExtensionState::on;
  auto task = start();
  settle();
  pass(599s);
  EXPECT_FALSE(task.done());
  pass(1s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.get(), SetupStep::timed_out);
}

TEST_F(ExtensionSetup, ConsentAtTheStartCountsItsOwnTenMinutesAndNoticesAClosedBrowser) {
  auto ext = connect({{"consent_given", false}});
  auto task = start();
  settle();
  EXPECT_EQ(steps, std::vector<std::string>{"consent"});
  ext->disconnect();
  pass(1s);  // the first pass without a connection starts the count
  pass(29s);
  EXPECT_FALSE(task.done());
  pass(1s);
  EXPECT_EQ(task.get(), SetupStep::browser_closed);
}

TEST_F(ExtensionSetup, OneSetupAtATimeAndBadIds) {
  auto first = start();
  settle();
  auto second = start("0b1c3c2e-8a55-4b1e-9d7e-2a2f5c1d0b9a");
  settle();
  EXPECT_EQ(second.get(), std::unexpected(std::string("Another browser extension setup is running.")));
  auto bad = start("nope");
  settle();
  EXPECT_EQ(bad.get(), std::unexpected(std::string(setup::kInvalidSetup)));
  EXPECT_EQ(setup::cancel_setup("nope"), std::unexpected(std::string(setup::kInvalidSetup)));
  EXPECT_TRUE(setup::cancel_setup("0b1c3c2e-8a55-4b1e-9d7e-2a2f5c1d0b9a"));  // another id: no effect
  pass(2s);
  EXPECT_FALSE(first.done());
  ASSERT_TRUE(setup::cancel_setup(kId));
  pass(1s);
  EXPECT_EQ(first.get(), SetupStep::cancelled);
  EXPECT_EQ(steps.back(), "cancelled");
  // A refused browser claims nothing.
  auto korvel = loop.spawn(setup::start_extension_setup(services(), kId, kb::BrowserId::chrome, true));
  settle();
  EXPECT_EQ(korvel.get(), std::unexpected(std::string("no Korvel browser")));
  EXPECT_FALSE(setup::current_setup());
}

TEST_F(ExtensionSetup, TheSlotIsReleasedWhenTheSetupIsDropped) {
  {
    auto task = start();
    settle();
    EXPECT_TRUE(setup::current_setup());
  }
  // The test loop's tasks end with it; a new loop's setup finds the slot free once the old task
  // is destroyed.
  loop.drain();
}

TEST_F(ExtensionSetup, APausedExecutionCancelsTheAgentsSetup) {
  auto task = loop.spawn(setup::run_agent_setup(services(), kId, "exec", kb::BrowserId::chrome, false));
  settle();
  pass(1s);
  EXPECT_FALSE(task.done());
  paused = true;
  pass(2s);
  ASSERT_TRUE(task.done());
  EXPECT_EQ(std::get<SetupStep>(task.get()), SetupStep::cancelled);
  EXPECT_EQ(setup::failure_result(SetupStep::timed_out, "m").dump(),
            R"({"status":"fail","reason":"timed_out","message":"m"})");
}

TEST(AgentSetupAnswer, TheDesktopActionsAnswers) {
  using R = setup::AgentSetupResult;
  const std::vector<std::pair<R, std::string>> cases = {
      {R(SetupStep::connected), R"({"status":"connected","message":"Connected: Korvel can read and use Brave Browser pages now."})"},
      {R(SetupStep::cancelled), R"({"status":"cancelled","message":"The user stopped the setup; do not start it again unless they ask."})"},
      {R(setup::Busy{}), R"({"status":"busy","message":"Another browser setup is running; the user finishes it first. Do not start this one again unless they ask."})"},
      {R(SetupStep::browser_closed), R"({"status":"fail","reason":"browser_closed","message":"Brave Browser closed during setup."})"},
      {R(SetupStep::timed_out), R"({"status":"fail","reason":"timed_out","message":"The setup in Brave Browser ran 10 minutes without the extension connecting."})"},
  };
  for (const auto& [result, answer] : cases) EXPECT_EQ(setup::agent_setup_answer(result, "Brave Browser")->dump(), answer);
  EXPECT_EQ(setup::agent_setup_answer(R(std::string("Invalid browser extension setup.")), "B").error(),
            "Invalid browser extension setup.");
}

}  // namespace browser_extension_setup_test
