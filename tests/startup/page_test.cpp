// The built program driven from outside as its web UI would drive it: attached over the page
// socket (and through scripts/page), it stores the account token and starts and stops the
// companion against the loopback test service. scripts/page speaks to no socket but this user's.
#include "peers/build_paths.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "app_lib/lib/generated_context.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/net/http.hpp"
#include "base/process/process.hpp"
#include "peers/child_process.hpp"
#include "peers/free_port.hpp"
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
        .set_env("KORVEL_EVENT_RECEIVER_PORT", std::to_string(receiver_port_))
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
  // `input`: written to its standard input (closed at once without one). `socket_path`: the
  // socket it is pointed at (KORVEL_PAGE_SOCKET).
  ScriptRun page_script(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                        std::optional<std::filesystem::path> socket_path = std::nullopt) {
    const auto script = std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "scripts" / "page";
    args.insert(args.begin(), script.string());
    peers::ChildProcess child({.argv = std::move(args),
                               .env = {{"KORVEL_PAGE_SOCKET", socket_path.value_or(socket()).string()}},
                               .cwd = {}});
    if (input) child.write_stdin(*input);
    child.close_stdin();
    ScriptRun run;
    run.out = child.read_stdout_to_end(30s);
    run.err = child.read_stderr_to_end(30s);
    run.code = child.wait(30s);
    return run;
  }

  peers::TempDir dir_{"korvel-page-e2e"};
  // The program's event receiver listens here, not on the usual port another copy may hold.
  const std::uint16_t receiver_port_ = peers::free_loopback_port();
  base::async::Runtime runtime_;
};

