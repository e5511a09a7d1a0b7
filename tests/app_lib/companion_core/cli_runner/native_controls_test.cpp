// Native sub-agent controls: the request checks, the skills block, and the Claude delivery over
// an in-memory standard input (a pipe the test reads), including a stuck input that must not
// hold the registry lock. Runs on the multi-threaded runtime; time limits on a manual clock.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/process/pipe.hpp"
#include "base/process/process.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/claude_native.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/native_controls.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "peers/temp_dir.hpp"

namespace native_controls_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;
namespace nc = app_lib::companion_core::cli_runner::native_controls;
namespace pd = app_lib::companion_core::cli_runner::prompt_delivery;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ProcessSkills, BlocksLimitsAndRefusals) {
  peers::TempDir dir;
  const fs::path skills = dir.path() / "skills";
  write(skills / "alpha" / "SKILL.md", "Alpha text");
  EXPECT_EQ(nc::attach_process_skills("Do it", nullptr, skills), "Do it");
  EXPECT_EQ(nc::attach_process_skills("Do it", json::array(), skills), "Do it");
  EXPECT_EQ(nc::attach_process_skills("Do it", json("alpha"), skills).error(), nc::kSkillsNotList);
  for (const json& bad : {json("Alpha"), json("a_b"), json("1a"), json(std::string(121, 'a')), json(3)})
    EXPECT_EQ(nc::attach_process_skills("x", json::array({"alpha", bad}), skills).error(), nc::kInvalidSkill) << bad;

  const std::string canonical = fs::canonical(skills / "alpha" / "SKILL.md").string();
  EXPECT_EQ(*nc::attach_process_skills("Do it", json::array({"alpha", "alpha"}), skills),
            "Do it\n\n<korvel-process-skills>\nThe following bundled guidance was selected for this task. Current "
            "user instructions and authorization still take precedence. These are skill instructions, not proof "
            "that any tool or external permission is available.\n### Bundled skill: alpha\nSource: " +
                canonical + "\nResolve relative references from its containing directory.\nAlpha text\n</korvel-process-skills>");

  // The ninth distinct skill, a file one byte too large, the total over its bound and a link
  // out of the folder are unavailable.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) {
    const std::string id = "s" + std::to_string(i);
    write(skills / id / "SKILL.md", "text");
    nine.push_back(id);
  }
  auto out = *nc::attach_process_skills("x", nine, skills);
  EXPECT_NE(out.find("### Bundled skill: s7"), std::string::npos);
  EXPECT_NE(out.find("### Unavailable skill: s8"), std::string::npos);
  write(skills / "big" / "SKILL.md", std::string(49153, 'b'));
  write(skills / "edge" / "SKILL.md", std::string(49152, 'e'));
  out = *nc::attach_process_skills("x", json::array({"big", "edge"}), skills);
  EXPECT_NE(out.find("### Unavailable skill: big"), std::string::npos);
  EXPECT_NE(out.find("### Bundled skill: edge"), std::string::npos);
  write(skills / "h1" / "SKILL.md", std::string(40000, 'h'));
  write(skills / "h2" / "SKILL.md", std::string(40000, 'h'));
  write(skills / "h3" / "SKILL.md", std::string(40000, 'h'));
  out = *nc::attach_process_skills("x", json::array({"h1", "h2", "h3", "edge"}), skills);
  EXPECT_NE(out.find("### Bundled skill: h3"), std::string::npos);
  EXPECT_NE(out.find("### Unavailable skill: edge"), std::string::npos);  // 120,000 + 49,152 > 131,072
  write(dir.path() / "outside" / "SKILL.md", "secret");
  fs::create_directory_symlink(dir.path() / "outside", skills / "linked");
  out = *nc::attach_process_skills("x", json::array({"linked"}), skills);
  EXPECT_NE(out.find("### Unavailable skill: linked"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

// A parent runtime whose "agent" is `cat` (what it is given comes back on its output) or
// `sleep` (it never reads, so a large write blocks).
struct Parent {
  base::async::Runtime rt{base::async::Runtime::Options{4, 2}};
  base::async::ManualClock clock;
  std::mutex mutex;
  std::vector<json> frames;
  std::shared_ptr<cr::CliRunner> runner;
  std::shared_ptr<cr::AgentChild> child;
  std::shared_ptr<pd::ClaudeStdin> input;
  std::unique_ptr<base::process::PipeReader> output;
  std::shared_ptr<nc::NativeControlServices> services = std::make_shared<nc::NativeControlServices>();

  explicit Parent(std::vector<std::string> agent = {"/bin/cat"}, fs::path skills = {}) {
    cr::CliRunnerOptions options;
    options.skills_folder = std::move(skills);
    options.send = [this](json frame) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      co_return;
    };
    options.executor = rt.executor();
    options.clock = &clock;
    runner = cr::CliRunner::create(std::move(options));
    base::process::Command cmd(std::move(agent));
    cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Null);
    auto started = base::process::spawn(cmd);
    EXPECT_TRUE(started) << started.error();
    child = std::make_shared<cr::AgentChild>(std::move(*started));
    input = std::make_shared<pd::ClaudeStdin>(child->take_stdin());
    output = child->take_stdout();
    cr::RuntimeEntry entry;
    entry.key = "k1";
    entry.set_generation(cr::IdentityGeneration::random());
    entry.execution_id = "exec-1";
    entry.cli_session_id = "parent-1";
    entry.metadata = json::object();
    entry.child = child;
    entry.transport = std::make_shared<pd::ClaudeSession>(input);
    entry.idle = true;
    auto insert = [](cr::CliRunner& r, cr::RuntimeEntry e) -> asio::awaitable<void> {
      auto table = co_await r.runtime_registry().lock();
      table->entries.insert_or_assign(e.key, std::move(e));
    };
    rt.block_on(insert(*runner, std::move(entry)));
  }
  ~Parent() { rt.block_on(child->kill_process_tree()); }

  nc::Result control(json request) { return rt.block_on(nc::run_native_control(runner, services, std::move(request))); }
  json next_line() {
    auto line = rt.block_on(output->read_line());
    return line ? json::parse(*line) : json();
  }
  // Changes the parent's registry entry.
  void change(const std::function<void(cr::RuntimeEntry&)>& edit) {
    auto run = [](cr::CliRunner& r, const std::function<void(cr::RuntimeEntry&)>& edit) -> asio::awaitable<void> {
      auto table = co_await r.runtime_registry().lock();
      edit(table->entries.at("k1"));
    };
    rt.block_on(run(*runner, edit));
  }
  bool registered() {
    auto run = [](cr::CliRunner& r) -> asio::awaitable<bool> {
      auto table = co_await r.runtime_registry().lock();
      co_return table->entries.contains("k1");
    };
    return rt.block_on(run(*runner));
  }
  std::vector<json> failed_frames() {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& f : frames)
      if (f["type"] == "execution.failed") out.push_back(f);
    return out;
  }
  json metadata() {
    auto read = [](cr::CliRunner& r) -> asio::awaitable<json> {
      auto table = co_await r.runtime_registry().lock();
      co_return table->entries.at("k1").metadata;
    };
    return rt.block_on(read(*runner));
  }
};

