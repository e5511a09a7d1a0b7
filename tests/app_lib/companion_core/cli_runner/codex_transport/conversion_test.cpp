// Pure conversions of the Codex transport: turn and item events into stream events, prompts into
// turn input, streamed message text and the context usage record.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app_lib/companion_core/cli_runner/codex_transport/event_conversion.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace {

using nlohmann::json;
namespace ct = app_lib::companion_core::cli_runner::codex_transport;

json convert(const char* event) {
  auto out = ct::convert_turn_event(json::parse(event));
  return json(out);
}

TEST(CodexConversion, TurnEventsBecomeOneResult) {
  struct Case {
    const char* event;
    const char* expected;
  } cases[] = {
      {R"({"type":"turn.completed"})", R"([{"session_id":"","subtype":"success","type":"result","usage":{}}])"},
      {R"({"type":"turn.completed","thread_id":"t","usage":null})",
       R"([{"session_id":"t","subtype":"success","type":"result","usage":null}])"},
      {R"({"type":"error"})",
       R"([{"error":"Codex error","error_kind":"unknown","is_error":true,"result":"Codex error","subtype":"error_during_execution","type":"result"}])"},
      {R"({"type":"turn.failed","error":{"message":"Codex turn failed","codexErrorInfo":"contextWindowExceeded"}})",
       R"([{"error":"Codex turn failed","error_kind":"context_window_exceeded","is_error":true,"result":"Codex turn failed","subtype":"error_during_execution","type":"result"}])"},
      // The classifier names every context-window overflow one way, whatever the agent's word.
      {R"({"type":"turn.failed","error":{"message":"context_length_exceeded: input too long","codexErrorInfo":null}})",
       R"([{"error":"context_length_exceeded: input too long","error_kind":"context_window_exceeded","is_error":true,"result":"context_length_exceeded: input too long","subtype":"error_during_execution","type":"result"}])"},
      {R"({"type":"something"})", "[]"},
      {R"({"type":"item.started","item":{"type":"agent_message","text":"hi"}})", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.event), json::parse(c.expected)) << c.event;
  }
}

TEST(CodexConversion, ItemsBecomeTextToolUseAndResults) {
  struct Case {
    const char* event;
    const char* expected;
  } cases[] = {
      {R"({"type":"item.completed","_streaming":true,"item":{"type":"agent_message","id":"m","text":"Hel","phase":"final_answer"}})",
       R"([{"_streaming":true,"item_id":"m","message":{"content":[{"text":"Hel","type":"text"}]},"phase":"final_answer","type":"assistant"}])"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":" ","phase":"other"}})",
       R"([{"_streaming":false,"message":{"content":[{"text":" ","type":"text"}]},"type":"assistant"}])"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":""}})", "[]"},
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"c","command":"ls","description":" ","title":"T","status":"completed","exit_code":null,"exitCode":1,"aggregated_output":"o"}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"c","input":{"command":"ls","title":"T"},"name":"Bash","type":"tool_use"}]},"type":"assistant"},{"content":[{"text":"o","type":"text"}],"is_error":false,"tool_use_id":"c","type":"tool_result"}])"},
      // As the app server (codex-cli 0.177.3) sends a finished command.
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"call_3","command":"/bin/bash -lc 'cat hello.txt'","cwd":"/p","processId":"70809","source":"unifiedExecStartup","status":"completed","commandActions":[{"type":"read","command":"cat hello.txt","name":"hello.txt","path":"/p/hello.txt"}],"aggregatedOutput":"hello\n","exitCode":0,"durationMs":0}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"call_3","input":{"command":"/bin/bash -lc 'cat hello.txt'"},"name":"Bash","type":"tool_use"}]},"type":"assistant"},{"content":[{"text":"hello\n","type":"text"}],"is_error":false,"tool_use_id":"call_3","type":"tool_result"}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"c","command":"ls","status":"completed","aggregated_output":"snake","aggregatedOutput":"camel"}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"c","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]},"type":"assistant"},{"content":[{"text":"snake","type":"text"}],"is_error":false,"tool_use_id":"c","type":"tool_result"}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"c","command":"ls","status":"completed","exitCode":2}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"c","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]},"type":"assistant"},{"content":[{"text":"","type":"text"}],"is_error":true,"tool_use_id":"c","type":"tool_result"}])"},
      {R"({"type":"item.started","item":{"type":"command_execution","id":"c","command":"ls","status":"inProgress"}})",
       R"([{"message":{"content":[{"id":"c","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]},"type":"assistant"}])"},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","id":"x","server":"fs","tool":"read","result":{"content":[{"text":"a"},{"x":1},{"text":"b"}]},"success":false}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"x","input":{},"name":"fs__read","type":"tool_use"}]},"type":"assistant"},{"content":[{"text":"a\nb","type":"text"}],"is_error":true,"tool_use_id":"x","type":"tool_result"}])"},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","id":"x","tool":"read","error":"boom"}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"x","input":{},"name":"read","type":"tool_use"}]},"type":"assistant"},{"content":[{"text":"\"boom\"","type":"text"}],"is_error":true,"tool_use_id":"x","type":"tool_result"}])"},
      {R"({"type":"item.completed","item":{"type":"web_search","id":"w","status":"failed","action":{"type":"open_page"}}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"w","input":{"action":{"type":"open_page"},"description":"open page","query":""},"name":"WebSearch","type":"tool_use"}]},"type":"assistant"},{"content":[],"is_error":true,"tool_use_id":"w","type":"tool_result"}])"},
      {R"({"type":"item.completed","item":{"type":"file_change","changes":[{"kind":"add","path":"a"},{"path":"b"}]}})",
       R"([{"_tool_completed":true,"message":{"content":[{"id":"","input":{"description":"add a, change b"},"name":"Edit","type":"tool_use"}]},"type":"assistant"}])"},
      {R"({"type":"item.started","item":{"type":"collab_tool_call","id":"k","tool":"spawn_agent","description":"x"}})",
       R"([{"message":{"content":[{"id":"k","input":{"description":"spawn agent: completed","tool":"spawn_agent"},"name":"Collaboration","type":"tool_use"}]},"type":"assistant"}])"},
      {R"({"type":"item.started","item":{"type":"subagent_activity","id":"s","agent_path":5,"agentPath":"p"}})",
       R"([{"message":{"content":[{"id":"s","input":{"agentPath":"p","agent_path":5,"description":"Agent: updated"},"name":"Subagent","type":"tool_use"}]},"type":"assistant"}])"},
      {R"({"type":"item.completed","item":{"type":"reasoning","id":"r"}})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.event), json::parse(c.expected)) << c.event;
}

