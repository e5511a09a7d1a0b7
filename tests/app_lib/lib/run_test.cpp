// The assembly of the application: launch instant, registration order, dispatcher, single instance.
#include "app_lib/lib/run.hpp"

#include <algorithm>
#include <filesystem>
#include <latch>

#include <gtest/gtest.h>

#include "app_lib/auth_token/signed_in.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"
#include "app_lib/desktop_update/desktop_update.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/owner/owner.hpp"
#include "app_lib/projects_cache/projects_cache.hpp"
#include "base/async/test_loop.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "app_lib/lib/state_registry.hpp"
#include "shell/app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lib;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvel-run-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

shell::App test_app() {
  auto ctx = generated_context(shell::AssetTable{});
  EXPECT_TRUE(ctx.has_value());
  return shell::App(std::move(*ctx));
}

TEST(LaunchInstant, MillisecondsSince1970AndZeroBefore) {
  using namespace std::chrono;
  EXPECT_EQ(launch_instant_from(system_clock::time_point{}), 0u);
  EXPECT_EQ(launch_instant_from(system_clock::time_point{} - seconds(5)), 0u);
  EXPECT_EQ(launch_instant_from(system_clock::time_point{milliseconds(1767225600123)}), 1767225600123u);

  const auto first = fix_launch_instant();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(fix_launch_instant(), first);
  EXPECT_EQ(launch_instant_ms(), first);
}

// The order in which things are registered, checked against the fixed orders: plugins, then the
// listener after the first plugins, the state in its table order with the dispatcher before
// WindowsTts, and the setup sequence last.
TEST(Assembly, RegistersInTheFixedOrder) {
  TempDir dir;
  auto app = test_app();
  Registrar registrar(app);
  Assembly assembly = assemble(registrar, {dir.path / "instance", {{"korvel-desktop"}, "/"}});
  ASSERT_FALSE(assembly.forwarded);
  ASSERT_TRUE(assembly.instance);

  const auto& got = registrar.registered();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "single-instance");
  EXPECT_EQ(got.back(), kSetupName);

  // Plugins: in kPluginOrder, and the listener right after the plugins up to webview recovery.
  std::vector<std::string> plugins;
  for (const auto& name : got)
    if (std::find(kPluginOrder.begin(), kPluginOrder.end(), name) != kPluginOrder.end()) plugins.push_back(name);
  EXPECT_TRUE(std::is_sorted(plugins.begin(), plugins.end(), [](const std::string& a, const std::string& b) {
    return std::find(kPluginOrder.begin(), kPluginOrder.end(), a) < std::find(kPluginOrder.begin(), kPluginOrder.end(), b);
  }));
  const auto listener = std::find(got.begin(), got.end(), kFileDropListenersName);
  ASSERT_NE(listener, got.end());
  for (auto it = got.begin(); it != listener; ++it) EXPECT_TRUE(*it == "single-instance" || *it == "korvel-webview-recovery");
  EXPECT_EQ(*std::next(listener), "shell");

  // State: every table entry, in kSharedStateOrder, each once; the dispatcher at its place.
  std::vector<std::string> states;
  std::vector<std::string> after_plugins(std::find(got.begin(), got.end(), plugins.back()) + 1, got.end() - 1);
  for (const auto& name : after_plugins)
    if (name != kDispatcherName) states.push_back(name);
  ASSERT_EQ(states.size(), shared_state_table().size());
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], shared_state_table()[i].name);
  std::ptrdiff_t last = -1;
  for (const auto& name : states) {
    const auto at = std::find(kSharedStateOrder.begin(), kSharedStateOrder.end(), name) - kSharedStateOrder.begin();
    ASSERT_LT(at, std::ssize(kSharedStateOrder)) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  const auto dispatcher_at = std::find(after_plugins.begin(), after_plugins.end(), kDispatcherName);
  ASSERT_NE(dispatcher_at, after_plugins.end());
  const auto tts_place = std::find(kSharedStateOrder.begin(), kSharedStateOrder.end(), kDispatcherBefore);
  for (auto it = after_plugins.begin(); it != dispatcher_at; ++it)
    EXPECT_LT(std::find(kSharedStateOrder.begin(), kSharedStateOrder.end(), *it), tts_place) << *it;
  for (auto it = dispatcher_at + 1; it != after_plugins.end(); ++it)
    EXPECT_GE(std::find(kSharedStateOrder.begin(), kSharedStateOrder.end(), *it), tts_place) << *it;

  EXPECT_TRUE(app.try_state<app_lib::installer_handoff::InstallerHandoff>());
  EXPECT_TRUE(app.try_state<app_lib::desktop_update::DesktopUpdate>());
  EXPECT_TRUE(app.try_state<app_lib::owner::OwnerState>());
  EXPECT_TRUE(app.try_state<app_lib::companion_core::prompt_screens::PromptScreenRegistry>());
}

