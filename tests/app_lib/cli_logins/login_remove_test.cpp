// Removing a saved Claude login: its background sign-ins stop first, Claude Code signs it out,
// then the folder and the entry go.
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/cli_logins/login_remove.hpp"
#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "shell/app.hpp"

namespace {

namespace cl = app_lib::cli_logins;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CliLoginRemove, StopsItsRunsSignsOutAndRemovesFolderAndEntry) {
  peers::TempDir dir;
  shell::App app(shell::Context{});
  auto settings = std::make_shared<app_lib::companion_core::runtime_setup::RuntimeSetupSettings>();
  settings->data_dir = dir / "data";
  settings->setup_path = (dir / "bin").string();
  app.manage(settings);
  fs::create_directories(dir / "bin");
  const fs::path args = dir / "logout-args";
  std::ofstream(dir / "bin" / "claude") << "#!/bin/sh\necho \"$1 $2 $CLAUDE_CONFIG_DIR\" > '" << args.string() << "'\n";
  fs::permissions(dir / "bin" / "claude", fs::perms::owner_all);
  auto login = cl::add_login("main", dir / "data", "claude_cli", "Work", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(login);

  base::async::ManualClock clock;
  auto remove = [&](std::string window, std::string id) {
    return boost::asio::co_spawn(base::async::default_runtime().executor(),
                                 cl::cli_login_remove(app, std::move(window), std::move(id), clock),
                                 boost::asio::use_future);
  };
  EXPECT_EQ(remove("setup", login->id).get().error(), "This can only be changed in Korvel Settings.");
  EXPECT_EQ(remove("main", "00000000-0000-4000-8000-000000000000").get().error(), "This login no longer exists.");

  // A sign-in of the login that does not stop within 5 s keeps the login.
  app_lib::companion_core::one_shot_cli::process::CancelSignal cancel;
  app_lib::lib::RunDoneSender done;
  const app_lib::lib::SetupRunKey key{"claude", login->id};
  app_lib::lib::setup_run_registry().register_run(key, {"signing-in", std::nullopt, cancel, done.receiver()});
  auto stuck = remove("main", login->id);
  peers::wait_until([&] { return clock.sleepers() > 0; }, "the removal waits for the run");
  EXPECT_TRUE(cancel.is_cancelled());
  clock.advance(5s);
  EXPECT_EQ(stuck.get().error(), "This login's sign-in is still stopping. Try again in a moment.");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "cli-logins" / login->id));

  auto removed = remove("display-1", login->id);
  peers::wait_until([&] { return clock.sleepers() > 0; }, "the removal waits for the run");
  done.reset();
  ASSERT_TRUE(removed.get());
  app_lib::lib::setup_run_registry().forget_run(key, "signing-in");
  std::ifstream seen(args);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}),
            "auth logout " + (dir / "data" / "cli-logins" / login->id).string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "data" / "cli-logins" / login->id));
  EXPECT_TRUE(cl::cli_logins_list("main", dir / "data")->empty());
}

}  // namespace