TEST(CodexConversion, NormalizedItems) {
  EXPECT_EQ(ct::normalize_codex_item(json::object()), json::parse(R"({"type":""})"));
  EXPECT_EQ(ct::normalize_codex_item(json::parse(R"({"type":"collabAgentToolCall"})")),
            json::parse(R"({"type":"collab_tool_call"})"));
  EXPECT_EQ(ct::normalize_codex_item(json::parse(R"({"type":"novel"})")), json::parse(R"({"type":"novel"})"));
  EXPECT_EQ(ct::normalize_codex_item(json::parse(
                R"({"type":"dynamicToolCall","contentItems":[{"type":"inputText","text":"t"},{"type":"image","u":1}]})")),
            json::parse(R"({"type":"mcp_tool_call","contentItems":[{"type":"inputText","text":"t"},{"type":"image","u":1}],
                           "result":{"content":[{"type":"text","text":"t"},{"type":"image","u":1}]}})"));
}

TEST(CodexConversion, PromptsBecomeTurnInput) {
  struct Case {
    const char* prompt;
    const char* expected;
  } cases[] = {
      {R"("hello")", R"([{"text":"hello","text_elements":[],"type":"text"}])"},
      {"[]", R"([{"text":"","text_elements":[],"type":"text"}])"},
      {R"([{"type":"image"}])", R"([{"type":"image","url":"data:image/png;base64,"}])"},
      {R"([{"type":"image","source":{"media_type":"image/jpeg","data":"QUJD"}}])",
       R"([{"type":"image","url":"data:image/jpeg;base64,QUJD"}])"},
      {R"([{"type":"text","text":"a","text_elements":"x"}])", R"([{"text":"a","text_elements":"x","type":"text"}])"},
      {R"(["abc",5])",
       R"([{"text":"\"abc\"","text_elements":[],"type":"text"},{"text":"5","text_elements":[],"type":"text"}])"},
      {R"({"text":5,"other":"y"})", R"([{"text":"","text_elements":[],"type":"text"}])"},
      {"null", R"([{"text":"null","text_elements":[],"type":"text"}])"},
      {R"([{"type":"document","name":"a"}])",
       R"([{"text":"{\"name\":\"a\",\"type\":\"document\"}","text_elements":[],"type":"text"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(ct::build_turn_input(json::parse(c.prompt))), json::parse(c.expected)) << c.prompt;
}