TEST(Assembly, StateIsRegisteredOnce) {
  auto app = test_app();
  Registrar registrar(app);
  register_shared_state(registrar, {});
  const auto first = registrar.registered();
  auto handoff = app.try_state<app_lib::installer_handoff::InstallerHandoff>();
  register_shared_state(registrar, {});
  EXPECT_EQ(app.try_state<app_lib::installer_handoff::InstallerHandoff>(), handoff);
  // The second round records only its dispatcher.
  EXPECT_EQ(registrar.registered().size(), first.size() + 1);
}

// A change of account (sign-in, sign-out) reaches the projects cache the program registered.
TEST(Assembly, AnAccountChangeForgetsTheCachedProjects) {
  auto app = test_app();
  Registrar registrar(app);
  register_shared_state(registrar, {});
  auto cache = app.try_state<app_lib::projects_cache::ProjectsCache>();
  auto reset = app.try_state<app_lib::auth_token::AccountReset>();
  ASSERT_TRUE(cache && reset);
  auto& state = cache->state();
  state.credentials = std::pair<std::string, std::string>("https://service.example", "old-token");
  state.projects.resize(2);
  state.fetched_at = std::chrono::steady_clock::now();
  const auto generation = state.generation;

  base::async::TestLoop loop;
  loop.run(reset->reset_for_account());
  EXPECT_TRUE(state.projects.empty());
  EXPECT_FALSE(state.credentials);
  EXPECT_FALSE(state.fetched_at);
  EXPECT_GT(state.generation, generation);
}

TEST(Dispatcher, AnswersTheLaunchInstantAndReportsUnknownCommands) {
  TempDir dir;
  auto app = test_app();
  Registrar registrar(app);
  auto assembly = assemble(registrar, {dir.path / "instance", {{"korvel-desktop"}, "/"}});
  shell::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));

  const auto instant = fix_launch_instant();
  auto at = app.invoke("main", "app_launched_at", nlohmann::json::object()).get();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, instant);
  EXPECT_EQ(app.invoke("main", "app_launched_at", nlohmann::json::object()).get(), at);

  auto unknown = app.invoke("main", "no_such_command", nlohmann::json::object()).get();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Command no_such_command not found");
}

// A second assembly in the same folder hands its launch to the first and registers nothing
// else; the first runs the launch's action ("quit" ends its loop with code 0).
TEST(Assembly, ALaterLaunchIsHandedToTheRunningInstance) {
  TempDir dir;
  auto first = test_app();
  Registrar first_registrar(first);
  auto running = assemble(first_registrar, {dir.path / "instance", {{"korvel-desktop"}, "/"}});
  ASSERT_TRUE(running.instance);
  first.set_setup([](shell::App&) -> std::expected<void, std::string> { return {}; });

  auto second = test_app();
  Registrar second_registrar(second);
  auto later = assemble(second_registrar,
                        {dir.path / "instance", {{"korvel-desktop", "--korvel-action", "quit"}, "/elsewhere"}});
  EXPECT_TRUE(later.forwarded);
  EXPECT_FALSE(later.instance);
  EXPECT_EQ(second_registrar.registered(), std::vector<std::string>{"single-instance"});
  EXPECT_FALSE(second.try_state<app_lib::installer_handoff::InstallerHandoff>());

  auto code = first.run();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