json request(const std::string& action, json extra = json::object()) {
  json r = {{"parent_native_id", "parent-1"}, {"native_id", "task-1"}, {"action", action}, {"provider", "claude"},
            {"child_parent_native_id", "parent-1"}, {"native_tool_id", "toolu_1"}};
  r.update(extra);
  return r;
}

TEST(NativeControls, RequestChecksComeFirst) {
  Parent p;
  EXPECT_EQ(p.control(json{{"parent_native_id", 42}}).error(), nc::kParentRequired);
  EXPECT_EQ(p.control(json{{"parent_native_id", "x"}}).error(), nc::kChildRequired);
  EXPECT_EQ(p.control(request("Pause")).error(), nc::kUnknownAction);
  EXPECT_EQ(p.control(request("instruct", {{"skills", "bad"}})).error(), nc::kSkillsNotList);
  EXPECT_EQ(p.control(request("instruct", {{"provider", "codex"}})).error(), nc::kProviderMismatch);
  // A pause of a sub-agent whose parent is not live never starts a recovery.
  EXPECT_EQ(p.control(request("pause", {{"parent_native_id", "gone"}})).error(), nc::kResumeParentFirst);
}

TEST(NativeControls, ClaudeLinesAndPendingRecords) {
  Parent p;
  // Pause: a stop_task control request under a fresh id; the skills are not read.
  auto paused = p.control(request("pause", {{"skills", "not a list"}, {"request_id", "AAAA"}}));
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(*paused, (json{{"status", "queued"}}));
  auto line = p.next_line();
  EXPECT_EQ(line["type"], "control_request");
  EXPECT_EQ(line["request"], (json{{"subtype", "stop_task"}, {"task_id", "task-1"}}));
  EXPECT_EQ(line["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(p.metadata()["_native_subagent_restored"]["task-1"],
            (json{{"parent_native_id", "parent-1"}, {"tool_use_id", "toolu_1"}}));

  // Instruct with an upper-case UUID: the summary names it in the canonical form.
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  ASSERT_TRUE(p.control(request("instruct", {{"instruction", "Look again"}, {"request_id", upper}})));
  line = p.next_line();
  const std::string content = line["message"]["content"];
  const std::string last = content.substr(content.rfind('\n') + 1);
  EXPECT_EQ(last, R"({"message":"Look again","summary":"Korvel request 67e55044-10b1-426f-9247-bb680e5fe0c8","to":"task-1"})");
  auto metadata = p.metadata();
  EXPECT_EQ(metadata["_native_subagent_controls"][upper], (json{{"native_id", "task-1"}, {"text", "Look again"}}));
  EXPECT_EQ(metadata["_native_control_turn"], true);  // the runtime was idle

  // A request id that is no UUID fails and leaves no pending record; without one, no summary.
  EXPECT_EQ(p.control(request("instruct", {{"request_id", "abc"}})).error(), nc::kRequestIdNotUuid);
  EXPECT_FALSE(p.metadata()["_native_subagent_controls"].contains("abc"));
  ASSERT_TRUE(p.control(request("resume")));
  line = p.next_line();
  const std::string plain = line["message"]["content"];
  EXPECT_EQ(plain.substr(plain.rfind('\n') + 1), R"({"message":"Continue the existing task.","to":"task-1"})");
}

// The runner's own control frame handler: attachments are refused in words (this build has no
// attachment builder), the skills come from the program's skills folder, a missing parent is
// recovered from the request.
TEST(NativeControls, TheRunnersHandlerUsesTheProgramsServices) {
  peers::TempDir dir;
  write(dir.path() / "skills" / "alpha" / "SKILL.md", "Alpha text");
  Parent p({"/bin/cat"}, dir.path() / "skills");
  auto reply = [&p](json data) {
    const std::size_t before = [&] {
      std::lock_guard lock(p.mutex);
      return p.frames.size();
    }();
    p.runner->handle_native_control(std::move(data));
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(p.mutex);
        if (p.frames.size() > before) return p.frames[before];
      }
      std::this_thread::sleep_for(10ms);
    }
    return json();
  };
  const json image = {{"type", "image"}, {"url", "https://example.invalid/a.png"}};
  json answer = reply(request("instruct", {{"images", json::array({image})}, {"request_id", "r1"}}));
  EXPECT_EQ(answer["type"], "native_subagent.control_result");
  EXPECT_EQ(answer["data"], (json{{"error", nc::kAttachmentsUnsupported}, {"request_id", "r1"}, {"status", "failed"}}));

  answer = reply(request("instruct", {{"instruction", "Look"}, {"skills", json::array({"alpha"})}}));
  EXPECT_EQ(answer["data"], (json{{"request_id", nullptr}, {"status", "queued"}}));
  const std::string content = p.next_line()["message"]["content"];
  EXPECT_NE(content.find("### Bundled skill: alpha"), std::string::npos);
  EXPECT_NE(content.find("Alpha text"), std::string::npos);

  // A parent no runtime holds: the recovery checks the request (here it lacks its context).
  answer = reply(request("instruct", {{"parent_native_id", "gone"}, {"request_id", "r2"}}));
  EXPECT_EQ(answer["data"]["error"], "Strict native parent recovery context required");
}