TEST(CodexConversion, MessageTextMergeAndCollapse) {
  EXPECT_EQ(ct::merge_agent_message_delta("Hello", "Hello world"), "Hello world");
  EXPECT_EQ(ct::merge_agent_message_delta("Hello world", "Hello"), "Hello world");
  EXPECT_EQ(ct::merge_agent_message_delta("Hello", "lo wor"), "Hellolo wor");
  EXPECT_EQ(ct::merge_agent_message_delta("Let me check", " check the file"), "Let me check the file");
  EXPECT_EQ(ct::merge_agent_message_delta("Hello worldwide", "wide web"), "Hello worldwidewide web");
  EXPECT_EQ(ct::collapse_repeated_prefix("I'll I'll check I'll check the logs now."), "I'll check the logs now.");
  EXPECT_EQ(ct::collapse_repeated_prefix("We can We can go there"), "We can We can go there");
  EXPECT_EQ(ct::collapse_repeated_prefix("Yes. Yes we can do it"), "Yes. Yes we can do it");
  EXPECT_EQ(ct::collapse_repeated_prefix("a a a"), "a a a");
  EXPECT_EQ(ct::collapse_repeated_prefix("I'll\nI'll check\nI'll check the logs"), "I'll check the logs");
  EXPECT_EQ(ct::agent_message_delta_text(json::parse(R"({"delta":{"text":5,"content":"X"},"text":"Y"})")), "Y");
  EXPECT_EQ(ct::agent_message_delta_text(json::parse(R"({"text":5,"content":"X"})")), std::nullopt);
  EXPECT_EQ(ct::notification_item_id(json::parse(R"({"itemId":3,"item_id":"X"})"), json()), "agent_message");
  EXPECT_EQ(ct::notification_item_id(json::parse(R"({"threadId":"X"})"), json::object()), "X");
}

// The merge and the collapse, word for word as they are defined, to check the fast forms against
// on texts that stress them: few distinct words, many repeats, mixed case and punctuation.
std::string reference_merge(const std::string& accumulated, const std::string& delta) {
  if (accumulated.empty() || delta.starts_with(accumulated)) return delta;
  if (accumulated.starts_with(delta)) return accumulated;
  for (std::size_t len = std::min(accumulated.size(), delta.size()); len >= 4; --len) {
    if (len < delta.size() && (static_cast<unsigned char>(delta[len]) & 0xC0) == 0x80) continue;
    const std::string head = delta.substr(0, len);
    if (accumulated.ends_with(head) && head.find_first_of(" \n") != std::string::npos)
      return accumulated + delta.substr(len);
  }
  return accumulated + delta;
}

std::string reference_normal_form(std::string word) {
  const std::string edge = "!\"'(),.:;?[]{}";
  while (!word.empty() && edge.find(word.front()) != std::string::npos) word.erase(0, 1);
  while (!word.empty() && edge.find(word.back()) != std::string::npos) word.pop_back();
  if (word == "\u00c9") return "\u00e9";
  std::transform(word.begin(), word.end(), word.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return word;
}

std::string reference_collapse(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t b = text.find_first_not_of(" \n", pos);
    if (b == std::string::npos) break;
    const std::size_t e = std::min(text.find_first_of(" \n", b), text.size());
    words.push_back(text.substr(b, e - b));
    pos = e;
  }
  const std::size_t count = words.size();
  if (count < 4 || reference_normal_form(words[0]).empty()) return text;
  std::size_t cut = 0;
  for (std::size_t g = 1; g + 2 <= count; ++g) {
    if (reference_normal_form(words[g]) != reference_normal_form(words[0])) continue;
    bool sentence = false;
    for (std::size_t k = 0; k < g; ++k) {
      std::string w = words[k];
      while (!w.empty() && std::string("\"')]}").find(w.back()) != std::string::npos) w.pop_back();
      sentence = sentence || (!w.empty() && std::string(".!?").find(w.back()) != std::string::npos);
    }
    if (sentence) continue;
    std::size_t i = 0, previous = 0, pieces = 0;
    bool grew = false, ok = true;
    while (i < g && ok) {
      std::size_t len = 0;
      while (len < std::min(g - i, count - g) &&
             reference_normal_form(words[i + len]) == reference_normal_form(words[g + len]))
        ++len;
      ok = len >= 1 && len >= previous;
      grew = grew || (pieces > 0 && len > previous);
      ++pieces;
      i += len;
      previous = len;
    }
    if (ok && pieces >= 2 && grew) cut = g;
  }
  if (cut == 0) return text;
  std::string r;
  for (std::size_t k = cut; k < count; ++k) r += (r.empty() ? "" : " ") + words[k];
  const std::size_t trimmed = text.find_last_not_of(" \n") + 1 - text.find_first_not_of(" \n");
  return r.size() < trimmed ? r : text;
}

