// OpenCode event handling without a server: the conversion to common stream events, error texts,
// usage sums, prompt parts, the root session's event handling and its text snapshots.
#include <gtest/gtest.h>

#include <limits>

#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/sse.hpp"
#include "oc_test_support.hpp"

namespace {

using nlohmann::json;
namespace st = app_lib::companion_core::cli_runner::server_transport;
using oc_test::drain;
using oc_test::make_events;

TEST(OpenCodeConvert, TableOfEvents) {
  struct Case {
    const char* name;
    json event;
    json expected;
  };
  const std::vector<Case> cases = {
      {"empty text", {{"type", "text"}, {"part", {{"text", ""}}}}, json::array()},
      {"blank text kept",
       {{"type", "text"}, {"part", {{"text", "  "}}}},
       json::array({{{"type", "assistant"},
                     {"_streaming", false},
                     {"message", {{"content", json::array({{{"type", "text"}, {"text", "  "}}})}}}}})},
      {"streaming text with id",
       {{"type", "text"}, {"_streaming", true}, {"part", {{"text", "hi"}, {"id", "p1"}}}},
       json::array({{{"type", "assistant"},
                     {"_streaming", true},
                     {"item_id", "p1"},
                     {"message", {{"content", json::array({{{"type", "text"}, {"text", "hi"}}})}}}}})},
      {"tool without part",
       {{"type", "tool_use"}},
       json::array({{{"type", "assistant"},
                     {"message",
                      {{"content",
                        json::array({{{"type", "tool_use"}, {"id", ""}, {"name", "unknown"}, {"input", json::object()}}})}}}}})},
      {"completed tool without output",
       {{"type", "tool_use"}, {"part", {{"id", "t"}, {"tool", "bash"}, {"state", {{"status", "completed"}, {"input", {{"a", 1}}}}}}}},
       json::array({{{"type", "assistant"},
                     {"message",
                      {{"content", json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "bash"}, {"input", {{"a", 1}}}}})}}}},
                    {{"type", "tool_result"},
                     {"tool_use_id", "t"},
                     {"content", json::array({{{"type", "text"}, {"text", ""}}})}}})},
      {"step finish not stop", {{"type", "step_finish"}, {"part", {{"reason", "tool-calls"}}}}, json::array()},
      {"bare stop",
       {{"type", "step_finish"}, {"part", {{"reason", "stop"}}}},
       json::array({{{"type", "result"},
                     {"subtype", "success"},
                     {"session_id", ""},
                     {"usage",
                      {{"input_tokens", 0},
                       {"output_tokens", 0},
                       {"reasoning_tokens", 0},
                       {"context_window_max", nullptr},
                       {"context_used_tokens", nullptr}}}}})},
      {"usage",
       {{"type", "step_finish"},
        {"sessionID", "s"},
        {"part",
         {{"reason", "stop"},
          {"context_window_max", 1000},
          {"tokens", {{"input", 100}, {"output", 20}, {"reasoning", 5}, {"cache", {{"read", 30}, {"write", 7}}}}}}}},
       json::array({{{"type", "result"},
                     {"subtype", "success"},
                     {"session_id", "s"},
                     {"usage",
                      {{"input_tokens", 137},
                       {"output_tokens", 20},
                       {"reasoning_tokens", 5},
                       {"context_window_max", 1000},
                       {"context_used_tokens", 157}}}}})},
      {"step start", {{"type", "step_start"}}, json::array()},
      {"number type", {{"type", 4}}, json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(st::convert_event(c.event)), c.expected) << c.name;
  }
}

TEST(OpenCodeConvert, ErrorTexts) {
  auto result = st::convert_event({{"type", "error"}});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["result"], "OpenCode error");
  EXPECT_EQ(result[0]["is_error"], true);

  json error = {{"data", {{"message", "  rate limit exceeded  "}}}};
  result = st::convert_event({{"type", "error"}, {"error", error}});
  EXPECT_EQ(result[0]["error"], "rate limit exceeded");
  EXPECT_EQ(result[0]["error_kind"], "rate_limit");

  result = st::convert_event({{"type", "error"}, {"error", " "}, {"message", "top"}});
  EXPECT_EQ(result[0]["result"], "top");
  EXPECT_EQ(st::event_error_text(json(42)), std::nullopt);
}

