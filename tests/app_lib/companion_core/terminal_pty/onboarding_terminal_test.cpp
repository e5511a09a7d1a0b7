// The onboarding setup terminal with real setup consoles: a shell script in a pseudo terminal,
// typed into as the user would.
#include "app_lib/companion_core/terminal_pty/onboarding_terminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "app_lib/companion_core/terminal_pty/commands.hpp"
#include "app_lib/companion_core/terminal_pty/setup_console.hpp"
#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"
#include "peers/temp_dir.hpp"
#include "shell/app.hpp"

namespace {

namespace ot = app_lib::companion_core::terminal_pty::onboarding_terminal;
namespace sc = app_lib::companion_core::terminal_pty::setup_console;
namespace st = app_lib::companion_core::terminal_pty::setup_terminal;
namespace tp = app_lib::companion_core::terminal_pty;
using nlohmann::json;

constexpr auto kWait = std::chrono::seconds(20);

// Every onboarding-terminal event and every window event, in order, with waiting on them. The
// listeners share the record, so a monitor's late event never reaches a destroyed one.
class Recorder {
 public:
  struct Received {
    std::string name;
    json payload;
  };

  explicit Recorder(shell::App& app) : state_(std::make_shared<State>()) {
    for (std::string_view name : {ot::kMovedEvent, ot::kFocusEvent, ot::kSubmitEvent, ot::kStateEvent, ot::kClosedEvent})
      app.listen(std::string(name), [state = state_, n = std::string(name)](const shell::Event& e) {
        std::lock_guard lock(state->m);
        state->events.push_back({n, e.json()});
        state->cv.notify_all();
      });
    app.on_window_event([state = state_](shell::App&, const shell::WindowEvent&) { state->cv.notify_all(); });
  }
  std::size_t count(std::string_view name, const json& payload_part = json::object()) const {
    std::lock_guard lock(state_->m);
    std::size_t n = 0;
    for (const auto& e : state_->events) {
      if (e.name != name) continue;
      bool match = true;
      for (auto it = payload_part.begin(); it != payload_part.end(); ++it)
        match = match && e.payload.value(it.key(), json()) == *it;
      n += match ? 1 : 0;
    }
    return n;
  }
  // Waits until `done` holds, re-checked on every event (and every 20 ms for outside changes
  // such as files).
  bool wait(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      std::unique_lock lock(state_->m);
      if (std::chrono::steady_clock::now() > deadline) return false;
      state_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }
  bool wait_event(std::string_view name, const json& payload_part = json::object(), std::size_t n = 1) const {
    return wait([&] { return count(name, payload_part) >= n; });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Received> events;
  };
  std::shared_ptr<State> state_;
};

shell::Display display(std::uint32_t id, shell::Rect bounds, double scale, bool primary) {
  shell::Display d;
  d.id = id;
  d.bounds = bounds;
  d.work_area = {bounds.x, bounds.y, bounds.width, bounds.height - 40};
  d.scale_factor = scale;
  d.primary = primary;
  return d;
}

class OnboardingTerminal : public ::testing::Test {
 protected:
  OnboardingTerminal() : app(shell::Context{}) {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    st::release_active_terminals();
    app.set_displays({display(1, {0, 0, 1920, 1080}, 1.0, true), display(2, {1920, 0, 2560, 1440}, 2.0, false)});
    shell::WindowOptions main;
    main.label = "main";
    app.create_window(main);
    options = std::make_shared<ot::OnboardingTerminalOptions>();
    options->local_data = dir.path() / "local";
    options->planner = [this](std::string_view runtime, ot::SetupAction action, const std::optional<std::string>&)
        -> std::expected<ot::SetupPlan, std::string> {
      planned.push_back(std::string(runtime));
      if (runtime == "broken") return std::unexpected(std::string("unknown onboarding runtime"));
      ot::SetupPlan plan;
      plan.script = action == ot::SetupAction::login ? login_command : install_command;
      return plan;
    };
    app.manage(options);
    recorder = std::make_unique<Recorder>(app);
  }
  ~OnboardingTerminal() override { st::release_active_terminals(); }

