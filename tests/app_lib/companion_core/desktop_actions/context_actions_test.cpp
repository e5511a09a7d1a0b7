// The focus context, browser tab and media actions as the executor runs them: the order of their
// gates and checks, and the tab and media work against a simulated desktop and player.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_actions/actions_context.hpp"
#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "platform/media/simulated_media.hpp"
#include "shell/app.hpp"

namespace context_actions_test {

using namespace app_lib::companion_core::desktop_actions;
using nlohmann::json;
namespace media = app_lib::companion_core::desktop_media_smtc_windows;
namespace pm = platform::media;

constexpr std::string_view kExecution = "67e55044-10b1-426f-9247-bb680e5fe0c8";

shell::App make_app() {
  shell::Context context;
  context.config.identifier = "ai.korvel.desktop.test";
  context.config.product_name = "Korvel";
  return shell::App(std::move(context));
}

pm::SimulatedPlayer paused_player() {
  pm::SimulatedPlayer p;
  p.app_id = "spotify";
  pm::PlaybackInfo info;
  info.status = pm::PlaybackStatus::Paused;
  p.playback = info;
  p.properties = pm::TrackProperties{"Song", "Band", "Record"};
  p.on_request = [](pm::SimulatedPlayer& self, const std::string& word) {
    if (word != "play") return;
    auto playing = *self.playback;
    playing.status = pm::PlaybackStatus::Playing;
    self.playback = playing;
  };
  return p;
}

struct ContextActions : ::testing::Test {
  peers::TempDir dir{"korvel-context-actions"};
  peers::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  peers::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  std::shared_ptr<platform::desktop::Simulated> sim = std::make_shared<platform::desktop::Simulated>();
  base::async::Runtime rt{{.workers = 2, .blocking = 2}};
  shell::App app = make_app();
  ExecutorServices executor_services;
  std::shared_ptr<app_lib::companion_core::event_receiver::EventReceiverState> state;
  TabRegistry tabs;
  std::shared_ptr<pm::SimulatedMediaSessions> sessions = std::make_shared<pm::SimulatedMediaSessions>();
  std::shared_ptr<pm::SimulatedAudioSessions> audio = std::make_shared<pm::SimulatedAudioSessions>();
  std::vector<std::string> processes{"bash", "spotify"};
  std::vector<std::vector<std::string>> opened;

  void allow() { ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, true)); }

  ContextServices services() {
    ContextServices s;
    s.tabs = &tabs;
    s.media = [this] {
      media::MediaServices m;
      m.sessions = sessions;
      m.audio = audio;
      m.launcher = [this](const std::vector<std::string>& argv) -> std::expected<std::optional<int>, std::string> {
        opened.push_back(argv);
        return std::optional<int>(0);
      };
      m.process_names = [this] { return processes; };
      return m;
    };
    return s;
  }

  std::optional<ActionResult> run(std::string action, json params = json::object(),
                                  std::optional<std::string> execution = std::nullopt) {
    DesktopRequest request{std::move(action), std::move(params), std::move(execution), std::nullopt, nullptr};
    std::optional<ActionOwner> owner;
    if (request.execution_id) owner = ActionOwner{*request.execution_id, request.cli_session_id};
    Call call{request, owner, &app, executor_services, sim, rt, state};
    return rt.block_on(context_action(call, services()));
  }
  std::string error_of(std::string action, json params = json::object(), std::optional<std::string> execution = std::nullopt) {
    auto answer = run(std::move(action), std::move(params), std::move(execution));
    if (!answer) return "<not handled>";
    if (*answer) return "<succeeded> " + (*answer)->dump();
    return answer->error();
  }
};

TEST_F(ContextActions, OtherActionsAreLeftToTheRestOfTheDispatch) {
  EXPECT_FALSE(run("press_key").has_value());
  EXPECT_FALSE(run("file_item_risk").has_value());
}

