// The built program driven from outside as its web UI would drive it: attached over the page
// socket (and through scripts/page), it stores the account token and starts and stops the
// companion against the loopback test service.
#include "peers/build_paths.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include "app_lib/lib/generated_context.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "peers/child_process.hpp"
#include "peers/page_client.hpp"
#include "peers/process_watch.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PageEndToEnd : public testing::Test {
 protected:
  PageEndToEnd() : runtime_(base::async::Runtime::Options{1, 1}) {
    for (const char* sub : {"run", "config", "data"}) std::filesystem::create_directory(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }

  std::filesystem::path socket() const {
    return dir_ / "run" / std::string(app_lib::lib::kIdentifier) / "page.sock";
  }

  base::process::Child launch() {
    base::process::Command cmd({KORVEL_BINARY});
    cmd.set_env("XDG_RUNTIME_DIR", (dir_ / "run").string())
        .set_env("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set_env("XDG_DATA_HOME", (dir_ / "data").string())
        .set_env("HOME", dir_.path().string())
        .set_env("SHELL", "/bin/sh")
        .remove_env("KORVEL_CLAUDE_SIGN_IN_URL_FILE")
        .stdio(base::process::Stdio::Null, base::process::Stdio::Null, base::process::Stdio::Inherit);
    auto child = base::process::spawn(cmd);
    if (!child) throw std::runtime_error("spawn: " + child.error());
    return std::move(*child);
  }

  // True once the program serves its page socket (a guard against a hang, not a timing).
  bool wait_for_socket(base::process::Child& child, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::lstat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      if (child.try_wait()) return false;
      ::poll(nullptr, 0, 5);
    }
    return false;
  }

  std::optional<base::process::ExitStatus> wait(base::process::Child& child, std::chrono::seconds limit = 60s) {
    auto timed = runtime_.block_on(base::async::with_timeout(base::async::real_clock(), limit, child.wait()));
    if (!timed) return std::nullopt;
    return *timed;
  }

  // scripts/page with these arguments: its exit code, standard output and standard error.
  struct ScriptRun {
    int code;
    std::string out;
    std::string err;
  };
  ScriptRun page_script(std::vector<std::string> args) {
    const auto script = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "scripts" / "page";
    args.insert(args.begin(), script.string());
    peers::ChildProcess child({.argv = std::move(args), .env = {{"KORVEL_PAGE_SOCKET", socket().string()}}, .cwd = {}});
    ScriptRun run;
    run.out = child.read_stdout_to_end(30s);
    run.err = child.read_stderr_to_end(30s);
    run.code = child.wait(30s);
    return run;
  }

  peers::TempDir dir_{"korvel-page-e2e"};
  base::async::Runtime runtime_;
};

TEST_F(PageEndToEnd, ThePageSocketStartsAndStopsTheCompanionOfTheRunningProgram) {
  peers::TestServer service;
  auto program = launch();
  ASSERT_TRUE(wait_for_socket(program));

  // Events reach an attached page; the calls below go through scripts/page.
  peers::PageClient page(socket());
  ASSERT_EQ(page.attach("main"), (json{{"attached", "main"}}));

  auto stored = page_script({"store_auth_token", R"({"token": "tok-e2e"})"});
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.out, "null\n");
  // The account guard of the real command answers through the script's error path.
  auto refused = page_script({"companion_start", json{{"token", "tok-other"}, {"apiUrl", service.http_url("")}}.dump()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Companion start cancelled because the signed-in account changed\n");

  auto started = page_script({"--window", "main", "companion_start",
                              json{{"token", "tok-e2e"}, {"apiUrl", service.http_url("")}}.dump()});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.out, "null\n");

  // The companion links to the service with the account's token and says hello; a stop ends
  // the link with a normal close. The program runs sanitized and may share the machine with a
  // loaded build: its run sets up some twenty services before it links, so the waits are long.
  constexpr auto kProgramWait = std::chrono::milliseconds(30'000);
  auto link = service.wait_for_connection(kProgramWait);
  EXPECT_EQ(link->request().header("authorization"), "Bearer tok-e2e");
  EXPECT_EQ(link->wait_for_json(kProgramWait)["type"], "companion.connected");
  // The program's agent runner admits a start and prepares it through its bridge; this service
  // hands out no agent sign-ins, so the start ends with one clear failure and the link stays up.
  link->send_json(json{{"type", "companion.capabilities"}, {"data", {{"capabilities", json::array()}}}});
  link->send_json(json{{"type", "execution.start"},
                       {"data", {{"execution_id", "e2e-1"}, {"adapter_type", "claude_cli"}, {"prompt", "hi"}}}});
  json failed;
  for (int i = 0; i < 5 && failed["type"] != "execution.failed"; ++i) failed = link->wait_for_json(kProgramWait);
  failed["data"].erase("terminal_delivery_id");
  EXPECT_EQ(failed["data"], (json{{"error", "Korvel could not get a sign-in for this agent from its server, so the agent "
                                           "did not start. Check your connection and try again."},
                                  {"execution_id", "e2e-1"}}));
  EXPECT_EQ(page.call("companion_stop"), (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(link->wait_for_close(kProgramWait).code, 1000);

  // The program ends cleanly and takes its page socket with it.
  ASSERT_TRUE(program.signal(SIGTERM));
  auto status = wait(program);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (base::process::ExitStatus{0, std::nullopt}));
  EXPECT_TRUE(page.wait_closed());
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(PageEndToEnd, TheScriptReportsAMissingProgram) {
  auto run = page_script({"companion_stop"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("The program is not running: no page socket at"), std::string::npos) << run.err;
}

// A program killed outright (kill -9) ends its children through their parent-death signal, but
// not what they started: a process left in a child's group runs on. The next start ends it.
TEST_F(PageEndToEnd, ANewStartEndsWhatAKilledRunLeftInAChildsGroup) {
  auto program = launch();
  ASSERT_TRUE(wait_for_socket(program));
  peers::PageClient page(socket());
  ASSERT_EQ(page.attach("main"), (json{{"attached", "main"}}));
  // A terminal session whose shell starts a long sleep in its group; the sleep ignores the
  // hang-up its terminal gets when the shell ends, as many programs do.
  const auto pid_file = dir_ / "survivor.pid";
  const std::string command = "trap '' HUP; sleep 600 & echo $! > " + pid_file.string() + ".tmp && mv " +
                              pid_file.string() + ".tmp " + pid_file.string() + "; wait";
  auto created = page.call("terminal_create", json{{"req", {{"session_id", "crash"}, {"command", command}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 5);
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  pid_t survivor_pid = 0;
  std::ifstream(pid_file) >> survivor_pid;
  peers::ProcessWatch survivor(survivor_pid);
  ASSERT_TRUE(survivor.valid());

  ASSERT_TRUE(program.signal(SIGKILL));
  ASSERT_TRUE(wait(program));
  EXPECT_TRUE(page.wait_closed());
  ASSERT_TRUE(survivor.running_undoomed());  // it outlived the crash

  auto again = launch();
  ASSERT_TRUE(wait_for_socket(again));
  EXPECT_TRUE(survivor.ended());
  ASSERT_TRUE(again.signal(SIGTERM));
  auto status = wait(again);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (base::process::ExitStatus{0, std::nullopt}));
}

}  // namespace
