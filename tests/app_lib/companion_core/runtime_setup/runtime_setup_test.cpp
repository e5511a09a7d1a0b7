// Background setup runs with fake agent programs (shell scripts standing in for npm and the
// agents): the start's checks, the events and outcomes of a run, replacement and cancellation,
// the plans, the hidden command, the output scanning and the sign-in capture.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/runtime_setup/background.hpp"
#include "app_lib/companion_core/runtime_setup/command.hpp"
#include "app_lib/companion_core/runtime_setup/plan.hpp"
#include "app_lib/companion_core/runtime_setup/sign_in_window.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"
#include "shell/app.hpp"

namespace {

namespace rs = app_lib::companion_core::runtime_setup;
namespace bg = rs::background;
namespace sw = rs::sign_in_window;
namespace lib = app_lib::lib;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void write_program(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SetupRunTest : public ::testing::Test {
 protected:
  SetupRunTest() : app(shell::Context{}) {
    // Only the fakes and the few tools they use: never the computer's own npm or agents.
    fs::create_directories(dir / "tools");
    for (const char* tool : {"sleep", "mkdir"}) fs::create_symlink(fs::path("/bin") / tool, dir / "tools" / tool);
    settings->setup_path = (dir / "bin").string() + ":" + (dir / "tools").string();
    settings->data_dir = dir / "data";
    settings->home = dir / "home";
    settings->own_executable = dir / "self";
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
    app.manage(settings);
    listener_ = app.listen(std::string(lib::kRuntimeSetupRunEvent), [this](const shell::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.json());
      cv_.notify_all();
    });
  }
  ~SetupRunTest() override {
    const auto running = lib::setup_run_registry().cancel_all();
    peers::wait_until(
        [&] { return std::ranges::all_of(running, [](const auto& done) { return done.has_ended(); }); },
        "every run ended");
    app.unlisten(listener_);
  }

  std::expected<void, std::string> start(const std::string& run_id, const std::string& runtime,
                                         const std::string& action, std::optional<std::string> exe = std::nullopt,
                                         std::optional<std::string> login_id = std::nullopt) {
    return start_async(run_id, runtime, action, std::move(exe), std::move(login_id)).get();
  }
  std::future<std::expected<void, std::string>> start_async(const std::string& run_id, const std::string& runtime,
                                                            const std::string& action,
                                                            std::optional<std::string> exe = std::nullopt,
                                                            std::optional<std::string> login_id = std::nullopt) {
    return boost::asio::co_spawn(
        base::async::default_runtime().executor(),
        bg::runtime_setup_run_start(app, {run_id, runtime, action, std::move(exe)}, std::move(login_id), "Sign in"),
        boost::asio::use_future);
  }
  std::vector<json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json> events_of(const std::string& run_id) const {
    std::vector<json> out;
    for (const auto& e : events())
      if (e["run_id"] == run_id) out.push_back(e);
    return out;
  }
  json finished(const std::string& run_id) {
    std::unique_lock lock(mutex_);
    auto is_finished = [&] {
      for (const auto& e : events_)
        if (e["run_id"] == run_id && e["type"] == "finished") return true;
      return false;
    };
    if (!cv_.wait_for(lock, peers::kWaitTimeout, is_finished)) throw peers::WaitTimeout("no finished event");
    for (const auto& e : events_)
      if (e["run_id"] == run_id && e["type"] == "finished") return e;
    return {};
  }
  static json finished_event(const std::string& id, const char* outcome, json reason, json exit) {
    return {{"type", "finished"}, {"run_id", id}, {"outcome", outcome}, {"reason", reason}, {"exit_code", exit}};
  }
  static json progress(const std::string& id, const char* state, bool page) {
    return {{"type", "progress"}, {"run_id", id}, {"state", state}, {"sign_in_page", page}};
  }
  std::string program(const std::string& name, const std::string& body) {
    write_program(dir / "bin" / name, body);
    return (dir / "bin" / name).string();
  }

  peers::TempDir dir;
  shell::App app;
  std::shared_ptr<rs::RuntimeSetupSettings> settings = std::make_shared<rs::RuntimeSetupSettings>();

 private:
  std::uint64_t listener_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

TEST_F(SetupRunTest, StartChecksInOrderAndLeavesNothingBehind) {
  const std::string codex = program("codex", "exit 0");
  struct Case {
    std::string id, runtime, action;
    std::optional<std::string> exe, login;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(129, 'a'), "codex", "login", codex, {}, "invalid setup session id"},
      {"", "codex", "login", codex, {}, "invalid setup session id"},
      {"a.b", "codex", "login", codex, {}, "invalid setup session id"},
      {"r", "codex", "Install", {}, {}, "unknown setup action"},
      {"r", "Claude", "install", {}, {}, "unknown onboarding runtime"},
      {"r", "codex", "install", codex, {}, "install setup must not include an executable path"},
      {"r", "codex", "install", {}, {}, "npm is not installed"},
      {"r", "codex", "login", {}, {}, "setup requires a detected executable path"},
      {"r", "codex", "login", "bin/codex", {}, "the selected CLI path is not a safe absolute path"},
      {"r", "claude", "login", (dir / "bin" / "claude").string(), {}, "claude is no longer installed"},
      {"r", "codex", "login", (dir / "elsewhere" / "codex").string(), {},
       "the selected CLI path no longer matches local detection"},
      {"r", "codex", "login", codex, "login-1", "only Claude sign-in can use an added login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.runtime + " " + c.action);
    auto started = start(c.id, c.runtime, c.action, c.exe, c.login);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  const std::string claude = program("claude", "exit 0");
  program("npm", "exit 0");
  EXPECT_EQ(start("r", "claude", "install", std::nullopt, "login-1").error(),
            "only Claude sign-in can use an added login");
  EXPECT_EQ(start("r", "claude", "login", claude, "login-1").error(),
            "This project uses a Claude login that isn't set up on this computer.");
  settings->home = fs::path();
  EXPECT_EQ(start("r", "codex", "login", codex).error(), "the home directory is unavailable");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(lib::setup_run_registry().size(), 0u);
}

TEST_F(SetupRunTest, ASpawnFailureSendsNoEventAndLeavesNoEntry) {
  const std::string codex = (dir / "bin" / "codex").string();
  fs::create_directories(dir / "bin");
  std::ofstream(codex) << "#!/nonexistent/interpreter\n";
  fs::permissions(codex, fs::perms::owner_all);
  auto started = start("broken", "codex", "login", codex);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("spawn codex login CLI: ")) << started.error();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(lib::setup_run_registry().size(), 0u);
}

TEST_F(SetupRunTest, ASignInRunReportsTheBrowserStepOncePerKindThenItsOutcome) {
  // The notice twice, the address split over two writes, and a last line without its end.
  const std::string codex = program("codex",
                                    "printf 'Starting local login server on port 1455\\n'\n"
                                    "printf '\\033[1mStarting local login server\\033[0m again\\n'\n"
                                    "printf 'open https://auth.openai.com/oauth/au' \n"
                                    "printf 'thorize?x=1 now\\n'\n"
                                    "printf 'https://auth.openai.com/second\\n'\n"
                                    "printf 'trailing' >&2\n"
                                    "test \"$CODEX_NON_INTERACTIVE$NO_COLOR\" = 11 && test \"$PWD\" = \"$HOME_SEEN\" ; exit 0");
  ::setenv("HOME_SEEN", (dir / "home").c_str(), 1);
  ASSERT_TRUE(start("run-1", "codex", "login", codex));
  finished("run-1");
  EXPECT_EQ(events_of("run-1"), (std::vector<json>{progress("run-1", "running", false),
                                                   progress("run-1", "awaiting_browser", false),
                                                   progress("run-1", "awaiting_browser", true),
                                                   finished_event("run-1", "succeeded", nullptr, 0)}));
  EXPECT_FALSE(lib::setup_run_registry().contains("run-1"));
}

TEST_F(SetupRunTest, OutcomesFollowTheExitAndTheOutput) {
  struct Case {
    const char* name;
    std::string body;
    json reason;
    int exit;
  };
  const std::vector<Case> cases = {
      {"permission", "echo 'Permission denied' >&2; exit 1", "permission", 1},
      {"eacces", "echo 'npm ERR! code EACCES' >&2; exit 243", "permission", 243},
      {"network", "echo 'getaddrinfo ENOTFOUND registry' ; exit 2", "network", 2},
      {"unknown", "exit 7", "unknown", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string opencode = program("opencode", c.body);
    ASSERT_TRUE(start(c.name, "opencode", "login", opencode));
    EXPECT_EQ(finished(c.name), finished_event(c.name, "failed", c.reason, c.exit));
    // An OpenCode sign-in sends no browser step from its output.
    EXPECT_EQ(events_of(c.name).size(), 2u);
  }
}

TEST_F(SetupRunTest, InstallRunsNpmByArgvIntoTheProgramsOwnPrefix) {
  const fs::path args = dir / "npm-args";
  program("npm", "for a in \"$@\"; do echo \"$a\"; done > '" + args.string() +
                     "'\nmkdir -p \"$3/node_modules/.bin\" && printf '#!/bin/sh\\n' > \"$3/node_modules/.bin/codex\"");
  ASSERT_TRUE(start("install-1", "codex", "install"));
  EXPECT_EQ(finished("install-1"), finished_event("install-1", "succeeded", nullptr, 0));
  const std::string prefix = (dir / "data" / "agents").string();
  EXPECT_EQ(read_text(args), "install\n--prefix\n" + prefix +
                                 "\n--registry\nhttps://registry.npmjs.org/\n--no-audit\n--no-fund\n"
                                 "--no-update-notifier\n--loglevel=error\n@openai/codex\n");
  EXPECT_TRUE(fs::exists(prefix + "/node_modules/.bin/codex"));
  // An install never reports a browser step, whatever it prints.
  EXPECT_EQ(events_of("install-1").size(), 2u);
}

TEST_F(SetupRunTest, CancelAndReplacementEndTheProgramAndReportCancelled) {
  const fs::path pids = dir / "pids";
  const std::string codex = program("codex", "echo $$ >> '" + pids.string() + "'; exec sleep 600");
  ASSERT_TRUE(start("first", "codex", "login", codex));
  peers::wait_until([&] { return fs::exists(pids) && !read_text(pids).empty(); }, "the first program started");
  // A newer start of the same pair cancels the first and starts once it has ended.
  ASSERT_TRUE(start("second", "codex", "login", codex));
  EXPECT_EQ(finished("first"), finished_event("first", "cancelled", nullptr, nullptr));
  EXPECT_TRUE(lib::setup_run_registry().contains("second"));
  const int first_pid = std::stoi(read_text(pids));
  EXPECT_NE(::kill(first_pid, 0), 0) << "the first program still runs";

  EXPECT_EQ(lib::cancel_setup_run("a b").error(), "invalid setup session id");
  ASSERT_TRUE(lib::cancel_setup_run("second"));
  EXPECT_EQ(finished("second"), finished_event("second", "cancelled", nullptr, nullptr));
  EXPECT_EQ(lib::setup_run_registry().size(), 0u);
}

TEST_F(SetupRunTest, TheMiddleOfThreeStartsIsReplacedBeforeItStarts) {
  // An older run of the pair that the test ends by hand.
  app_lib::companion_core::one_shot_cli::process::CancelSignal held_cancel;
  lib::RunDoneSender held_done;
  lib::setup_run_registry().register_run({"codex", std::nullopt}, {"held", std::nullopt, held_cancel,
                                                                   held_done.receiver()});
  const std::string codex = program("codex", "exit 0");
  auto middle = start_async("middle", "codex", "login", codex);
  peers::wait_until([&] { return held_cancel.is_cancelled(); }, "the middle start replaced the held run");
  auto third = start_async("third", "codex", "login", codex);
  peers::wait_until([] { return lib::setup_run_registry().contains("third"); }, "the third start registered");
  held_done.reset();
  auto middle_result = middle.get();
  ASSERT_FALSE(middle_result);
  EXPECT_EQ(middle_result.error(), "setup was replaced by a newer request");
  ASSERT_TRUE(third.get());
  EXPECT_EQ(finished("third"), finished_event("third", "succeeded", nullptr, 0));
  EXPECT_TRUE(events_of("middle").empty());
}

TEST_F(SetupRunTest, ARunStillGoingAtItsLimitTimesOutWithItsProcessesEnded) {
  base::async::ManualClock clock;
  settings->clock = &clock;
  struct Case {
    std::string run_id, runtime, action;
    std::chrono::seconds limit;
  };
  // A sign-in gets 600 s; an install 900 s, and what npm started ends with it.
  for (const Case& c : {Case{"slow-login", "claude", "login", 600s}, Case{"slow-install", "codex", "install", 900s}}) {
    SCOPED_TRACE(c.run_id);
    const fs::path pids = dir / (c.run_id + ".pids");
    const std::string body = "sleep 1000 &\necho $! >> '" + pids.string() + "'\necho $$ >> '" + pids.string() + "'\nwait";
    std::optional<std::string> exe;
    if (c.action == "login") exe = program(c.runtime, body);
    else program("npm", body);
    ASSERT_TRUE(start(c.run_id, c.runtime, c.action, exe));
    peers::wait_until([&] { return fs::exists(pids) && std::ranges::count(read_text(pids), '\n') == 2; },
                      "the program and its child started");
    peers::wait_until([&] { return clock.sleepers() > 0; }, "the run waits on its deadline");
    clock.advance(c.limit - 1s);
    EXPECT_EQ(events_of(c.run_id).size(), 1u);
    clock.advance(1s);
    EXPECT_EQ(finished(c.run_id), finished_event(c.run_id, "timed_out", nullptr, nullptr));
    std::istringstream listed(read_text(pids));
    const int child = [&] { int p = 0; listed >> p; return p; }();
    const int parent = [&] { int p = 0; listed >> p; return p; }();
    EXPECT_NE(::kill(parent, 0), 0) << "the program still runs";
    if (c.action == "install") {
      peers::wait_until([&] { return ::kill(child, 0) != 0 || read_text("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos; },
                        "the install's child ended");
    } else {
      ::kill(child, SIGKILL);  // a sign-in's children may outlive it (silent breakaway)
    }
  }
  settings->clock = nullptr;
}

TEST_F(SetupRunTest, AnAddedLoginCapturesTheSignInPageIntoAWindow) {
  const std::string login_id = "0c0a1b2c-3d4e-4f50-8a61-728394a5b6c7";
  fs::create_directories(dir / "data" / "cli-logins" / login_id);
  std::ofstream(dir / "data" / "cli-logins.json")
      << json::array({{{"id", login_id}, {"cli", "claude_cli"}, {"name", "Work"}, {"created_at", "2026-01-01T00:00:00Z"}}})
             .dump();
  // The stand-in of this program's helper mode, and a Claude that asks for a browser and waits.
  // As the helper mode does, it writes the address file whole (a file written in place can be
  // read empty).
  write_program(dir / "self",
                "printf '%s' \"$1\" > \"$KORVEL_CLAUDE_SIGN_IN_URL_FILE.part\" && "
                "/bin/mv \"$KORVEL_CLAUDE_SIGN_IN_URL_FILE.part\" \"$KORVEL_CLAUDE_SIGN_IN_URL_FILE\"");
  const std::string page =
      "https://claude.ai/oauth/authorize?code=true&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback";
  const std::string claude = program(
      "claude", "echo \"config=$CLAUDE_CONFIG_DIR\"\necho 'Opening browser to sign in'\n\"$BROWSER\" '" + page +
                    "'\nwhile [ ! -e \"$HOME_SEEN/go\" ]; do sleep 0.05; done");
  ::setenv("HOME_SEEN", (dir / "home").c_str(), 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-inherited", 1);
  ASSERT_TRUE(start("added", "claude", "login", claude, login_id));
  // One browser step from the output notice and one from the captured page, in either order.
  peers::wait_until([&] { return events_of("added").size() >= 3; }, "the page was published");
  const auto seen = events_of("added");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["state"], "awaiting_browser");
  EXPECT_EQ(seen[2]["sign_in_page"], true);
  auto window = app.window("claude-sign-in-added");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Sign in");
  EXPECT_TRUE(fs::is_empty(dir / "data" / "cli-login-sign-in"));  // the run's folder is gone
  EXPECT_TRUE(lib::setup_run_registry().sign_in_url("added").has_value());
  std::ofstream(dir / "home" / "go") << "";
  EXPECT_EQ(finished("added"), finished_event("added", "succeeded", nullptr, 0));
  EXPECT_FALSE(app.window("claude-sign-in-added"));
  ::unsetenv("ANTHROPIC_API_KEY");
}

TEST_F(SetupRunTest, ClosingTheSignInWindowCancelsTheRun) {
  lib::RunDoneSender done;
  app_lib::companion_core::one_shot_cli::process::CancelSignal cancel;
  lib::setup_run_registry().register_run({"claude", "x"}, {"closing", std::nullopt, cancel, done.receiver()});
  ASSERT_TRUE(sw::open_sign_in_window(app, "closing", std::string("\x01\x02"), "https://claude.ai/oauth/authorize"));
  EXPECT_EQ(app.window("claude-sign-in-closing")->title, "Sign in to Claude");
  EXPECT_TRUE(app.close_window("claude-sign-in-closing"));
  EXPECT_TRUE(cancel.is_cancelled());
  lib::setup_run_registry().forget_run({"claude", "x"}, "closing");
}

TEST_F(SetupRunTest, UpdateSupportAndOpeningTheStoredPageInTheBrowser) {
  write_program(dir / "home" / ".local" / "bin" / "claude", "");
  settings->setup_path = (dir / "home" / ".local" / "bin").string() + ":" + (dir / "bin").string();
  const std::string own = (dir / "home" / ".local" / "bin" / "claude").string();
  EXPECT_TRUE(bg::runtime_setup_update_supported(app, "claude", own));
  EXPECT_FALSE(bg::runtime_setup_update_supported(app, "claude", std::nullopt));
  EXPECT_FALSE(bg::runtime_setup_update_supported(app, "codex", program("codex", "")));

  std::vector<std::string> opened;
  app.set_url_opener([&](const std::string& url, const std::optional<std::string>&) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  });
  EXPECT_EQ(bg::open_sign_in_in_browser(app, "a b").error(), "invalid setup session id");
  EXPECT_EQ(bg::open_sign_in_in_browser(app, "unknown").error(), "no sign-in page is waiting for this setup");
  lib::RunDoneSender done;
  app_lib::companion_core::one_shot_cli::process::CancelSignal cancel;
  const lib::SetupRunKey key{"claude", "y"};
  lib::setup_run_registry().register_run(key, {"paged", "https://claude.ai/oauth/authorize?x=1", cancel, done.receiver()});
  ASSERT_TRUE(sw::open_sign_in_window(app, "paged", std::nullopt, "https://claude.ai/oauth/authorize?x=1"));
  ASSERT_TRUE(bg::open_sign_in_in_browser(app, "paged"));
  ASSERT_TRUE(bg::open_sign_in_in_browser(app, "paged"));  // again: no window left, still fine
  EXPECT_EQ(opened, std::vector<std::string>(2, "https://claude.ai/oauth/authorize?x=1"));
  // The window goes without counting as the user's close.
  EXPECT_FALSE(app.window("claude-sign-in-paged"));
  EXPECT_FALSE(cancel.is_cancelled());
  lib::setup_run_registry().forget_run(key, "paged");
}

TEST(SetupPlans, LoginAndUpdatePlansOnThisHost) {
  peers::TempDir dir;
  const fs::path home = dir / "home";
  rs::PlanContext context{(dir / "bin").string() + ":" + (home / ".local" / "bin").string() + ":" +
                              (dir / "agents" / "node_modules" / ".bin").string(),
                          dir / "agents", std::string(rs::kDefaultNpmRegistry), home};
  write_program(dir / "bin" / "npm", "");
  write_program(home / ".local" / "bin" / "claude", "");
  write_program(dir / "agents" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js", "");
  fs::create_directories(dir / "agents" / "node_modules" / ".bin");
  fs::create_symlink("../@openai/codex/bin/codex.js", dir / "agents" / "node_modules" / ".bin" / "codex");
  write_program(dir / "bin" / "opencode", "");
  const std::string claude = (home / ".local" / "bin" / "claude").string();

  auto login = rs::plan_setup_command("claude", rs::SetupAction::login, claude, context);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(*login, (rs::SetupPlan{std::nullopt, claude, {"auth", "login"}}));
  // The comparison with detection ignores the case of ASCII letters only.
  std::string upper = claude;
  upper.back() = 'E';
  auto other_case = rs::plan_setup_command("claude", rs::SetupAction::login, upper, context);
  ASSERT_TRUE(other_case) << other_case.error();
  EXPECT_EQ(other_case->program, upper);
  EXPECT_EQ(rs::plan_setup_command("claude", rs::SetupAction::login, "/" + claude.substr(1) + "/", context).error(),
            "the selected CLI path is not a safe absolute path");

  auto update = rs::plan_setup_command("claude", rs::SetupAction::update, claude, context);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->args, std::vector<std::string>{"update"});
  auto own = rs::plan_setup_command("codex", rs::SetupAction::update,
                                    (dir / "agents" / "node_modules" / ".bin" / "codex").string(), context);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->program, (dir / "bin" / "npm").string());
  EXPECT_EQ(own->args.back(), "@openai/codex@latest");
  EXPECT_EQ(rs::plan_setup_command("opencode", rs::SetupAction::update, (dir / "bin" / "opencode").string(), context)
                .error(),
            "guided update is unavailable for this installation");
  EXPECT_EQ(rs::update_plan("claude", (dir / "gone" / "claude").string(), context).error(),
            "the selected CLI path no longer exists");

  for (const char* registry : {"http://registry.example.com/", "https://", "ftp://x/", "https://a b/"}) {
    SCOPED_TRACE(registry);
    context.npm_registry = registry;
    EXPECT_EQ(rs::plan_setup_command("codex", rs::SetupAction::install, std::nullopt, context).error(),
              "the npm registry must be an https address");
  }
  context.npm_registry = "http://127.0.0.1:4873/";
  EXPECT_TRUE(rs::plan_setup_command("opencode", rs::SetupAction::install, std::nullopt, context));
}

TEST(SetupPlans, SafeAbsolutePaths) {
  for (const char* good : {"/usr/bin/claude", "/home/o'neil/bin/codex"}) EXPECT_TRUE(rs::safe_absolute_path(good)) << good;
  for (const char* bad : {"", "bin/claude", "/usr/../bin/claude", "/usr/./claude", "/usr//claude", "/usr/bin/",
                          "/usr/bin/cl\x01" "aude", "/usr/\u200bbin/claude", "/usr/\xff"})
    EXPECT_FALSE(rs::safe_absolute_path(bad)) << bad;
}

TEST(SetupCommand, TheHiddenCommandOfAPlan) {
  ::setenv("ANTHROPIC_API_KEY", "sk-inherited", 1);
  auto codex = bg::build_setup_command({std::nullopt, "/opt/codex", {"login"}}, "/a:/b", "/home/u", std::nullopt);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->argv, (std::vector<std::string>{"/opt/codex", "login"}));
  EXPECT_FALSE(codex->search_path);
  EXPECT_EQ(codex->cwd, fs::path("/home/u"));
  EXPECT_EQ(codex->env_changes.at("PATH"), "/a:/b");
  EXPECT_EQ(codex->env_changes.at("CODEX_NON_INTERACTIVE"), "1");
  EXPECT_EQ(codex->env_changes.at("NO_COLOR"), "1");
  EXPECT_FALSE(codex->env_changes.contains("CLAUDE_CONFIG_DIR"));
  auto claude = bg::build_setup_command({std::nullopt, "/opt/claude", {"auth", "login"}}, "/a", "/home/u",
                                        fs::path("/data/cli-logins/x"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->env_changes.at("CLAUDE_CONFIG_DIR"), "/data/cli-logins/x");
  ASSERT_TRUE(claude->env_changes.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(claude->env_changes.at("ANTHROPIC_API_KEY"), std::nullopt);
  EXPECT_EQ(bg::build_setup_command({"curl x | sh", "", {}}, "/a", "/home/u", std::nullopt).error(),
            "a setup script cannot run in the background");
  ::unsetenv("ANTHROPIC_API_KEY");
}

TEST(SetupOutput, LinesAreSplitBoundedAndScannedOnce) {
  bg::LineBuffer buffer;
  EXPECT_TRUE(bg::split_output_lines(buffer, "Opening brow").empty());
  EXPECT_EQ(bg::split_output_lines(buffer, "ser to sign in\r\n\nnext"),
            std::vector<std::string>{"Opening browser to sign in"});
  // "next" and what follows make one line of more than 4,096 bytes: dropped.
  EXPECT_EQ(bg::split_output_lines(buffer, std::string(5000, 'x') + "\nok\n"), std::vector<std::string>{"ok"});
  bg::LineBuffer long_line;
  EXPECT_EQ(bg::split_output_lines(long_line, std::string(4097, 'y') + "\nshort\n"), std::vector<std::string>{"short"});
  bg::LineBuffer exact;
  EXPECT_EQ(bg::split_output_lines(exact, std::string(4096, 'z') + "\n").size(), 1u);
  bg::LineBuffer invalid;
  EXPECT_EQ(bg::split_output_lines(invalid, "a\xff\n"), std::vector<std::string>{"a\uFFFD"});

  EXPECT_EQ(bg::strip_terminal_escapes("\x1b[1;32mOpen\x1b[0ming\x1b]8;;https://x\x07 link\x1b]0;t\x1b\\"),
            "Opening link");

  bg::OutputScanner claude{"claude"};
  EXPECT_EQ(bg::scan_output_lines(claude, {"Opening browser to sign in", "\x1b[2mOpening browser to sign in"}),
            std::vector<bg::SignInNotice>{{}});
  bg::OutputScanner codex{"codex"};
  const std::string control = "https://auth.openai.com/a\x01";
  EXPECT_EQ(bg::scan_output_lines(codex, {control, "see https://auth.openai.com.evil/x", "go https://auth.openai.com/b c",
                                          "https://auth.openai.com/c"}),
            std::vector<bg::SignInNotice>{{"https://auth.openai.com/b"}});
  bg::OutputScanner opencode{"opencode"};
  EXPECT_TRUE(bg::scan_output_lines(opencode, {"Opening browser to sign in", "https://auth.openai.com/x"}).empty());
  bg::OutputScanner flushed{"claude"};
  bg::split_output_lines(flushed.err, "Opening browser to sign in");
  EXPECT_EQ(bg::flush_output_lines(flushed).size(), 1u);
}

TEST(SetupOutcome, FailureReasonsLogLinesAndResults) {
  using R = lib::SetupFailureReason;
  struct Case {
    std::string out, err;
    R reason;
  };
  const std::vector<Case> cases = {
      {"", "", R::unknown},
      {"", "listen EADDRINUSE: 127.0.0.1:1455", R::port_in_use},
      {"Another installation is already in progress", "", R::installer_busy},
      {"", "Access to the path '/x' is denied", R::permission},
      {"getaddrinfo ENOTFOUND", "EACCES", R::permission},
      {"already in use", "permission denied", R::port_in_use},
      {"connection", " refused", R::unknown},
      {"\xff\xfe Connection refused", "", R::network},
  };
  for (const auto& c : cases) EXPECT_EQ(bg::classify_failure_reason(c.out, c.err), c.reason) << c.out << "|" << c.err;

  EXPECT_EQ(bg::run_log_line("r1", "codex", rs::SetupAction::login,
                             {lib::SetupRunOutcome::failed, R::port_in_use, 1}, 1234ms),
            "runtime setup: run r1 codex login Failed reason=Some(PortInUse) exit=Some(1) in 1234 ms");
  EXPECT_EQ(bg::run_log_line("r2", "claude", rs::SetupAction::install, {lib::SetupRunOutcome::timed_out, {}, {}}, 0ms),
            "runtime setup: run r2 claude install TimedOut reason=None exit=None in 0 ms");

  const std::expected<app_lib::companion_core::one_shot_cli::process::OneShotOutput, std::string> error =
      std::unexpected(std::string("x CLI cancelled"));
  EXPECT_EQ(bg::decide_run_result(error, true, true).outcome, lib::SetupRunOutcome::cancelled);
  EXPECT_EQ(bg::decide_run_result(error, false, true).outcome, lib::SetupRunOutcome::timed_out);
  EXPECT_EQ(bg::decide_run_result(error, false, false), (bg::RunResult{lib::SetupRunOutcome::failed, R::unknown, {}}));
  // A finished program is reported by its exit code, even when cancelled afterwards.
  EXPECT_EQ(bg::decide_run_result(app_lib::companion_core::one_shot_cli::process::OneShotOutput{"", "", 0}, true, true),
            (bg::RunResult{lib::SetupRunOutcome::succeeded, {}, 0}));
}

TEST(SetupRunWait, EndsAtOnceWhenEmptyAndGivesUpAfterFiveSeconds) {
  base::async::ManualClock clock;
  auto& rt = base::async::default_runtime();
  EXPECT_TRUE(boost::asio::co_spawn(rt.executor(), bg::wait_for_runs_to_end({}, clock), boost::asio::use_future).get());
  lib::RunDoneSender never;
  lib::RunDoneSender ended;
  ended.reset();
  auto waiting = boost::asio::co_spawn(rt.executor(), bg::wait_for_runs_to_end({ended.receiver(), never.receiver()}, clock),
                                       boost::asio::use_future);
  peers::wait_until([&] { return clock.sleepers() > 0; }, "the wait sleeps");
  clock.advance(4999ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_FALSE(waiting.get());
}

TEST(SignInCapture, OnlyClaudePagesWithALoopbackCallback) {
  const std::string callback = "redirect_uri=http%3A%2F%2Flocalhost%3A5454%2Fcallback";
  for (const std::string& good : std::vector<std::string>{"https://claude.ai/oauth/authorize?" + callback, "  https://console.anthropic.com/oauth/authorize?a=1&" + callback + "\n",
        "https://claude.ai/oauth/authorize?redirect_uri=http://127.0.0.1:1/cb&redirect_uri=https://evil"})
    EXPECT_TRUE(sw::accept_sign_in_url(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"http://claude.ai/oauth/authorize?" + callback, "https://claude.ai.evil.com/oauth/authorize?" + callback,
        "https://evilclaude.ai/oauth/authorize?" + callback, "https://claude.ai/oauth/authorize/x?" + callback,
        "https://claude.ai/oauth/authorize?redirect_uri=https%3A%2F%2Fevil.com%2F",
        "https://claude.ai/oauth/authorize?redirect_uri=http://localhost/cb", "https://claude.ai/oauth/authorize",
        "not a url", ""})
    EXPECT_FALSE(sw::accept_sign_in_url(bad)) << bad;
  EXPECT_EQ(sw::sign_in_window_title(std::nullopt), "Sign in to Claude");
  EXPECT_EQ(sw::sign_in_window_title(std::string(" \t\x01\x7f ")), "Sign in to Claude");
  EXPECT_EQ(sw::sign_in_window_title(std::string("  Work\x07 login ")), "Work login");
  EXPECT_EQ(sw::sign_in_window_title(std::string(200, 'a')), std::string(120, 'a'));
}

TEST(SignInCapture, FoldersOlderThanAnHourAreRemoved) {
  peers::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  fs::create_directories(dir / "cli-login-sign-in" / "old");
  fs::create_directories(dir / "cli-login-sign-in" / "recent");
  fs::last_write_time(dir / "cli-login-sign-in" / "old", now - 61min);
  fs::last_write_time(dir / "cli-login-sign-in" / "recent", now - 59min);
  auto folder = sw::prepare_sign_in_folder(dir.path(), now);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(fs::exists(dir / "cli-login-sign-in" / "old"));
  EXPECT_TRUE(fs::exists(dir / "cli-login-sign-in" / "recent"));
  const fs::path made = folder->path();
  EXPECT_TRUE(fs::is_directory(made));
  folder->release();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(sw::prepare_sign_in_folder(std::unexpected(std::string("unknown path")), now).error(),
            "Cannot prepare the sign-in window: unknown path");
}

TEST(SignInCapture, TheWatchPollsUntilTheFileAndRefusesOtherSites) {
  peers::TempDir dir;
  shell::App app(shell::Context{});
  base::async::ManualClock clock;
  auto& rt = base::async::default_runtime();
  for (const std::string& page : {std::string("https://example.com/oauth/authorize?redirect_uri=http://localhost:1/"),
                                  std::string("\xff\xfe")}) {
    SCOPED_TRACE(page);
    auto folder = sw::prepare_sign_in_folder(dir.path(), fs::file_time_type::clock::now());
    ASSERT_TRUE(folder);
    const fs::path made = folder->path();
    app_lib::companion_core::one_shot_cli::process::CancelSignal stop;
    auto watch = boost::asio::co_spawn(rt.executor(),
                                       sw::watch_sign_in_url(app, "watch", std::move(*folder), std::nullopt, stop, clock),
                                       boost::asio::use_future);
    peers::wait_until([&] { return clock.sleepers() > 0; }, "the watch waits");
    clock.advance(200ms);
    peers::wait_until([&] { return clock.sleepers() > 0; }, "the watch waits again");
    std::ofstream(made / "sign-in-url") << page;
    clock.advance(200ms);
    EXPECT_EQ(watch.wait_for(peers::kWaitTimeout), std::future_status::ready);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(app.window("claude-sign-in-watch"));
  }
  // A run that ends first: the task stops and the folder goes.
  auto folder = sw::prepare_sign_in_folder(dir.path(), fs::file_time_type::clock::now());
  const fs::path made = folder->path();
  app_lib::companion_core::one_shot_cli::process::CancelSignal stop;
  auto watch = boost::asio::co_spawn(rt.executor(),
                                     sw::watch_sign_in_url(app, "watch", std::move(*folder), std::nullopt, stop, clock),
                                     boost::asio::use_future);
  peers::wait_until([&] { return clock.sleepers() > 0; }, "the watch waits");
  stop.signal_cancel();
  EXPECT_EQ(watch.wait_for(peers::kWaitTimeout), std::future_status::ready);
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