  std::expected<ot::OnboardingTerminalWindow, std::string> open(ot::OpenOnboardingTerminalRequest request) {
    return base::async::default_runtime().block_on(ot::open_terminal(app, std::move(request)));
  }
  static ot::OpenOnboardingTerminalRequest request(std::string id, std::string action = "install",
                                                   std::string runtime = "codex") {
    ot::OpenOnboardingTerminalRequest r;
    r.session_id = std::move(id);
    r.runtime = std::move(runtime);
    r.action = std::move(action);
    return r;
  }
  std::expected<void, std::string> release(std::string id, bool force) {
    return base::async::default_runtime().block_on(ot::release_terminal(std::move(id), force));
  }
  std::expected<void, std::string> focus(std::string id) {
    return base::async::default_runtime().block_on(ot::focus_terminal(app, std::move(id)));
  }
  static std::int64_t handle_of(const ot::OnboardingTerminalWindow& w) {
    return std::stoll(w.window_id.substr(w.window_id.find(':') + 1));
  }
  static std::string label_of(const ot::OnboardingTerminalWindow& w) {
    return std::string(sc::kWindowLabelPrefix) + std::to_string(handle_of(w));
  }
  bool screen_shows(const ot::OnboardingTerminalWindow& w, std::string_view text) {
    return recorder->wait([&] {
      auto screen = sc::read_terminal_window(handle_of(w));
      return screen && screen->find(text) != std::string::npos;
    });
  }
  std::vector<std::filesystem::path> setup_folders() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "local" / "provider-setup", ec))
      out.push_back(e.path());
    return out;
  }

  peers::TempDir dir;
  shell::App app;
  std::shared_ptr<ot::OnboardingTerminalOptions> options;
  std::unique_ptr<Recorder> recorder;
  std::vector<std::string> planned;
  std::string install_command = "printf 'installed %s\\n' ok";
  std::string login_command = "printf 'signed in\\n'";
};