TEST(OpenCodeUsage, SumsSaturateAndSkipBadCounts) {
  EXPECT_EQ(st::read_usage({{"input", 10}, {"output", 5}, {"cache", {{"read", 2}, {"write", 1}}}}), 18u);
  EXPECT_EQ(st::read_usage({{"output", 5}}), std::nullopt);
  EXPECT_EQ(st::read_usage({{"input", 10}, {"output", -1}}), 10u);
  EXPECT_EQ(st::read_usage({{"input", 10.5}}), std::nullopt);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(st::read_usage({{"input", max}, {"output", 5}}), max);
  // A count written as 12.5 or -3 reads as 0 in the result's usage.
  auto result = st::convert_event({{"type", "step_finish"},
                                   {"part", {{"reason", "stop"}, {"tokens", {{"input", 12.5}, {"output", -3}}}}}});
  EXPECT_EQ(result[0]["usage"]["input_tokens"], 0);
  EXPECT_EQ(result[0]["usage"]["output_tokens"], 0);
  EXPECT_TRUE(result[0]["usage"]["context_used_tokens"].is_null());
}

TEST(OpenCodePromptParts, ContentForms) {
  EXPECT_EQ(json(st::prompt_content_parts("")), json::array({{{"type", "text"}, {"text", ""}}}));
  EXPECT_EQ(json(st::prompt_content_parts(json::object())), json::array({{{"type", "text"}, {"text", ""}}}));
  EXPECT_EQ(json(st::prompt_content_parts(42)), json::array({{{"type", "text"}, {"text", "42"}}}));
  const json blocks = json::array({{{"type", "image"}, {"source", {{"media_type", "image/jpeg"}, {"data", "QUJD"}}}},
                                   {{"type", "image"}},
                                   {{"type", "document"}, {"x", 1}},
                                   "bare",
                                   {{"type", "text"}, {"text", "go"}}});
  EXPECT_EQ(json(st::prompt_content_parts(blocks)),
            json::array({{{"type", "file"}, {"mime", "image/jpeg"}, {"url", "data:image/jpeg;base64,QUJD"}},
                         {{"type", "file"}, {"mime", "image/png"}, {"url", "data:image/png;base64,"}},
                         {{"type", "document"}, {"x", 1}},
                         {{"type", "text"}, {"text", "\"bare\""}},
                         {{"type", "text"}, {"text", "go"}}}));
}

