#include "app_lib/companion_core/runtime_detect.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "peers/agent_script.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::runtime_detect {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(WindowsStyleSearch, EntriesExtensionsAndOrder) {
  peers::TempDir tools, node;
  // Extensions are appended as the list writes them; this host's names are case-sensitive.
  touch(node / "npm.CMD");
  touch(node / "claude.EXE");
  touch(node / "claude.CMD");
  touch(node / "claude");  // a name without extension never matches a file of exactly that name
  touch(node / "node.exe");
  touch(node / "node.exe.COM");
  fs::create_directory(tools / "codex.exe");
  touch(node / "codex.exe");
  touch(node / "tool.exe");
  touch(node / "tool.cmd");
  const std::string list = tools.path().string() + "; \"" + node.path().string() + "\" ;;";
  struct Case {
    const char* name;
    std::optional<std::string_view> pathext;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"npm", std::nullopt, node / "npm.CMD"},
      {"claude", std::nullopt, node / "claude.EXE"},  // .COM, .EXE, .BAT, .CMD in that order
      {"node.exe", std::nullopt, node / "node.exe"},  // the name as given comes first
      {"codex.exe", std::nullopt, node / "codex.exe"},  // a folder never matches
      {"tool", " .cmd ; ; .exe ", node / "tool.cmd"},
      {"tool", "", std::nullopt},                  // no extensions: a bare name is never found
      {"tool.exe", "", node / "tool.exe"},         // a name with an extension is still tried
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_executable_windows_style(c.name, list, c.pathext);
    if (c.expected) EXPECT_EQ(found, c.expected->string()) << c.name;
    else EXPECT_FALSE(found) << c.name;
  }
}

TEST(HostSearch, ColonListAndTheExecuteBit) {
  peers::TempDir a, b;
  touch(a / "claude");  // not executable
  peers::write_agent_script(b.path(), "claude", "exit 0");
  const std::string list = a.path().string() + "::" + b.path().string();
  EXPECT_EQ(find_executable_on_path("claude", list), (b / "claude").string());
  EXPECT_FALSE(find_executable_on_path("claude.exe", list));
  EXPECT_FALSE(find_executable_on_path("claude", a.path().string()));
}