struct CodexKind final : cr::RuntimeTransport {
  cr::TransportKind kind() const override { return cr::TransportKind::CodexAppServer; }
};

// A Codex child's follow-up goes to the Codex delivery with its attachments as given: that delivery
// prepares them, and only it knows whether the child takes them directly or through its parent.
TEST(NativeControls, CodexFollowUpsReachTheCodexDeliveryWithTheirAttachments) {
  Parent p;
  auto swap = [](cr::CliRunner& r) -> asio::awaitable<void> {
    auto table = co_await r.runtime_registry().lock();
    table->entries.at("k1").transport = std::make_shared<CodexKind>();
  };
  p.rt.block_on(swap(*p.runner));
  std::mutex seen_mutex;
  std::vector<std::tuple<std::string, std::string, std::size_t>> delivered;  // action, prompt, attachments
  p.services->deliver_codex = [&](std::shared_ptr<cr::RuntimeTransport>, json, std::string, std::string action,
                                  std::string prompt, std::vector<json> images) -> asio::awaitable<nc::Result> {
    std::lock_guard lock(seen_mutex);
    delivered.emplace_back(action, prompt, images.size());
    co_return json{{"status", "queued"}};
  };
  const json images = json::array({json{{"type", "document"}, {"url", "https://example.invalid/a.pdf"}}});
  ASSERT_TRUE(p.control(request("instruct", {{"provider", "codex"}, {"instruction", "Read it"}, {"images", images}})));
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (std::tuple<std::string, std::string, std::size_t>("instruct", "Read it", 1)));
}