TEST(OpenCodeRequests, PathSegmentsAndBodyExcerpts) {
  EXPECT_EQ(st::segment_url("http://h:1", {"question", "a/b", "reply"}), "http://h:1/question/a%2Fb/reply");
  EXPECT_EQ(st::segment_url("http://h:1/", {"session", "..", "x y"}), "http://h:1/session/x%20y");
  EXPECT_EQ(st::body_excerpt(std::string(5000, 'x')).size(), 4096u);
  EXPECT_EQ(st::status_text(404), "404 Not Found");
  // Credentials in an address move into the Authorization value.
  auto access = st::server_access({"http://u:p@127.0.0.1:9", ""});
  EXPECT_EQ(access.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(access.authorization, "Basic dTpw");
}

// --- the root session's event handling ---

struct Handling {
  st::EventTables tables;
  std::atomic<bool> stop_step{false};
  std::atomic<bool> stream_stop{false};
  app_lib::companion_core::cli_runner::SessionEvents events = make_events();
  st::EventSender sender{events};

  void event(const json& e) { st::sse::handle_event("data: " + e.dump(), "ses", tables, stop_step, stream_stop, sender); }
  void block(std::string_view b) { st::sse::handle_event(b, "ses", tables, stop_step, stream_stop, sender); }
  std::vector<json> taken() { return drain(*events); }
};

json part_event(json part) {
  part["sessionID"] = "ses";
  return {{"type", "message.part.updated"}, {"properties", {{"part", std::move(part)}}}};
}

TEST(OpenCodeEvents, RoutingAndPayloads) {
  Handling h;
  h.block("data:{\"type\":\"session.compacted\",\"properties\":{\"sessionID\":\"ses\"}}");  // no blank: no data
  h.event({{"type", "session.compacted"}, {"properties", {{"sessionID", "other"}}}});
  h.event({{"type", "question.asked"}, {"properties", {{"id", "q"}}}});  // no session: dropped
  h.event({{"type", "session.compacted"}, {"properties", {{"sessionID", 7}}}});  // not a string: none, dropped
  EXPECT_TRUE(h.taken().empty());
  h.block("data: {\"type\":\"session.compacted\",\r\ndata: \"properties\":{\"sessionID\":\"ses\"}}");
  EXPECT_EQ(json(h.taken()), json::array({{{"type", "__native_context_compacted"}}}));
  h.event({{"type", "question.asked"},
           {"properties", {{"sessionID", "ses"}, {"id", "q1"}, {"questions", {1}}, {"native_run_id", "r"}}}});
  h.event({{"type", "question.replied"}, {"properties", {{"requestID", "q1"}}}});
  EXPECT_EQ(json(h.taken()), json::array({{{"type", "__native_question"},
                                           {"runtime", "opencode"},
                                           {"native_id", "ses"},
                                           {"request_id", "q1"},
                                           {"questions", {1}},
                                           {"native_run_id", "r"}},
                                          {{"type", "__native_question_cancelled"}, {"request_id", "q1"}}}));
}

TEST(OpenCodeEvents, DeeplyNestedEventIsDroppedLikeAnyUnreadableOne) {
  Handling h;
  const std::size_t depth = 100000;
  h.block("data: {\"type\":\"session.error\",\"properties\":{\"sessionID\":\"ses\",\"error\":" +
          std::string(depth, '[') + std::string(depth, ']') + "}}");
  EXPECT_TRUE(h.taken().empty());
  EXPECT_FALSE(h.stream_stop.load());
}

TEST(OpenCodeEvents, IdleErrorAndStopSteps) {
  Handling h;
  h.event(part_event({{"type", "step-finish"}, {"reason", "stop"}}));
  h.event({{"type", "session.idle"}, {"properties", {{"sessionID", "ses"}}}});
  auto first = h.taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "step_finish");
  h.event({{"type", "session.idle"}, {"properties", {{"sessionID", "ses"}}}});
  EXPECT_EQ(json(h.taken()),
            json::array({{{"type", "step_finish"}, {"sessionID", "ses"}, {"part", {{"reason", "stop"}}}}}));
  // A closed channel: the stop flag is still set.
  h.events->close();
  h.event({{"type", "session.error"}, {"properties", {{"sessionID", "ses"}, {"error", {{"name", "X"}}}}}});
  EXPECT_TRUE(h.stream_stop.load());
}

TEST(OpenCodeEvents, InputTakenOnceAndTaskNotices) {
  Handling h;
  auto updated = [](std::string id, std::string role, std::string parent) {
    return json{{"type", "message.updated"},
                {"properties", {{"info", {{"id", id}, {"role", role}, {"parentID", parent}, {"sessionID", "ses"}}}}}};
  };
  h.event(updated("m2", "assistant", "m1"));
  h.event(updated("m2", "assistant", "m1"));
  EXPECT_EQ(json(h.taken()), json::array({{{"type", "__native_input_taken"}, {"input_id", "m1"}}}));
  // An assistant answering a task notice: the latest earlier user message, then the notice turn.
  h.event(updated("m3", "user", ""));
  h.event(part_event({{"type", "text"}, {"messageID", "m5"}, {"synthetic", true}, {"text", "<task id=\"x\">done</task>"}}));
  h.stop_step = true;
  h.event(updated("m6", "assistant", "m5"));
  EXPECT_EQ(json(h.taken()), json::array({{{"type", "__native_input_taken"}, {"input_id", "m3"}},
                                          {{"type", "__native_notice_turn"}}}));
  EXPECT_FALSE(h.stop_step.load());
}