TEST(Starter, OverrideVariableAndTheProgramsOwnFolder) {
  const fs::path exe = "/opt/korvel/korvel-desktop";
  EXPECT_EQ(starter_opencode_path("/x/opencode", "/env/opencode", exe), "/x/opencode");
  EXPECT_EQ(starter_opencode_path("", "/env/opencode", exe), "/env/opencode");
  EXPECT_EQ(starter_opencode_path(std::nullopt, "", exe), "");
  EXPECT_EQ(starter_opencode_path(std::nullopt, std::nullopt, exe),
            "/opt/korvel/resources/opencode-x86_64/bin/opencode");
  EXPECT_FALSE(starter_opencode_path(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(starter_opencode_path(std::nullopt).has_value());

  for (auto [value, expected] : {std::pair<const char*, bool>{"true", true}, {"TRUE", true}, {"1", true},
                                 {"True", false}, {"yes", false}, {"", false}})
    EXPECT_EQ(starter_only(std::string_view(value)), expected) << value;
  EXPECT_FALSE(starter_only(std::nullopt));
}

using namespace std::chrono_literals;
using nlohmann::json;

RuntimeStatus status_of(std::string type, std::string id, std::optional<bool> logged_in, bool managed = false) {
  RuntimeStatus s;
  s.type = std::move(type);
  s.runtime_id = std::move(id);
  s.logged_in = logged_in;
  s.managed = managed;
  return s;
}

RuntimeStatus starter_status(std::string path) {
  RuntimeStatus s = status_of("opencode_cli", "opencode_cli:korvel_starter", true, true);
  s.path = std::move(path);
  s.update_command = "Update Korvel";
  s.source = "korvel_starter";
  return s;
}

TEST(RuntimeRecords, JsonFormsAndSummary) {
  const RuntimeStatus starter = starter_status("/r/opencode");
  EXPECT_EQ(base::json::dump(runtime_status_ordered(starter)),
            R"({"type":"opencode_cli","runtime_id":"opencode_cli:korvel_starter","version":"","path":"/r/opencode",)"
            R"("logged_in":true,"login_command":"","update_available":false,"update_command":"Update Korvel",)"
            R"("managed":true,"source":"korvel_starter"})");
  RuntimeStatus codex = status_of("codex_cli", "codex_cli", std::nullopt);
  codex.path = "/b/codex";
  codex.login_command = "codex login";
  codex.auth_verified = false;
  codex.latest_version = "0.47.0";
  EXPECT_EQ(base::json::dump(runtime_status_value(codex)),
            R"({"auth_verified":false,"latest_version":"0.47.0","logged_in":null,"login_command":"codex login",)"
            R"("managed":false,"path":"/b/codex","runtime_id":"codex_cli","type":"codex_cli","update_available":false,"version":""})");
  EXPECT_EQ(runtime_summary_json({starter}, "opencode_cli").value(),
            "{\"available_runtimes\":[" + base::json::dump(runtime_status_ordered(starter)) +
                "],\"default_runtime\":\"opencode_cli\"}");
  EXPECT_EQ(runtime_summary_json({}, "").value(), R"({"available_runtimes":[],"default_runtime":""})");
}

TEST(RuntimeRecords, DefaultRule) {
  const auto codex_out = status_of("codex_cli", "codex_cli", false);
  const auto claude_in = status_of("claude_cli", "claude_cli", true);
  const auto claude_out = status_of("claude_cli", "claude_cli", false);
  const auto starter = starter_status("/s");
  const auto managed_in = status_of("opencode_cli", "x", true, true);
  const std::pair<std::vector<RuntimeStatus>, std::string> cases[] = {
      {{codex_out, claude_in}, "claude_cli"},
      {{codex_out, claude_out}, "codex_cli"},
      {{managed_in, codex_out}, "codex_cli"},
      {{starter}, "opencode_cli"},
      {{}, ""},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(choose_default_runtime(list), expected);
}

TEST(RuntimeStore, UpsertRemoveAndTheGenerationMerge) {
  RuntimeStore store;
  store.upsert_runtime(starter_status("/s"));
  store.upsert_runtime(status_of("codex_cli", "codex_cli", false));
  const auto before = store.generation();
  store.upsert_runtime(status_of("claude_cli", "claude_cli", true));
  EXPECT_EQ(store.generation(), before + 1);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : store.snapshot()) out.push_back(r.runtime_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"opencode_cli:korvel_starter", "codex_cli", "claude_cli"}));
  store.upsert_runtime(status_of("codex_cli", "codex_cli", true));
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(store.snapshot()[1].logged_in, true);
  store.upsert_runtime(status_of("opencode_cli", "opencode_cli", true));
  store.remove_runtime_type("opencode_cli");  // the starter is managed and stays
  EXPECT_EQ(ids(), (std::vector<std::string>{"opencode_cli:korvel_starter", "codex_cli", "claude_cli"}));
  const auto g = store.generation();
  store.remove_runtime_type("gemini_cli");
  EXPECT_EQ(store.generation(), g + 1);

  // A full detection that began before an upsert keeps the upsert and adds only new ids.
  EXPECT_FALSE(store.populated());
  const auto seen = store.generation();
  store.upsert_runtime(status_of("claude_cli", "claude_cli", std::nullopt));
  store.store_detected({status_of("claude_cli", "claude_cli", false), status_of("opencode_cli", "opencode_cli", true)}, seen);
  EXPECT_TRUE(store.populated());
  EXPECT_EQ(ids(), (std::vector<std::string>{"opencode_cli:korvel_starter", "codex_cli", "claude_cli", "opencode_cli"}));
  EXPECT_EQ(store.snapshot()[2].logged_in, std::nullopt);
  store.store_detected({status_of("codex_cli", "codex_cli", false)}, store.generation());
  EXPECT_EQ(ids(), (std::vector<std::string>{"codex_cli"}));

  // The request slot: one current request, equal ones merged, others queued in order.
  RefreshRequest a{"p", "", std::nullopt, false}, b{"p", "", "codex_cli", true}, c{"q", "", std::nullopt, false};
  EXPECT_TRUE(store.begin_request(a));
  EXPECT_FALSE(store.begin_request(a));
  EXPECT_FALSE(store.begin_request(b));
  EXPECT_FALSE(store.begin_request(c));
  EXPECT_FALSE(store.begin_request(b));
  EXPECT_EQ(store.next_request(), b);
  EXPECT_EQ(store.next_request(), c);
  EXPECT_EQ(store.next_request(), std::nullopt);
  EXPECT_TRUE(store.begin_request(a));  // idle again
}