TEST_F(OnboardingTerminal, InstallThenLoginInTheSameConsoleThenGracefulRelease) {
  auto opened = open(request("install-1"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->session_id, "install-1");
  EXPECT_GT(opened->pid, 0u);
  EXPECT_EQ(opened->window_id.substr(0, opened->window_id.find(':')), std::to_string(opened->pid));
  EXPECT_EQ(opened->display_id, 1u);
  EXPECT_EQ(opened->frame, (ot::TerminalRect{480, 240, 960, 600}));  // centred on the primary display
  EXPECT_EQ(opened->input_bounds, opened->frame);
  EXPECT_TRUE(opened->highlight_visible);  // it was given focus
  EXPECT_EQ(ot::to_json(*opened).dump(),
            nlohmann::ordered_json::parse(fmt::format(R"({{"session_id":"install-1","pid":{},"window_id":"{}","display_id":1,)"
                                    R"("frame":{{"x":480.0,"y":240.0,"width":960.0,"height":600.0}},)"
                                    R"("input_bounds":{{"x":480.0,"y":240.0,"width":960.0,"height":600.0}},)"
                                    R"("highlight_visible":true}})",
                                    opened->pid, opened->window_id))
                .dump());
  auto record = app.window(label_of(*opened));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "Korvel setup");

  ASSERT_TRUE(screen_shows(*opened, "Korvel setup [install-1]"));
  EXPECT_TRUE(screen_shows(*opened, "PS> printf 'installed %s\\n' ok"));
  ASSERT_TRUE(recorder->wait_event(ot::kFocusEvent, {{"session_id", "install-1"}, {"focused", true}}));
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("install-1").value(), false);

  // The user presses Enter: one submit, the command's output, then "completed".
  ASSERT_TRUE(sc::type_into_console(handle_of(*opened), "\r"));
  ASSERT_TRUE(recorder->wait_event(ot::kStateEvent, {{"session_id", "install-1"}, {"state", "completed"}}));
  EXPECT_TRUE(screen_shows(*opened, "installed ok"));
  EXPECT_EQ(recorder->count(ot::kSubmitEvent, {{"session_id", "install-1"}}), 1u);
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("install-1").value(), true);
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("other").value(), false);
  EXPECT_EQ(recorder->count(ot::kMovedEvent), 0u);

  // A second new terminal is refused while this one is active; only a login may continue it.
  EXPECT_EQ(open(request("second")).error(), "a setup terminal is already active");
  auto update = request("update-1", "update");
  update.previous_session_id = "install-1";
  EXPECT_EQ(open(update).error(), "only login may continue installation");
  auto other_runtime = request("login-x", "login", "claude");
  other_runtime.previous_session_id = "install-1";
  EXPECT_EQ(open(other_runtime).error(), "the completed installation terminal is no longer active");

  auto login = request("login-1", "login");
  login.previous_session_id = "install-1";
  auto continued = open(login);
  ASSERT_TRUE(continued) << continued.error();
  EXPECT_EQ(continued->session_id, "login-1");
  EXPECT_EQ(continued->pid, opened->pid);
  EXPECT_EQ(continued->window_id, opened->window_id);
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("login-1").value(), false);
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("install-1").value(), false);
  ASSERT_TRUE(screen_shows(*continued, "Korvel setup [login-1]"));
  ASSERT_TRUE(sc::type_into_console(handle_of(*continued), "\r"));
  ASSERT_TRUE(recorder->wait_event(ot::kStateEvent, {{"session_id", "login-1"}, {"state", "completed"}}));
  EXPECT_EQ(recorder->count(ot::kSubmitEvent, {{"session_id", "login-1"}}), 1u);

  // Graceful release: the closing prompt, the registry free at once, closed after Enter.
  ASSERT_TRUE(release("login-1", false));
  EXPECT_TRUE(screen_shows(*continued, "Setup finished. Press Enter to close this terminal."));
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("login-1").value(), false);
  ASSERT_EQ(setup_folders().size(), 1u);
  ASSERT_TRUE(sc::type_into_console(handle_of(*continued), "\r"));
  EXPECT_TRUE(recorder->wait([&] { return !app.window(label_of(*continued)); }));
  EXPECT_TRUE(recorder->wait([&] { return setup_folders().empty(); }));  // reaped
  EXPECT_EQ(recorder->count(ot::kClosedEvent), 0u);
}

TEST_F(OnboardingTerminal, RequestsRefusedBeforeAnythingStarts) {
  for (std::string bad : {std::string(129, 'a'), std::string("a.b"), std::string("a b"), std::string()})
    EXPECT_EQ(open(request(bad)).error(), "invalid setup session id") << bad;
  EXPECT_EQ(open(request("ok", "Login")).error(), "unknown setup action");
  EXPECT_TRUE(planned.empty());
  EXPECT_EQ(open(request("ok", "install", "broken")).error(), "unknown onboarding runtime");
  auto continuing = request("ok", "login");
  continuing.previous_session_id = "bad id";
  EXPECT_EQ(open(continuing).error(), "invalid setup session id");
  continuing.previous_session_id = "nothing-active";
  EXPECT_EQ(open(continuing).error(), "the completed installation terminal is no longer active");
  EXPECT_TRUE(setup_folders().empty());
  EXPECT_EQ(release("a b", true).error(), "invalid setup session id");
  EXPECT_EQ(focus("a.b").error(), "invalid setup session id");
  EXPECT_EQ(focus("nothing").error(), "setup terminal session changed");
  EXPECT_TRUE(release("nothing", false));
}