std::string fmt_id(int i) {
  std::string n = std::to_string(i);
  return "m" + std::string(4 - n.size(), '0') + n;
}

TEST(OpenCodeEvents, RoleTableKeepsFiveHundred) {
  Handling h;
  for (int i = 0; i < 501; ++i) {
    h.event({{"type", "message.updated"},
             {"properties", {{"info", {{"id", fmt_id(i)}, {"role", "user"}, {"sessionID", "ses"}}}}}});
  }
  std::lock_guard lock(h.tables.roles_mutex);
  EXPECT_EQ(h.tables.message_roles.size(), 500u);
}

TEST(OpenCodeEvents, ToolsTextsAndUserParts) {
  Handling h;
  h.event(part_event({{"type", "text"}, {"id", "p"}, {"messageID", "m"}, {"text", "Short."}}));
  h.event(part_event({{"type", "tool"}, {"state", {{"status", "running"}}}}));
  auto events = h.taken();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["_streaming"], true);
  EXPECT_EQ(events[1]["type"], "__turn_activity");
  EXPECT_EQ(events[2], json({{"type", "text"}, {"sessionID", "ses"}, {"part", {{"id", "p"}, {"type", "text"}, {"text", "Short."}}}}));
  h.event(part_event({{"type", "tool"}, {"state", {{"status", "completed"}}}}));
  EXPECT_EQ(oc_test::of_type(h.taken(), "tool_use").size(), 1u);
  // Parts of a user message, and a bare text object, are never forwarded.
  h.event({{"type", "message.updated"}, {"properties", {{"info", {{"id", "u"}, {"role", "user"}, {"sessionID", "ses"}}}}}});
  h.event(part_event({{"type", "text"}, {"id", "q"}, {"messageID", "u"}, {"text", "Hello there."}, {"time", {{"end", 1}}}}));
  h.event(part_event({{"type", "text"}, {"id", "r"}, {"text", " {\"text\": \"x\"} "}, {"time", {{"end", 1}}}}));
  EXPECT_TRUE(h.taken().empty());
  h.event(part_event({{"type", "text"}, {"id", "s"}, {"text", "{\"text\": \"x\" and more"}, {"time", {{"end", 1}}}}));
  EXPECT_EQ(h.taken().size(), 1u);
}