TEST(SignInCheck, ReadsTheStatusAnswers) {
  struct Case {
    const char* kind;
    bool ok;
    std::string out;
    Verdict expected;
  };
  const Case cases[] = {
      {"codex_cli", true, "", Verdict::SignedIn},
      {"codex_cli", false, "", Verdict::SignedOut},
      {"claude_cli", false, R"({"loggedIn":true})", Verdict::SignedOut},
      {"claude_cli", true, R"( {"loggedIn":true,"x":1} )", Verdict::SignedIn},
      {"claude_cli", true, R"({"loggedIn":false})", Verdict::SignedOut},
      {"claude_cli", true, R"({"loggedIn":true} {"loggedIn":true})", Verdict::Unknown},
      {"claude_cli", true, R"({"loggedIn":true,"loggedIn":false})", Verdict::Unknown},
      {"claude_cli", true, R"({"loggedIn":"yes"})", Verdict::Unknown},
      {"claude_cli", true, "garbage", Verdict::Unknown},
      {"opencode_cli", true, "Credentials ~/.local/share/opencode/auth.json\n  Anthropic oauth\n 2 credentials\r\n 0 credentials\n", Verdict::SignedIn},
      {"opencode_cli", true, "\u250c  Credentials\n\u2502\n\u2514  0 credentials\n", Verdict::SignedOut},
      {"opencode_cli", true, "Credentials\n no credentials\n", Verdict::Unknown},
      {"opencode_cli", true, "Credentials\n credentials\n", Verdict::Unknown},
      {"opencode_cli", true, "Credentials\n 99999999999999999999 credentials\n", Verdict::Unknown},
      {"opencode_cli", true, "Credentials\n +1\u00a0credential\n", Verdict::SignedIn},
      {"opencode_cli", true, "no section\n 2 credentials\n", Verdict::Unknown},
      {"opencode_cli", true, "Credentials\nEnvironment\n 2 credentials\n", Verdict::Unknown},
      {"opencode_cli", true, "Credentials\n\xff\xfe 3 credentials\n", Verdict::SignedIn},
      {"gemini_cli", true, "", Verdict::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(interpret_sign_in_output(c.kind, c.ok, c.out), c.expected) << c.kind << " " << c.out;
}

TEST(SignInCheck, RunsTheStatusCommands) {
  peers::TempDir bin;
  const std::string search = bin.path().string() + ":/usr/bin:/bin";
  struct Case {
    const char* kind;
    const char* body;
    SignInCheck expected;
  };
  const Case cases[] = {
      {"codex_cli", R"([ "$1 $2" = "login status" ] || exit 9)", {true}},
      {"codex_cli", "echo Logged in; exit 1", {false}},
      {"claude_cli", R"([ "$1 $2" = "auth status" ] && echo '{"loggedIn":true,"authMethod":"apiKey","email":"a@b"}')",
       {true, std::nullopt, "a@b"}},
      {"claude_cli", R"(echo '{"loggedIn":true,"email":7}')", {}},
      {"claude_cli", R"(echo '{"loggedIn":true}'; echo '{"loggedIn":true}')", {}},
      {"opencode_cli", R"([ "$1 $2 $3" = "auth list --pure" ] && printf 'Credentials\n 1 credentials\n')", {true}},
      // Ten megabytes of noise: read through, no verdict.
      {"opencode_cli", "head -c 10000000 /dev/zero | tr '\\0' x", {}},
      {"gemini_cli", "touch started", {}},
  };
  base::async::TestLoop loop;
  for (const auto& c : cases) {
    const auto exe = peers::write_agent_script(bin.path(), "agent", c.body);
    EXPECT_EQ(loop.run(check_sign_in(c.kind, exe.string(), search, std::nullopt, {&loop.clock()})), c.expected) << c.body;
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "started"));
  // A status command that hangs: unknown after three seconds, its group ended.
  const auto hanging = peers::write_agent_script(bin.path(), "hanging", "sleep 10 & echo $! > " + (bin / "pid").string() + "; wait");
  auto task = loop.spawn(check_sign_in("codex_cli", hanging.string(), search, std::nullopt, {&loop.clock()}));
  ASSERT_TRUE(loop.pump_until([&] { return fs::exists(bin / "pid") && fs::file_size(bin / "pid") > 0; }, 10s));
  loop.advance(3s);
  ASSERT_TRUE(loop.pump_until([&] { return task.done(); }, 10s));
  EXPECT_EQ(task.get(), SignInCheck{});
  std::ifstream pid_file(bin / "pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(loop.pump_until([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the grandchild outlived the check";
  EXPECT_EQ(loop.run(check_sign_in("codex_cli", (bin / "missing").string(), search, std::nullopt, {&loop.clock()})),
            SignInCheck{});
}

TEST(Detection, ListsTheUsersProgramsAndTheStarter) {
  peers::TempDir bin, resources;
  const std::string search = bin.path().string() + ":/usr/bin:/bin";
  peers::write_agent_script(bin.path(), "codex", "exit 0");
  const auto starter = peers::write_agent_script(resources.path(), "opencode", "echo 1.0.0");
  peers::ScopedEnv only("KORVEL_FORCE_BUNDLED_OPENCODE_ONLY", std::nullopt);
  base::async::TestLoop loop;
  ProbeSettings settings{&loop.clock()};

  auto list = loop.run(detect_runtimes(search, starter.string(), {}, false, settings));
  ASSERT_EQ(list.size(), 2u);
  RuntimeStatus codex;
  codex.type = codex.runtime_id = "codex_cli";
  codex.path = (bin / "codex").string();
  codex.logged_in = true;
  codex.login_command = "codex login";
  codex.update_command = "npm install -g @openai/codex@latest";
  EXPECT_EQ(list[0], codex);
  EXPECT_EQ(list[1], starter_status(starter.string()));

  // The starter found as the user's OpenCode is listed once, unmanaged.
  auto with_starter_folder =
      loop.run(detect_runtimes(resources.path().string() + ":" + search, starter.string(), {}, false, settings));
  ASSERT_EQ(with_starter_folder.size(), 2u);
  EXPECT_EQ(with_starter_folder[1].runtime_id, "opencode_cli");
  EXPECT_FALSE(with_starter_folder[1].managed);
  EXPECT_EQ(with_starter_folder[1].login_command, "opencode auth login");

  {
    peers::ScopedEnv only_starter("KORVEL_FORCE_BUNDLED_OPENCODE_ONLY", "1");
    EXPECT_EQ(loop.run(detect_runtimes(search, starter.string(), {}, false, settings)).size(), 1u);
    EXPECT_EQ(loop.run(detect_runtimes(search, starter.string(), {}, true, settings)).size(), 2u);
  }
  {
    peers::ScopedEnv no_starter("KORVEL_STARTER_OPENCODE_BIN", "");
    EXPECT_EQ(loop.run(detect_runtimes(search, "", {}, false, settings)).size(), 1u);
  }
  // The version switch: the first line as printed; garbage stays as printed, no version is empty.
  peers::write_agent_script(bin.path(), "claude", R"(case "$1" in --version) echo '2.1.290 (Claude Code)';; *) exit 1;; esac)");
  peers::write_agent_script(bin.path(), "opencode", R"(case "$1" in --version) printf '\377garbage\n';; *) exit 1;; esac)");
  auto probed = loop.run(detect_runtimes(search, starter.string(), {true, false}, false, settings));
  ASSERT_EQ(probed.size(), 4u);
  EXPECT_EQ(probed[0].version, "2.1.290 (Claude Code)");
  EXPECT_EQ(probed[0].logged_in, false);
  EXPECT_EQ(probed[1].version, "");
  EXPECT_EQ(probed[2].version, "\ufffdgarbage");
  EXPECT_EQ(probed[3].version, "1.0.0");

  EXPECT_FALSE(loop.run(detect_runtime_by_type(search, "gemini_cli", settings)));
  auto one = loop.run(detect_runtime_by_type(search, "opencode_cli", settings));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->path, (bin / "opencode").string());
  EXPECT_TRUE(user_runtimes_flag());
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_detect