TEST_F(OnboardingTerminal, ACommandTheConsoleRefusesFailsTheOpenAndClosesIt) {
  for (std::string command : {std::string("echo one\necho two"), std::string("   "), std::string(16385, 'x')}) {
    install_command = command;
    auto opened = open(request("refused"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the setup command was not confirmed; choose Connect to try again");
    EXPECT_TRUE(setup_folders().empty());
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
  }
  install_command = std::string(16384, 'x');  // the longest command the console accepts
  auto opened = open(request("longest"));
  ASSERT_TRUE(opened) << opened.error();
}

TEST_F(OnboardingTerminal, TypedTextInsteadOfEnterClosesTheTerminal) {
  // A word, and a megabyte pasted at the prompt: neither runs anything.
  for (const std::string& typed : {std::string("yes\r"), std::string(1 << 20, 'k') + "\r"}) {
    SCOPED_TRACE(typed.size());
    const std::string id = "typed" + std::to_string(typed.size());
    auto opened = open(request(id));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(screen_shows(*opened, "Press Enter"));
    ASSERT_TRUE(sc::type_into_console(handle_of(*opened), typed));
    ASSERT_TRUE(recorder->wait_event(ot::kClosedEvent, {{"session_id", id}}));
    EXPECT_EQ(recorder->count(ot::kStateEvent, {{"session_id", id}, {"state", "error"}}), 1u);
    EXPECT_EQ(recorder->count(ot::kSubmitEvent), 0u);
    EXPECT_FALSE(app.window(label_of(*opened)));
    EXPECT_TRUE(setup_folders().empty());
  }
  // The registry is free again.
  auto next = open(request("next"));
  EXPECT_TRUE(next) << next.error();
}

TEST_F(OnboardingTerminal, AFailingCommandReportsErrorOnceAndStaysOpen) {
  install_command = "exit 3";
  auto opened = open(request("failing"));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sc::type_into_console(handle_of(*opened), "\r"));
  ASSERT_TRUE(recorder->wait_event(ot::kStateEvent, {{"session_id", "failing"}, {"state", "error"}}));
  ASSERT_TRUE(recorder->wait_event(ot::kSubmitEvent, {{"session_id", "failing"}}));
  EXPECT_TRUE(app.window(label_of(*opened)));
  EXPECT_EQ(recorder->count(ot::kClosedEvent), 0u);
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("failing").value(), true);
  ASSERT_TRUE(release("failing", true));
  EXPECT_FALSE(app.window(label_of(*opened)));
  EXPECT_TRUE(setup_folders().empty());
  EXPECT_EQ(recorder->count(ot::kStateEvent, {{"session_id", "failing"}, {"state", "error"}}), 1u);
}

TEST_F(OnboardingTerminal, PromptStatesAndAnOpenCodeSignInThatSavedItsCredential) {
  std::atomic<int> classified{0};
  options->classifier = [&](std::string_view, std::string_view prompt,
                            std::string_view runtime) -> std::optional<ot::OnboardingTerminalState> {
    ++classified;
    EXPECT_EQ(runtime, "opencode");
    if (prompt.find("Credential saved") != std::string_view::npos) return ot::OnboardingTerminalState::credential_saved;
    if (prompt.find("Choose a provider") != std::string_view::npos)
      return ot::OnboardingTerminalState::provider_selection;
    return ot::OnboardingTerminalState::completed;  // never sent from the classifier
  };
  // Octal escapes keep the words out of the command line the console shows.
  login_command = R"(printf '\103hoose a provider\n'; read answer; printf '\103redential saved\n')";
  auto opened = open(request("opencode-login", "login", "opencode"));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sc::type_into_console(handle_of(*opened), "\r"));
  ASSERT_TRUE(recorder->wait_event(ot::kStateEvent, {{"state", "provider_selection"}}));
  ASSERT_TRUE(sc::type_into_console(handle_of(*opened), "\r"));
  ASSERT_TRUE(recorder->wait_event(ot::kStateEvent, {{"state", "credential_saved"}}));

  // The completion is handled (the session's flag), and two ticks later still no "completed".
  ASSERT_TRUE(recorder->wait([] {
    auto locked = st::lock_registry();
    return locked.registry.active && locked.registry.active->completed;
  }));
  const int after = classified.load();
  ASSERT_TRUE(recorder->wait([&] { return classified.load() >= after + 2; }));
  EXPECT_EQ(recorder->count(ot::kStateEvent, {{"state", "completed"}}), 0u);
  EXPECT_EQ(recorder->count(ot::kStateEvent, {{"state", "provider_selection"}}), 1u);
  EXPECT_EQ(recorder->count(ot::kStateEvent, {{"state", "credential_saved"}}), 1u);
  EXPECT_EQ(recorder->count(ot::kSubmitEvent), 1u);
}