TEST_F(PageEndToEnd, ThePageSocketStartsAndStopsTheCompanionOfTheRunningProgram) {
  peers::TestServer service;
  auto program = launch();
  ASSERT_TRUE(wait_for_socket(program));

  // Events reach an attached page; the calls below go through scripts/page.
  peers::PageClient page(socket());
  ASSERT_EQ(page.attach("main"), (json{{"attached", "main"}}));

  // Secrets come through standard input or a file, never the command line.
  auto stored = page_script({"store_auth_token", "-"}, R"({"token": "tok-e2e"})");
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.out, "null\n");
  // The account guard of the real command answers through the script's error path.
  auto refused = page_script({"companion_start", "-"}, json{{"token", "tok-other"}, {"apiUrl", service.http_url("")}}.dump());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Companion start cancelled because the signed-in account changed\n");

  std::ofstream(dir_ / "start.json") << json{{"token", "tok-e2e"}, {"apiUrl", service.http_url("")}}.dump();
  auto started = page_script({"--window", "main", "companion_start", "@" + (dir_ / "start.json").string()});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.out, "null\n");

  // The companion links to the service with the account's token and says hello; a stop ends
  // the link with a normal close. The program runs sanitized and may share the machine with a
  // loaded build: its run sets up some twenty services before it links, so the waits are long.
  constexpr auto kProgramWait = std::chrono::milliseconds(30'000);
  auto link = service.wait_for_connection(kProgramWait);
  EXPECT_EQ(link->request().header("authorization"), "Bearer tok-e2e");
  const json hello = link->wait_for_json(kProgramWait);
  EXPECT_EQ(hello["type"], "companion.connected");
  // It tells the service where its receiver listens, and the receiver answers there.
  EXPECT_EQ(hello["data"]["event_port"], receiver_port_);
  auto health = runtime_.block_on(base::net::request("GET", "http://127.0.0.1:" + std::to_string(receiver_port_) + "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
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

// A listening socket of this process at `path`; the descriptor does not block.
int listen_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// True when a client has connected to the listening descriptor.
bool was_reached(int listener) {
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return false;
  ::close(client);
  return true;
}

constexpr uid_t kNobody = 65534;

// Sockets planted where scripts/page is pointed, as another user of the machine would plant
// them. Each must be refused before anything (the token least of all) is sent.
TEST_F(PageEndToEnd, TheScriptSpeaksOnlyToASocketOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's socket needs root";
  const std::string token_args = R"({"token": "tok-planted"})";
  namespace fs = std::filesystem;

  struct Case {
    const char* name;
    bool folder_theirs;
    fs::perms folder_mode;
    bool socket_theirs;
    bool folder_is_link;
    const char* why;
  };
  const Case cases[] = {
      {"another user's folder", true, fs::perms::owner_all, true, false, "belongs to another user"},
      {"a folder open to others", false, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, false,
       false, "is open to other users"},
      {"another user's socket in our folder", false, fs::perms::owner_all, true, false, "it belongs to another user"},
      {"a link in place of the folder", false, fs::perms::owner_all, false, true, "is not a real folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path real = dir_ / ("planted-" + std::to_string(n++));
    fs::create_directory(real);
    const fs::path socket_path = real / "page.sock";
    const int listener = listen_at(socket_path);
    if (c.socket_theirs) ASSERT_EQ(::lchown(socket_path.c_str(), kNobody, kNobody), 0);
    fs::permissions(real, c.folder_mode, fs::perm_options::replace);
    if (c.folder_theirs) ASSERT_EQ(::chown(real.c_str(), kNobody, kNobody), 0);
    fs::path folder = real;
    if (c.folder_is_link) {
      folder = dir_ / ("link-" + std::to_string(n));
      fs::create_directory_symlink(real, folder);
    }
    auto run = page_script({"store_auth_token", "-"}, token_args, folder / "page.sock");
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("Refused to use a page socket that is not this user's own"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_FALSE(was_reached(listener));
    ::close(listener);
  }

  // Our own socket in our own folder, but served by another user's process (moved in there):
  // the script connects, sees who serves it, and sends nothing.
  char stage_pattern[] = "/tmp/korvel-page-stage-XXXXXX";
  ASSERT_NE(::mkdtemp(stage_pattern), nullptr);
  const fs::path stage(stage_pattern);
  fs::permissions(stage, fs::perms::all, fs::perm_options::replace);
  peers::ChildProcess theirs(
      {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "perl", "-MIO::Socket::UNIX", "-e",
                "my $s = IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die $!; $| = 1; print \"ready\\n\"; "
                "my $c = $s->accept or die $!; local $/; my $got = <$c>; print 'got:', $got // '', \"\\n\";",
                (stage / "page.sock").string()},
       .env = {},
       .cwd = {}});
  ASSERT_EQ(theirs.read_stdout_line(30s), "ready");
  const fs::path ours = dir_ / "ours-served-by-them";
  fs::create_directory(ours);
  fs::permissions(ours, fs::perms::owner_all, fs::perm_options::replace);
  fs::rename(stage / "page.sock", ours / "page.sock");
  ASSERT_EQ(::lchown((ours / "page.sock").c_str(), 0, 0), 0);
  fs::remove_all(stage);
  auto run = page_script({"store_auth_token", "-"}, token_args, ours / "page.sock");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("it is served by another user (uid 65534)"), std::string::npos) << run.err;
  EXPECT_EQ(theirs.read_stdout_line(30s), "got:");
  EXPECT_EQ(theirs.wait(30s), 0);

  // A secret on the command line is refused before any socket is looked at.
  const fs::path mine = dir_ / "mine";
  fs::create_directory(mine);
  fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
  const int listener = listen_at(mine / "page.sock");
  auto on_argv = page_script({"companion_start", R"({"apiUrl": "https://api.example.com", "token": "tok-argv"})"},
                             std::nullopt, mine / "page.sock");
  EXPECT_EQ(on_argv.code, 2);
  EXPECT_NE(on_argv.err.find("Pass them through standard input (-) or a file (@FILE)"), std::string::npos)
      << on_argv.err;
  EXPECT_FALSE(was_reached(listener));
  ::close(listener);
}

}  // namespace