TEST(CodexConversion, MessageTextMergeAndCollapseMatchTheirDefinitionOnGeneratedTexts) {
  std::mt19937 random(39);
  const std::vector<std::string> vocabulary = {"a", "A", "a,", "(a)", "b", "B", "b.", "c", "c?", "|", "\u00c9",
                                               "\u00e9", "\"a\"", ":"};
  const std::vector<std::string> gaps = {" ", " ", " ", "\n", "  "};
  auto pick = [&](const std::vector<std::string>& from, std::size_t among) {
    return from[std::uniform_int_distribution<std::size_t>(0, std::min(among, from.size()) - 1)(random)];
  };
  std::size_t collapsed = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::size_t among = 2 + round % 6;
    // An opening that restarts now and then, as a stuttering message does, then the rest.
    std::vector<std::string> words;
    const std::size_t length = 4 + random() % 24;
    while (words.size() < length) {
      if (!words.empty() && random() % 4 == 0) {
        const std::size_t again = 1 + random() % words.size();
        for (std::size_t k = 0; k < again && words.size() < length; ++k) words.push_back(words[k]);
      } else {
        words.push_back(pick(vocabulary, among));
      }
    }
    std::string text = random() % 5 == 0 ? " " : "";
    for (const auto& w : words) text += w + pick(gaps, gaps.size());
    if (random() % 2) text.pop_back();
    const std::string expected = reference_collapse(text);
    collapsed += expected != text;
    ASSERT_EQ(ct::collapse_repeated_prefix(text), expected) << text;

    std::string accumulated, delta;
    for (std::size_t k = random() % 12; k > 0; --k) accumulated += pick({"a", "b", " ", "ab", "\u00e9"}, 5);
    for (std::size_t k = random() % 12; k > 0; --k) delta += pick({"a", "b", " ", "ab", "\u00e9"}, 5);
    if (random() % 2 && !accumulated.empty()) delta = accumulated.substr(random() % accumulated.size()) + delta;
    ASSERT_EQ(ct::merge_agent_message_delta(accumulated, delta), reference_merge(accumulated, delta))
        << accumulated << " + " << delta;
  }
  EXPECT_GT(collapsed, 100u);  // the generated texts do reach the cut
}

TEST(CodexConversion, ContextUsageRecord) {
  auto apply = [](const char* current, const char* params) {
    return ct::apply_token_usage(json::parse(current), json::parse(params));
  };
  EXPECT_EQ(apply("{}", R"({"tokenUsage":{"last":{"totalTokens":900,"outputTokens":50},"modelContextWindow":400}})"),
            json::parse(R"({"context_used_tokens":900,"context_window_max":400,"input_tokens":850,"output_tokens":50})"));
  EXPECT_EQ(apply(R"({"context_window_max":7})", R"({"tokenUsage":{"last":{"inputTokens":100,"outputTokens":20}}})"),
            json::parse(R"({"context_used_tokens":120,"context_window_max":7,"input_tokens":100,"output_tokens":20})"));
  EXPECT_EQ(apply("{}", R"({"tokenUsage":{"last":{"totalTokens":10,"outputTokens":20}}})"),
            json::parse(R"({"context_used_tokens":10,"context_window_max":null,"input_tokens":0,"output_tokens":20})"));
  EXPECT_EQ(apply("{}", R"({"tokenUsage":{"last":{"inputTokens":18446744073709551615,"outputTokens":18446744073709551615}}})")
                ["context_used_tokens"],
            json(18446744073709551615ull));
  EXPECT_EQ(apply("{}", R"({"tokenUsage":{"last":{"totalTokens":1.5,"inputTokens":3}}})")["context_used_tokens"], 3);
  EXPECT_EQ(apply("{}", "{}"),
            json::parse(R"({"context_used_tokens":null,"context_window_max":null,"input_tokens":0,"output_tokens":0})"));
  json record = json::parse(R"({"context_used_tokens":500,"context_window_max":0,"input_tokens":1,"output_tokens":2})");
  ct::reset_context_usage(record);
  EXPECT_EQ(record, json::parse(R"({"context_used_tokens":null,"context_window_max":null})"));
}

TEST(CodexConversion, TurnTrackerKeepsTheLast128EndedTurns) {
  ct::TurnTracker tracker;
  tracker.observe_turn(json::parse(R"({"id":"t0","status":"inProgress"})"), false);
  EXPECT_EQ(tracker.active_turn, "t0");
  for (int i = 0; i < 129; ++i) tracker.observe_turn(json{{"id", "t" + std::to_string(i)}}, true);
  EXPECT_FALSE(tracker.active_turn);
  EXPECT_FALSE(tracker.finished("t0"));
  EXPECT_TRUE(tracker.finished("t1"));
  tracker.observe_turn(json::parse(R"({"id":"t5","status":"inProgress"})"), false);
  EXPECT_FALSE(tracker.active_turn);  // a late start of an ended turn
}

}  // namespace