TEST_F(OnboardingTerminal, MovedToTheRequestedDisplayOrRefusedForAnUnknownOne) {
  auto to_second = request("second-display");
  to_second.display_id = 2;
  auto opened = open(to_second);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->display_id, 2u);
  // Centred on the second display's work area (1920, 0, 2560 x 1400), in its logical units.
  EXPECT_EQ(opened->frame, (ot::TerminalRect{(1920 + 800) / 2.0, 400 / 2.0, 480, 300}));

  // The user drags it: one moved event.
  ASSERT_TRUE(recorder->wait_event(ot::kFocusEvent, {{"session_id", "second-display"}}));
  app.update_window(label_of(*opened), [](shell::WindowRecord& r) { r.position.x += 100; });
  ASSERT_TRUE(recorder->wait_event(ot::kMovedEvent, {{"session_id", "second-display"}}));
  ASSERT_TRUE(release("second-display", true));

  auto unknown = request("unknown-display");
  unknown.display_id = 7;
  EXPECT_EQ(open(unknown).error(), "unknown screen_id: 7");
  EXPECT_TRUE(setup_folders().empty());

  auto same = request("same-display");
  same.display_id = 1;
  auto placed = open(same);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->frame, (ot::TerminalRect{480, 240, 960, 600}));
}

TEST_F(OnboardingTerminal, FocusAgainAndTheUserClosingTheWindow) {
  auto opened = open(request("focus-1"));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(recorder->wait_event(ot::kFocusEvent, {{"session_id", "focus-1"}, {"focused", true}}));
  app.set_focus("main");
  ASSERT_TRUE(recorder->wait_event(ot::kFocusEvent, {{"session_id", "focus-1"}, {"focused", false}}));
  ASSERT_TRUE(focus("focus-1"));
  EXPECT_TRUE(app.window(label_of(*opened))->focused);
  ASSERT_TRUE(recorder->wait_event(ot::kFocusEvent, {{"session_id", "focus-1"}, {"focused", true}}, 2));
  EXPECT_EQ(focus("other").error(), "setup terminal session changed");

  // The user closes the console window: the console ends and the monitor reports it.
  app.close_window(label_of(*opened));
  ASSERT_TRUE(recorder->wait_event(ot::kClosedEvent, {{"session_id", "focus-1"}}));
  EXPECT_EQ(focus("focus-1").error(), "setup terminal ownership changed");
  EXPECT_TRUE(release("focus-1", true));
  EXPECT_TRUE(setup_folders().empty());
}

TEST_F(OnboardingTerminal, AReleaseDuringTheLaunchCancelsTheOpen) {
  // The release arrives while the console is being launched (its window has just appeared).
  app.on_window_event([](shell::App&, const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Created && e.label.starts_with(sc::kWindowLabelPrefix))
      EXPECT_TRUE(st::release_terminal_now("launching"));
  });
  EXPECT_EQ(open(request("launching")).error(), "setup terminal launch was cancelled");
  EXPECT_TRUE(setup_folders().empty());
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(tp::onboarding_terminal_was_submitted("launching").value(), false);
}

