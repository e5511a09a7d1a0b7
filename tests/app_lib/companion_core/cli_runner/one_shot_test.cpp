// One-shot task refinement against a fake `claude` that records its arguments.
#include "app_lib/companion_core/cli_runner/one_shot.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/async/event.hpp"
#include "base/async/test_loop.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace os = app_lib::companion_core::cli_runner::one_shot;

// A fake claude: writes each argument on its own NUL-ended record to args.bin, then runs `body`.
std::string fake_claude(const peers::TempDir& dir, const std::string& body) {
  const auto path = dir / "claude";
  std::ofstream script(path);
  script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << (dir / "args.bin").string() << "'\n"
         << body << "\n";
  script.close();
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::vector<std::string> recorded_args(const peers::TempDir& dir) {
  std::ifstream in(dir / "args.bin", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

struct Refinement {
  base::async::TestLoop loop;
  std::vector<json> sent;

  os::RefineJob job(std::string program, std::string prompt = "You extract...\n\"\"\"\nfix it\n\"\"\"") {
    os::RefineJob j;
    j.program = std::move(program);
    j.prompt = std::move(prompt);
    j.search_path = "/usr/bin:/bin";
    j.request_id = "r1";
    j.clock = &loop.clock();
    j.send = [this](json frame) -> asio::awaitable<void> {
      sent.push_back(std::move(frame));
      co_return;
    };
    return j;
  }
};

TEST(TaskRefinement, RunsWithoutToolsOrPermissionBypassAndAnswers) {
  peers::TempDir dir;
  Refinement r;
  const std::string prompt = "line one\n--permission-mode bypassPermissions\n\"quoted\" $(not run)";
  auto program = fake_claude(dir, R"(echo 'Sure: {"title":"  Fix the login  ","description":" Details "} done')");
  r.loop.run(os::refine_task_one_shot(r.job(program, prompt)));
  auto args = recorded_args(dir);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "--print");
  EXPECT_EQ(args[1], prompt);  // one argument, passed as it is
  EXPECT_EQ(std::count(args.begin(), args.end(), "bypassPermissions"), 0);
  auto tools = std::find(args.begin(), args.end(), "--tools");
  ASSERT_NE(tools, args.end());
  EXPECT_EQ(*(tools + 1), "");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].dump(),
            R"({"data":{"description":"Details","ok":true,"request_id":"r1","title":"Fix the login"},"type":"task.refined"})");
}

TEST(TaskRefinement, FailuresAnswerNotOk) {
  struct Case {
    std::string body;
    std::string warning;  // empty: no warning
  };
  for (const auto& c : std::vector<Case>{
           {"printf '  \\n\\t'", "task.refine failed: CLI returned empty output"},
           {"echo '{\"title\":\"x\"}'; exit 3", "task.refine failed: CLI exited with code 3"},
           {"echo 'no object here'", ""},
           {"echo '{\"title\":5,\"description\":\"d\"}'", ""},
       }) {
    SCOPED_TRACE(c.body);
    peers::TempDir dir;
    Refinement r;
    peers::LogCapture logs;
    r.loop.run(os::refine_task_one_shot(r.job(fake_claude(dir, c.body))));
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0]["data"]["ok"], false);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.count(c.warning), 1);
    }
  }
  Refinement missing;
  peers::LogCapture logs;
  missing.loop.run(os::refine_task_one_shot(missing.job("/nonexistent/claude")));
  ASSERT_EQ(missing.sent.size(), 1u);
  EXPECT_EQ(logs.count("task.refine failed: spawn CLI: No such file or directory (os error 2)"), 1);
}

asio::awaitable<void> refine_then_set(os::RefineJob job, std::shared_ptr<base::async::Event> done) {
  auto running = os::refine_task_one_shot(std::move(job));
  co_await std::move(running);
  done->set();
}

TEST(TaskRefinement, RunPastItsLimitIsEndedAndAnswered) {
  peers::TempDir dir;
  Refinement r;
  peers::LogCapture logs;
  auto done = std::make_shared<base::async::Event>();
  auto task = r.loop.spawn(refine_then_set(r.job(fake_claude(dir, "sleep 60")), done));
  r.loop.advance(25s);
  r.loop.run(done->wait());
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0]["data"]["ok"], false);
  EXPECT_EQ(logs.count("task.refine failed: CLI timed out after 25s"), 1);
}

TEST(TaskRefinement, JsonObjectExtraction) {
  struct Case {
    std::string text;
    std::optional<json> object;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"title":"a}b"})", json{{"title", "a}b"}}},
           {R"(before {"title":"t"} after)", json{{"title", "t"}}},
           {R"(before {"title":"a}b"} after)", std::nullopt},
           {"[1,2]", std::nullopt},
           {"{ unclosed", std::nullopt},
           {"no braces", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(os::extract_json_object(c.text), c.object);
  }
}

TEST(TaskRefinement, TitleShortening) {
  const std::string eighty(80, 'a');
  std::string spaced = std::string(60, 'b') + " " + std::string(20, 'c');  // 81 bytes, blank at 60
  EXPECT_EQ(os::shorten_title(eighty), eighty);
  EXPECT_EQ(os::shorten_title(spaced), std::string(60, 'b') + "...");
  EXPECT_EQ(os::shorten_title(std::string(100, 'x')), std::string(77, 'x') + "...");
  // A character across byte 77 is not split.
  std::string multi = std::string(76, 'y') + "\xE2\x82\xAC" + std::string(10, 'z');
  EXPECT_EQ(os::shorten_title(multi), std::string(76, 'y') + "...");
}

}  // namespace