TEST_F(ContextActions, RefusalsComeInEachActionsOwnOrder) {
  const std::string read_refusal = "Korvel has not been allowed to read what is on this computer.";
  const std::string input_refusal = "Korvel has not been allowed to control the keyboard and mouse on this computer.";
  const std::string exec(kExecution);
  struct Case {
    const char* action;
    json params;
    std::optional<std::string> execution;
    bool consent;
    std::string starts;
  };
  const std::vector<Case> cases{
      // The consent is checked before the parameters are read.
      {"focus_context", json::object(), std::nullopt, false, read_refusal},
      {"focus_context", json::object(), std::nullopt, true, "invalid focus_context params: "},
      // A window title is refused before the consent; the browser name is checked after it, exactly.
      {"get_browser_tabs", {{"window_title", "Inbox"}}, std::nullopt, false, "window_title requires app Arc on macOS"},
      {"get_browser_tabs", {{"app", "Google Chrome"}}, std::nullopt, false, input_refusal},
      {"get_browser_tabs", {{"app", "google chrome"}}, std::nullopt, true, "unsupported browser: google chrome (Chrome, Edge, Brave"},
      // Activation needs an execution first, then the consent, then an identity it was given.
      {"activate_browser_tab", {{"tab_id", "x"}}, std::nullopt, false, "execution_id is required for browser tab activation"},
      {"activate_browser_tab", {{"tab_id", "x"}}, exec, false, input_refusal},
      {"activate_browser_tab", {{"tab_id", "x"}}, exec, true, "unknown browser tab identity; list tabs again"},
      // The player is looked up before the command is read; no consent is asked.
      {"media_status", {{"bundle_id", "com.Spotify.client"}}, std::nullopt, false,
       "app_not_scriptable: no media scripting adapter for com.Spotify.client; supported: com.spotify.client"},
      {"media_control", {{"bundle_id", "org.vlc"}, {"command", "dance"}}, std::nullopt, false,
       "app_not_scriptable: no media scripting adapter for org.vlc; supported: com.spotify.client"},
      {"media_control", {{"bundle_id", "com.spotify.client"}, {"command", "seek"}, {"uri", "spotify:track:a1"}}, std::nullopt,
       false, "uri is only accepted with the play command"},
      {"media_control", {{"bundle_id", "com.spotify.client"}, {"command", "set_repeat"}}, std::nullopt, false,
       "set_repeat requires enabled (true or false)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, c.consent));
    EXPECT_TRUE(error_of(c.action, c.params, c.execution).starts_with(c.starts))
        << c.action << " " << c.params.dump() << ": " << error_of(c.action, c.params, c.execution);
  }
}

TEST_F(ContextActions, NoBrowserRunningListsNothingWithTheBareNote) {
  allow();
  sim->set_accessibility(std::make_shared<platform::desktop::SimulatedTree>());
  auto answer = run("get_browser_tabs", json::object(), std::string(kExecution));
  ASSERT_TRUE(answer && *answer) << error_of("get_browser_tabs");
  const json& listing = **answer;
  EXPECT_EQ(listing["browsers"], json::array());
  EXPECT_EQ(listing["errors"], json::array());
  EXPECT_EQ(listing["truncated"], false);
  EXPECT_TRUE(listing["note"].get<std::string>().ends_with("Firefox exposes no tab list on either platform."));
  EXPECT_EQ(tabs.size(), 0u);
}

TEST_F(ContextActions, MediaStatusOfAPlayerThatIsNotRunning) {
  processes = {"bash"};
  auto answer = run("media_status", {{"bundle_id", "com.spotify.client"}});
  ASSERT_TRUE(answer && *answer) << error_of("media_status", {{"bundle_id", "com.spotify.client"}});
  EXPECT_EQ((**answer)["playback_state"], "not_running");
  EXPECT_FALSE((**answer).contains("track"));
}

TEST_F(ContextActions, ACommandSeenInTheSendersReadingSettlesWithoutAReread) {
  auto i = sessions->add(paused_player());
  auto answer = run("media_control", {{"bundle_id", "com.spotify.client"}, {"command", "play"}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  EXPECT_EQ((**answer)["settled"], true);
  EXPECT_EQ((**answer)["playback_state"], "playing");
  EXPECT_EQ((**answer)["command"], "play");
  EXPECT_EQ(sessions->player(i).requests, std::vector<std::string>{"play"});
}

TEST_F(ContextActions, ALinkThatOnlyNavigatesIsNotVerified) {
  auto i = sessions->add(paused_player());
  auto answer = run("media_control", {{"bundle_id", "com.spotify.client"}, {"command", "play"}, {"uri", "spotify:artist:Ab12"}});
  ASSERT_TRUE(answer && *answer) << answer->error();
  EXPECT_EQ((**answer)["settled"], false);
  EXPECT_EQ((**answer)["navigation_only"], true);
  EXPECT_EQ((**answer)["focus_changed"], nullptr);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(sessions->player(i).requests.empty());
}

}  // namespace context_actions_test