// A console that cannot be sent its closing prompt is closed at once, after the registry's lock
// has been let go: the window's listeners, among others, may look at the setup terminals then.
TEST_F(OnboardingTerminal, AConsoleThatCannotTakeItsClosingPromptIsClosedOutsideTheRegistryLock) {
  auto opened = open(request("unreachable"));
  ASSERT_TRUE(opened) << opened.error();
  const std::string label = label_of(*opened);
  std::filesystem::path folder;
  {
    auto locked = st::lock_registry();
    ASSERT_TRUE(locked.registry.active);
    folder = locked.registry.active->folder;
  }
  // A folder in the place of the console's request file: no request can be published.
  std::filesystem::create_directories(folder / sc::kCommandFile / "blocked");

  // When the window goes, another thread takes the registry's lock; it must get it at once.
  struct Probe {
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    std::optional<bool> free_at_close;
    std::vector<std::thread> threads;
  };
  auto probe = std::make_shared<Probe>();
  app.on_window_event([probe, label](shell::App&, const shell::WindowEvent& e) {
    if (e.kind != shell::WindowEvent::Kind::Destroyed || e.label != label) return;
    std::unique_lock lock(probe->m);
    probe->threads.emplace_back([probe] {
      (void)st::active_terminal();
      std::lock_guard done(probe->m);
      probe->locked = true;
      probe->cv.notify_all();
    });
    probe->free_at_close = probe->cv.wait_for(lock, kWait, [&] { return probe->locked; });
  });
  EXPECT_EQ(release("unreachable", false).error(), "could not publish the setup command");
  EXPECT_FALSE(app.window(label));
  EXPECT_FALSE(st::active_terminal());
  EXPECT_TRUE(setup_folders().empty());
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(probe->m);
    ASSERT_TRUE(probe->free_at_close.has_value());
    EXPECT_TRUE(*probe->free_at_close);
    threads = std::move(probe->threads);
  }
  for (auto& t : threads) t.join();
}

TEST_F(OnboardingTerminal, ReleaseOfAllClosesActiveAndRetiredTerminals) {
  auto opened = open(request("all-1"));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(release("all-1", false));  // retired, showing its closing prompt
  auto second = open(request("all-2"));  // closes the retired one first
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(app.window(label_of(*opened)));
  EXPECT_EQ(setup_folders().size(), 1u);
  base::async::Runtime runtime({1, 1});
  EXPECT_EQ(runtime.block_on(tp::onboarding_terminal_release_active(runtime)).value(), nullptr);
  EXPECT_TRUE(setup_folders().empty());
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}

// ---- pieces

TEST(OnboardingTerminalParts, RequestDecoding) {
  auto read = [](const json& v) { return base::json::read<ot::OpenOnboardingTerminalRequest>(v); };
  auto full = read(json::array({"s", "codex", "login", 2, "/usr/bin/codex", "p"}));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->display_id, 2u);
  EXPECT_EQ(full->previous_session_id, "p");
  auto object = read(json{{"session_id", "s"}, {"runtime", "codex"}, {"action", "install"}, {"extra", 1}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->display_id, std::nullopt);
  EXPECT_FALSE(read(json::array({"s", "codex", "login", nullptr, nullptr})));
  EXPECT_FALSE(read(json{{"session_id", "s"}, {"runtime", "codex"}}));
  EXPECT_FALSE(read(json{{"session_id", "s"}, {"runtime", "codex"}, {"action", "install"}, {"display_id", 4294967296}}));
  EXPECT_FALSE(read(json{{"session_id", "s"}, {"runtime", "codex"}, {"action", "install"}, {"display_id", -1}}));
  EXPECT_FALSE(read(json{{"session_id", 5}, {"runtime", "codex"}, {"action", "install"}}));
}

TEST(OnboardingTerminalParts, CommandTextOfAPlan) {
  ot::SetupPlan script;
  script.script = "npm install -g x";
  EXPECT_EQ(ot::setup_command_text(script), "npm install -g x");
  ot::SetupPlan program;
  program.program = "/home/o'neil/bin/claude";
  program.args = {"auth", "login"};
  EXPECT_EQ(ot::setup_command_text(program), "'/home/o'\\''neil/bin/claude' auth login");
}

