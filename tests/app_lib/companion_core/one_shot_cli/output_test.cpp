#include "app_lib/companion_core/one_shot_cli/output.hpp"

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"

namespace app_lib::companion_core::one_shot_cli::output {
namespace {

using namespace std::chrono_literals;

std::string result(const FinalMessage& message) { return message ? "message: " + *message : "failure: " + message.error(); }

TEST(OneShotOutput, CodexFinalMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"first\"}}\r\n"
       "not json\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"thinking\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agentMessage\",\"text\":\" second \"}}",
       "message:  second "},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n"
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"Rate limit reached\"}}\n",
       "failure: quota_exhausted"},
      {"{\"type\":\"error\",\"message\":\"boom\"}", "failure: extraction_failed"},
      // Codex's notices of a stream it retries are not the end of the turn.
      {"{\"type\":\"error\",\"message\":\"Reconnecting... 2/5 (stream disconnected before completion)\"}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"So hi.\"}}",
       "message: So hi."},
      {"{\"type\":\"error\",\"message\":\"Reconnecting... 5/5 (timed out)\"}\n", "failure: Codex returned no final message"},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\"}}",
       "failure: Codex returned no final message"},
      {"{\"type\":\"item.completed\"}\n", "failure: Codex returned no final message"},
      // A line nested deeper than the reader takes is skipped like any line that is not JSON.
      {"{\"type\":\"error\",\"message\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"after\"}}",
       "message: after"},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(result(codex_final_message(out)), expected) << out;
}

TEST(OneShotOutput, OpenCodeFinalMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"text\",\"part\":{\"type\":\"text\",\"text\":\"one\"}}\n"
       "{\"type\":\"tool\",\"part\":{\"type\":\"tool\",\"text\":\"ignored\"}}\n"
       "{\"type\":\"message.part.updated\",\"properties\":{\"part\":{\"type\":\"text\",\"text\":\"two\"}}}\n"
       "{\"type\":\"step\",\"text\":5}\n",
       "message: two"},
      {"{\"type\":\"x\",\"text\":\"own text\"}", "message: own text"},
      {"{\"type\":\"session.error\",\"error\":\"Model not found\"}", "failure: model_unavailable"},
      {"{\"type\":\"tool\",\"part\":{\"type\":\"tool\"}}", "failure: OpenCode returned no final message"},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(result(opencode_final_message(out)), expected) << out;
}

TEST(OneShotOutput, JudgesTheExitAndTheKind) {
  EXPECT_EQ(result(judge_output({"", "Error: not logged in", 2}, OneShotKind::Claude)),
            "failure: authentication_required; exit=2");
  EXPECT_EQ(result(judge_output({"", "", -1}, OneShotKind::Codex)), "failure: extraction_failed; exit=-1");
  EXPECT_EQ(result(judge_output({"  hello \n", "", 0}, OneShotKind::Claude)), "message: hello");
  EXPECT_EQ(result(judge_output({"", "", 0}, OneShotKind::Claude)), "message: ");
  EXPECT_EQ(result(judge_output({"ab\xFF", "", 0}, OneShotKind::Claude)), "message: ab\xEF\xBF\xBD");
  // Each coded failure classifies to its own code again.
  EXPECT_EQ(classify_failure("quota_exhausted; exit=1"), "quota_exhausted");
  EXPECT_EQ(classify_failure("invalid_runner_config; exit=2"), "invalid_runner_config");
  EXPECT_EQ(classify_failure(kCodexNoMessage), "invalid_output");
}

TEST(OneShotOutput, ClassifierOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"RATE LIMIT", "quota_exhausted"},
      {"FORBIDDEN", "provider_access_denied"},
      {"model not found", "model_unavailable"},
      {"spawn memory Claude CLI: program not found", "runner_unavailable"},
      {"spawn memory Claude CLI: bad thing", "runner_unavailable"},
      {"it did spawn something", "extraction_failed"},
      {"unexpected argument and not found", "invalid_runner_config"},
      {"timed out and cancelled", "timeout"},
      {"the output", "invalid_output"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_failure(text), code) << text;
}

TEST(OneShotOutput, RunsAProgramToItsFinalMessage) {
  base::async::TestLoop loop;
  auto command = [](std::string script) {
    base::process::Command c;
    c.argv = {"/bin/sh", "-c", std::move(script)};
    return c;
  };
  const auto deadline = loop.clock().now() + 60s;
  auto codex = loop.run(final_message(
      command(R"(cat >/dev/null; echo '{"type":"item.completed","item":{"type":"agent_message","text":"done"}}')"),
      "test Codex", std::string("input"), deadline, process::CancelSignal(), OneShotKind::Codex, loop.clock()));
  EXPECT_EQ(result(codex), "message: done");
  auto missing = loop.run(final_message(command("x"), "test Claude", std::nullopt, deadline, process::CancelSignal(),
                                        OneShotKind::Claude, loop.clock()));
  EXPECT_EQ(result(missing), "failure: runner_unavailable; exit=127");
  base::process::Command nowhere;
  nowhere.argv = {"/nonexistent/korvel-agent"};
  nowhere.search_path = false;
  auto unstarted = loop.run(final_message(std::move(nowhere), "test Claude", std::nullopt, deadline,
                                          process::CancelSignal(), OneShotKind::Claude, loop.clock()));
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_TRUE(unstarted.error().starts_with("spawn test Claude CLI: ")) << unstarted.error();
}

}  // namespace
}  // namespace app_lib::companion_core::one_shot_cli::output