// As the server (opencode 1.19.5) streams an answer: the text part announced empty, then
// "message.part.delta" events, then the part's final text.
TEST(OpenCodeEvents, TextDeltasStreamAnAnnouncedTextPart) {
  Handling h;
  auto delta = [](std::string part, std::string field, json text, std::string session = "ses") {
    return json{{"type", "message.part.delta"},
                {"properties",
                 {{"sessionID", session}, {"messageID", "m"}, {"partID", part}, {"field", field}, {"delta", text}}}};
  };
  const std::string line = "Line 1 of a long streamed answer.\n";
  h.event(delta("p", "text", line));  // not announced yet: nothing
  h.event(part_event({{"type", "text"}, {"id", "p"}, {"messageID", "m"}, {"text", ""}, {"time", {{"start", 1}}}}));
  h.event(delta("p", "text", line));
  h.event(delta("p", "text", "Line 2"));       // short of a sentence and of 80 bytes: held
  h.event(delta("p", "reasoning", "x"));       // another field
  h.event(delta("p", "text", 5));              // not a text
  h.event(delta("p", "text", "x", "other"));   // another session
  h.event(delta("p", "text", " ends here."));
  auto streamed = h.taken();
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0], json({{"_streaming", true}, {"type", "text"}, {"sessionID", "ses"},
                               {"part", {{"id", "p"}, {"type", "text"}, {"text", line}}}}));
  EXPECT_EQ(streamed[1]["part"]["text"], line + "Line 2 ends here.");
  // The final update replaces the text and finishes the part; a late delta finds nothing.
  h.event(part_event({{"type", "text"}, {"id", "p"}, {"messageID", "m"}, {"text", "Final."}, {"time", {{"end", 2}}}}));
  h.event(delta("p", "text", "late."));
  EXPECT_EQ(json(h.taken()), json::array({{{"type", "text"}, {"sessionID", "ses"},
                                           {"part", {{"id", "p"}, {"type", "text"}, {"text", "Final."}}}}}));
  // A user's part gets no snapshot, so its deltas are never forwarded.
  h.event({{"type", "message.updated"}, {"properties", {{"info", {{"id", "u"}, {"role", "user"}, {"sessionID", "ses"}}}}}});
  h.event(part_event({{"type", "text"}, {"id", "q"}, {"messageID", "u"}, {"text", ""}}));
  h.event(delta("q", "text", "Hello there."));
  EXPECT_TRUE(h.taken().empty());
}

std::string grow(std::size_t n) { return std::string(n, 'a'); }

TEST(OpenCodeSnapshots, StreamingThresholdsAndFlushes) {
  Handling h;
  auto text = [&](std::string t) { h.event(part_event({{"type", "text"}, {"id", "p"}, {"text", std::move(t)}})); };
  for (int i = 1; i <= 7; ++i) text(grow(10 * i));
  EXPECT_TRUE(h.taken().empty());
  text(grow(80));
  auto sent = h.taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["part"]["text"], grow(80));
  text(grow(159));  // 79 more: nothing
  EXPECT_TRUE(h.taken().empty());
  text(grow(79) + ".");  // a sentence end, but no longer than the last streamed text
  EXPECT_TRUE(h.taken().empty());
  text(grow(160) + ".\n");  // a sentence end (trailing whitespace ignored)
  EXPECT_EQ(h.taken().size(), 1u);
  // A flush on a closed channel: one log line and every pending text dropped.
  h.events->close();
  st::sse::snapshots::flush_text_snapshots(h.tables, "ses", h.sender);
  std::lock_guard lock(h.tables.snapshots_mutex);
  EXPECT_TRUE(h.tables.text_snapshots.empty());
}

TEST(OpenCodeContextWindows, CatalogueAndStepAnnotation) {
  const json catalogue = {{"all",
                           {{{"id", "prov"}, {"models", {{"big", {{"limit", {{"context", 200000}}}}}, {"neg", {{"limit", {{"context", -1}}}}}}}},
                            {{"id", 3}, {"models", {{"x", {{"limit", {{"context", 5}}}}}}}}}}};
  auto table = st::context_capacity::parse_context_windows(catalogue);
  ASSERT_EQ(table.model_windows.size(), 1u);
  json assistant = {{"type", "message.updated"},
                    {"properties", {{"info", {{"id", "a1"}, {"role", "assistant"}, {"sessionID", "ses"}, {"providerID", "prov"}, {"modelID", "big"}}}}}};
  st::context_capacity::track_context_window(table, assistant, "ses");
  EXPECT_EQ(table.current_model, json({{"providerID", "prov"}, {"modelID", "big"}}));
  json step = part_event({{"type", "step-finish"}, {"messageID", "a1"}});
  st::context_capacity::track_context_window(table, step, "ses");
  EXPECT_EQ(step["properties"]["part"]["context_window_max"], 200000);
  json unknown = part_event({{"type", "step-finish"}, {"messageID", "zz"}});
  st::context_capacity::track_context_window(table, unknown, "ses");
  EXPECT_TRUE(unknown["properties"]["part"]["context_window_max"].is_null());
}

}  // namespace