TEST(OnboardingTerminalParts, PlansForTheLinuxHost) {
  peers::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto codex = bin / "codex";
  std::ofstream(codex) << "#!/bin/sh\n";
  std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
  const std::string path = bin.string();
  const app_lib::companion_core::runtime_setup::PlanContext context{path, dir.path() / "agents"};
  auto plan = [&](std::string_view runtime, ot::SetupAction action, std::optional<std::string> exe) {
    return app_lib::companion_core::runtime_setup::plan_setup_command(runtime, action, exe, context);
  };
  EXPECT_EQ(plan("Claude", ot::SetupAction::install, std::nullopt).error(), "unknown onboarding runtime");
  EXPECT_EQ(plan("codex", ot::SetupAction::install, codex.string()).error(),
            "install setup must not include an executable path");
  // An install is npm's, into the program's own prefix; the console shows it as a command line.
  EXPECT_EQ(plan("codex", ot::SetupAction::install, std::nullopt).error(), "npm is not installed");
  std::ofstream(bin / "npm") << "#!/bin/sh\n";
  std::filesystem::permissions(bin / "npm", std::filesystem::perms::owner_all);
  auto install = plan("codex", ot::SetupAction::install, std::nullopt);
  ASSERT_TRUE(install) << install.error();
  EXPECT_FALSE(install->script);
  EXPECT_EQ(ot::setup_command_text(*install),
            "'" + (bin / "npm").string() + "' install --prefix " + (dir.path() / "agents").string() +
                " --registry 'https://registry.npmjs.org/' --no-audit --no-fund --no-update-notifier "
                "'--loglevel=error' '@openai/codex'");
  EXPECT_EQ(plan("codex", ot::SetupAction::login, std::nullopt).error(), "setup requires a detected executable path");
  EXPECT_EQ(plan("codex", ot::SetupAction::login, "bin/codex").error(),
            "the selected CLI path is not a safe absolute path");
  EXPECT_EQ(plan("codex", ot::SetupAction::login, bin.string() + "/../bin/codex").error(),
            "the selected CLI path is not a safe absolute path");
  EXPECT_EQ(plan("claude", ot::SetupAction::login, (bin / "claude").string()).error(), "claude is no longer installed");
  EXPECT_EQ(plan("codex", ot::SetupAction::login, (dir.path() / "other" / "codex").string()).error(),
            "the selected CLI path no longer matches local detection");
  auto login = plan("codex", ot::SetupAction::login, codex.string());
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->program, codex.string());
  EXPECT_EQ(login->args, std::vector<std::string>{"login"});
  EXPECT_EQ(plan("codex", ot::SetupAction::update, codex.string()).error(),
            "guided update is unavailable for this installation");
}

TEST(OnboardingTerminalParts, ConsoleFilesAndPromptText) {
  peers::TempDir dir;
  const auto folder = dir.path();
  ASSERT_TRUE(sc::send_console_command(folder, "s1", "echo \"hi\""));
  std::ifstream in(folder / "command.json");
  EXPECT_EQ(json::parse(in), (json{{"session_id", "s1"}, {"command", "echo \"hi\""}}));
  EXPECT_EQ(sc::send_console_command(folder, "s1", std::string("bad \xff utf-8")).error(),
            "could not prepare the setup command");
  EXPECT_EQ(sc::send_console_command(dir.path() / "missing", "s1", "x").error(), "could not stage the setup command");

  auto write_status = [&](const std::string& text) { std::ofstream(folder / "status.json") << text; };
  write_status(R"({"session_id":"s1","state":"ready","hwnd":5,"submitted":false,"exit_code":null,"error":null})");
  auto status = sc::read_console_status(folder, "s1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->hwnd, 5);
  EXPECT_FALSE(sc::read_console_status(folder, "s2"));  // another session's status
  write_status(R"({"session_id":"s1","state":"ready","hwnd":0,"submitted":false})");
  EXPECT_FALSE(sc::read_console_status(folder, "s1"));
  write_status(R"({"session_id":"s1","state":"ready","hwnd":5,"submitted":false,"pad":")" + std::string(2048, 'x') +
               "\"}");
  EXPECT_FALSE(sc::read_console_status(folder, "s1"));
  write_status("not json");
  EXPECT_FALSE(sc::read_console_status(folder, "s1"));

  EXPECT_EQ(sc::prompt_text("a\r\nKorvel setup [s1]\r\nPS> x\r\nKorvel set\r\nup [s1]\r\nlast", "s1"), "\r\nlast");
  EXPECT_EQ(sc::prompt_text("Korvel setup [s1]", "s1"), "");
  EXPECT_FALSE(sc::prompt_text("Korvel setup [s10]", "s1"));
}

}  // namespace
