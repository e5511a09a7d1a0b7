// The focus context, file item risk, browser tab and media actions as the executor runs them: the
// order of their gates and checks, the file manager's items judged in a real folder, the read's
// time limit, and the tab and media work against a simulated desktop and player.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "app_lib/companion_core/desktop_actions/actions_context.hpp"
#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/desktop_paths/path_kind.hpp"
#include "base/async/clock.hpp"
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
  std::function<app_lib::desktop_paths::KindContext()> kinds;
  base::async::Clock* clock = nullptr;

  void allow() { ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, true)); }

  ContextServices services() {
    ContextServices s;
    s.tabs = &tabs;
    s.kinds = kinds;
    s.clock = clock;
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
  EXPECT_FALSE(run("reveal_path").has_value());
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
      {"file_item_risk", json::object(), std::nullopt, false, read_refusal},
      {"file_item_risk", json::object(), std::nullopt, true, "invalid file_item_risk params: missing field `window_id`"},
      {"file_item_risk", {{"window_id", "9:1"}, {"name", 3}}, std::nullopt, true,
       "invalid file_item_risk params: invalid type: integer `3`, expected a string"},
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

// A file manager (thunar, pid 50) showing a real folder in a details view; `.txt` files open
// in a trusted viewer, so they are ordinary.
struct FileItemRisk : ContextActions {
  std::shared_ptr<platform::desktop::SimulatedTree> tree = std::make_shared<platform::desktop::SimulatedTree>();
  std::filesystem::path folder = dir.path() / "docs";
  std::uint64_t root = 0, view = 0;
  std::map<std::string, std::uint64_t> rows;

  static platform::desktop::ElementProperties el(int type, std::optional<std::string> name = std::nullopt) {
    platform::desktop::ElementProperties p;
    p.control_type = type;
    p.name = std::move(name);
    p.is_password = false;
    return p;
  }
  void SetUp() override {
    allow();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "notes\n";
    std::ofstream(folder / "launch.desktop") << "[Desktop Entry]\nType=Application\nName=Term\nExec=/usr/bin/xterm -e top\n";
    std::ofstream(folder / "run.sh") << "#!/bin/sh\necho hi\n";
    ::chmod((folder / "run.sh").c_str(), 0755);
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "mousepad") << "";
    kinds = [bin] {
      app_lib::desktop_paths::KindContext k;
      k.default_program = [bin](std::string_view) { return std::optional<std::filesystem::path>(bin / "mousepad"); };
      k.trusted_folders = {std::filesystem::canonical(bin)};
      return k;
    };
    sim->set_accessibility(tree);
    auto window = program_window(50, "thunar", "docs - Thunar");
    root = tree->add(el(50032, "docs - Thunar"));
    tree->set_window_root(window, root);
    auto location = el(50004);
    location.value = folder.string() + "/";
    tree->add(location, tree->add(el(50021), root));
    auto table = el(50036);
    table.focused = true;
    view = tree->add(table, root);
    tree->add(el(50035, "Name"), view);
    for (const char* name : {"launch.desktop", "notes.txt", "run.sh"}) {
      auto cell = el(50029, name);
      cell.selection_item = true;
      cell.selected = false;
      rows[name] = tree->add(cell, view);
    }
  }
  // A shown window of the program /usr/bin/<program> running as `pid`.
  platform::desktop::WindowHandle program_window(std::uint32_t pid, const std::string& program, std::string title) {
    sim->set_process(pid, platform::desktop::Simulated::Process{"/usr/bin/" + program, program});
    platform::desktop::WindowFacts f;
    f.pid = pid;
    f.visible = true;
    f.cloaked = false;
    f.title = std::move(title);
    f.frame = platform::desktop::Rect{0, 0, 800, 600};
    return sim->add_window(std::move(f));
  }
  void select(std::initializer_list<const char*> names) {
    for (const char* name : names) tree->update(rows.at(name), [](platform::desktop::ElementProperties& p) { p.selected = true; });
  }
  std::string answer(json params) {
    auto result = run("file_item_risk", std::move(params));
    if (!result) return "<not handled>";
    return *result ? (*result)->dump() : "<failed> " + result->error();
  }
};

TEST_F(FileItemRisk, TheFirstRiskyItemOfTheSelectionIsReported) {
  select({"notes.txt", "launch.desktop"});
  EXPECT_EQ(answer({{"window_id", "50:1"}}),
            R"({"file_manager":true,"reason":"launch.desktop is a shortcut to xterm","resolved":true})");
}

TEST_F(FileItemRisk, OrdinaryItemsResolveWithoutAReasonAndNoSelectionDoesNotResolve) {
  EXPECT_EQ(answer({{"window_id", "50:1"}}), R"({"file_manager":true,"resolved":false})");
  select({"notes.txt"});
  EXPECT_EQ(answer({{"window_id", "50:1"}}), R"({"file_manager":true,"reason":null,"resolved":true})");
}

TEST_F(FileItemRisk, ANamedItemIsJudgedAloneAndTheSelectionIsNotRead) {
  select({"notes.txt"});
  EXPECT_EQ(answer({{"window_id", "50:1"}, {"name", "run.sh"}}),
            R"({"file_manager":true,"reason":"run.sh is a script","resolved":true})");
  EXPECT_EQ(tree->children_calls(view), 0);
  // A name that is a path is no item of the folder.
  EXPECT_EQ(answer({{"window_id", "50:1"}, {"name", "../docs/run.sh"}}), R"({"file_manager":true,"resolved":false})");
}

TEST_F(FileItemRisk, AnotherProgramsWindowIsNoFileManagerAndAClosedOneFails) {
  program_window(60, "mousepad", "notes.txt - Mousepad");
  EXPECT_EQ(answer({{"window_id", "60:1"}}), R"({"file_manager":false})");
  EXPECT_EQ(answer({{"window_id", "50:7"}}), "<failed> window 50:7 is no longer open");
}

// The action's read hangs in its first call to the tree: its answer once the manual clock has
// reached the limit (none when it answered before). The read is released at the end of the test.
struct HungRead : FileItemRisk {
  base::async::ManualClock manual;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  void TearDown() override { release.set_value(); }

  std::optional<std::string> answer_at_limit(const char* action) {
    clock = &manual;
    auto first = std::make_shared<std::atomic<bool>>(true);
    tree->on_call([this, first, released = released] {
      if (!first->exchange(false)) return;
      entered.set_value();
      released.wait();
    });
    auto answer = std::async(std::launch::async, [&] { return error_of(action, {{"window_id", "50:1"}}); });
    entered.get_future().wait();
    while (manual.sleepers() == 0) std::this_thread::yield();
    manual.advance(std::chrono::milliseconds(1499));
    if (answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return std::nullopt;
    manual.advance(std::chrono::milliseconds(1));
    return answer.get();
  }
};

TEST_F(HungRead, FileItemRiskTimesOutAfterOneAndAHalfSecondsOfTheClock) {
  EXPECT_EQ(answer_at_limit("file_item_risk"), "the accessibility read timed out");
}

TEST_F(HungRead, FocusContextTimesOutAfterOneAndAHalfSecondsOfTheClock) {
  EXPECT_EQ(answer_at_limit("focus_context"), "the accessibility read timed out");
}

}  // namespace context_actions_test