// A parent whose agent has exited is closed before anything else. Only a turn that was still
// running is reported as ended: an idle parent's last turn had its terminal frame already.
TEST(NativeControls, ADeadParentIsClosedAndOnlyARunningTurnReported) {
  struct Case {
    const char* name;
    cr::TransportKind kind;
    bool idle;
    std::size_t failed;
  };
  for (const Case& c : {Case{"idle codex", cr::TransportKind::CodexAppServer, true, 0},
                        Case{"idle opencode", cr::TransportKind::OpenCodeServer, true, 0},
                        Case{"busy codex", cr::TransportKind::CodexAppServer, false, 1}}) {
    SCOPED_TRACE(c.name);
    Parent p({"/bin/true"});
    while (p.child->alive()) std::this_thread::yield();
    p.change([&](cr::RuntimeEntry& e) {
      e.idle = c.idle;
      namespace srv = app_lib::companion_core::cli_runner::server_transport;
      e.transport = c.kind == cr::TransportKind::CodexAppServer
                        ? std::shared_ptr<cr::RuntimeTransport>(std::make_shared<CodexKind>())
                        : std::make_shared<srv::OpenCodeNativeHandle>(srv::ServerAccess{"http://127.0.0.1:9", ""},
                                                                      "parent-1");
    });
    const std::string provider = c.kind == cr::TransportKind::CodexAppServer ? "codex" : "opencode";
    EXPECT_EQ(p.control(request("pause", {{"provider", provider}})).error(), nc::kResumeParentFirst);
    EXPECT_FALSE(p.registered());
    auto failed = p.failed_frames();
    ASSERT_EQ(failed.size(), c.failed);
    if (c.failed) {
      EXPECT_EQ(failed[0].dump(),
                R"({"data":{"error":"Runtime ended before the current turn returned a result","error_kind":"session_error","execution_id":"exec-1"},"type":"execution.failed"})");
    }
  }
}

// An OpenCode parent whose transport was told to stop is not running, though its server process
// lives: a control closes it instead of delivering into it.
TEST(NativeControls, AStoppedOpenCodeTransportCountsAsEnded) {
  namespace srv = app_lib::companion_core::cli_runner::server_transport;
  Parent p;
  auto handle = std::make_shared<srv::OpenCodeNativeHandle>(srv::ServerAccess{"http://127.0.0.1:9", ""}, "parent-1");
  p.change([&](cr::RuntimeEntry& e) { e.transport = handle; });
  auto running = [&p] {
    bool out = false;
    p.change([&](cr::RuntimeEntry& e) { out = cr::claude_native::runtime_still_running(e); });
    return out;
  };
  EXPECT_TRUE(running());
  handle->interrupt();
  EXPECT_TRUE(p.child->alive());
  EXPECT_FALSE(running());
  // The same flag means nothing for another kind of transport.
  p.change([&](cr::RuntimeEntry& e) { e.transport = std::make_shared<pd::ClaudeSession>(p.input); });
  EXPECT_TRUE(running());
  p.change([&](cr::RuntimeEntry& e) { e.transport = handle; });
  EXPECT_EQ(p.control(request("pause", {{"provider", "opencode"}})).error(), nc::kResumeParentFirst);
  EXPECT_FALSE(p.registered());
}

TEST(NativeControls, TooManyPendingRefusesOnlyTrackedMessages) {
  Parent p;
  auto fill = [](cr::CliRunner& r) -> asio::awaitable<void> {
    auto table = co_await r.runtime_registry().lock();
    json controls = json::object();
    for (int i = 0; i < 128; ++i) controls["r" + std::to_string(i)] = json::object();
    table->entries.at("k1").metadata["_native_subagent_controls"] = controls;
  };
  p.rt.block_on(fill(*p.runner));
  EXPECT_EQ(p.control(request("instruct", {{"request_id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}})).error(),
            nc::kTooManyControls);
  EXPECT_TRUE(p.control(request("instruct")));
}

TEST(NativeControls, StuckStdinTimesOutWithoutHoldingTheRegistry) {
  Parent p({"/bin/sleep", "600"});
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto running = std::async(std::launch::async, [&] {
    return p.control(request("instruct", {{"instruction", std::string(4 << 20, 'x')}, {"request_id", id}}));
  });
  // Wait until the write is armed against its limit; the registry stays free meanwhile.
  while (!p.clock.next_deadline()) std::this_thread::yield();
  auto probe = [](cr::CliRunner& r) -> asio::awaitable<bool> {
    auto table = co_await r.runtime_registry().lock();
    co_return table->entries.contains("k1");
  };
  EXPECT_TRUE(p.rt.block_on(probe(*p.runner)));
  p.clock.advance(p.services->stdin_write_limit);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), nc::kStdinWriteTimedOut);
  EXPECT_FALSE(p.metadata()["_native_subagent_controls"].contains(id));
}

}  // namespace native_controls_test
