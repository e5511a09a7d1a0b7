// The /mcp-error and /attribute-tool-call routes on a running receiver, with the link to a
// loopback service.
#include "app_lib/companion_core/event_receiver/reports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_server_client.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_server.hpp"

namespace {

// The desktop token of the execution a body names (the empty id's when it names none).
std::string reports_token_for(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  const bool named = parsed.is_object() && parsed.contains("execution_id") && parsed["execution_id"].is_string();
  return app_lib::companion_core::event_receiver::execution_token(named ? parsed["execution_id"].get<std::string>() : "");
}


namespace er = app_lib::companion_core::event_receiver;
namespace sender = app_lib::companion_core::ws_client::sender;
using nlohmann::json;

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = sender::make_ws_sender();
    state_ = std::make_shared<er::EventReceiverState>();
    state_->link = std::make_shared<const sender::WsSender>(link_);
    state_->runner = runner_;
    auto started = rt_.block_on(er::start_receiver(rt_.executor(), state_, {.port = 0}));
    ASSERT_TRUE(started) << started.error();
    task_ = std::move(*started);
  }

  // Connects the link to the loopback service.
  std::shared_ptr<peers::WsConnection> connect_link() {
    auto ws = rt_.block_on(base::net::WebSocket::connect(service_.ws_url("/")));
    EXPECT_TRUE(ws);
    link_.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    return service_.wait_for_connection();
  }

  test_http::Response post(std::string path, const json& body, bool token = false) {
    token = token || path == "/mcp-error";
    test_http::Client c(task_->port());
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (token) headers.emplace_back("x-korvel-desktop-token", reports_token_for(body.dump()));
    return c.request("POST", path, body.dump(), headers);
  }

  peers::LogCapture logs_;
  peers::TestServer service_;
  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  sender::WsSender link_;
  std::shared_ptr<router_fakes::FakeRunner> runner_ = std::make_shared<router_fakes::FakeRunner>();
  std::shared_ptr<er::EventReceiverState> state_;
  std::unique_ptr<er::ServeTask> task_;
};

TEST_F(ReportsTest, McpErrorIsLoggedAndForwarded) {
  auto conn = connect_link();
  auto r = post("/mcp-error", {{"server", "korvel-core"}, {"error", "disk full"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(conn->wait_for_json(),
            (json{{"type", "mcp.error"},
                  {"data",
                   {{"server", "korvel-core"},
                    {"tool", ""},
                    {"error_type", ""},
                    {"message", "disk full"},
                    {"stacktrace", ""},
                    {"execution_id", ""}}}}));
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget,
                        "MCP error from korvel-core tool=unknown execution_id=unknown: disk full"));
}

TEST_F(ReportsTest, McpErrorRefusalsAnswer200AndSendNothing) {
  auto conn = connect_link();
  struct Case {
    json body;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {{{"server", "korvel-core"}, {"message", ""}, {"error", "x"}}, R"({"error":"message required"})"},
           {{{"server", "korvel-core"}, {"message", 5}}, R"({"error":"message required"})"},
           {{{"server", "unknown"}, {"message", "boom"}}, R"({"error":"unknown server"})"},
           {{{"server", "Korvel-Core"}, {"message", "boom"}}, R"({"error":"unknown server"})"},
           {{{"message", "boom"}}, R"({"error":"unknown server"})"},
       }) {
    SCOPED_TRACE(c.body.dump());
    auto r = post("/mcp-error", c.body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(post("/mcp-error", json::array({1})).status, 422u);
  EXPECT_TRUE(conn->frames().empty());
}

TEST_F(ReportsTest, McpErrorRequiresTheDesktopToken) {
  auto conn = connect_link();
  test_http::Client c(task_->port());
  auto r = c.request("POST", "/mcp-error", R"({"server":"korvel-core","message":"x"})",
                     {{"content-type", "application/json"}});
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"MCP error reports require the companion's token"})");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget, "mcp-error: refused a request without a valid token"));
  EXPECT_TRUE(conn->frames().empty());
}

// The report is read once for the guard and the handler: a token speaks for the execution the
// report names and no other, and a body that is no report is refused as the handler refuses it.
TEST_F(ReportsTest, McpErrorSpeaksOnlyForItsTokensExecution) {
  auto conn = connect_link();
  struct Case {
    std::string body;
    std::string token_of;
    unsigned status;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"server":"korvel-core","message":"m","execution_id":"ex-b"})", "ex-a", 403,
            R"({"error":"this token belongs to another execution"})"},
           {R"({"server":"korvel-core","message":"m","execution_id":"ex-b","execution_id":"ex-a"})", "ex-a", 200,
            R"({"status":"ok"})"},
           {R"({"server":"korvel-core","message":"m","execution_id":7})", "ex-a", 200, R"({"status":"ok"})"},
           {R"({"server":"korvel-core","message":)", "ex-a", 400, ""},
           {R"([{"execution_id":"ex-b"}])", "ex-a", 422,
            "Failed to deserialize the JSON body into the target type: invalid type: expected a map"},
       }) {
    SCOPED_TRACE(c.body);
    test_http::Client client(task_->port());
    auto r = client.request(
        "POST", "/mcp-error", c.body,
        {{"content-type", "application/json"}, {"x-korvel-desktop-token", er::execution_token(c.token_of)}});
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // The two reports that were taken.
  EXPECT_EQ(conn->wait_for_json()["data"]["execution_id"], "ex-a");
  EXPECT_EQ(conn->wait_for_json()["data"]["execution_id"], "");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget, "refused a request for another execution than its token's"));
}

TEST_F(ReportsTest, McpErrorWhileTheLinkIsDownStillAnswersOk) {
  auto r = post("/mcp-error", {{"server", "korvel-desktop"}, {"message", "no display"}, {"tool", "click"},
                               {"execution_id", "ex-1"}});
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kLogTarget,
                        "Failed to forward MCP error report: WebSocket is disconnected"));
}

TEST_F(ReportsTest, AttributionNeedsTheTokenAndAnExecutionId) {
  auto r = post("/attribute-tool-call", {{"execution_id", "ex-1"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"attribute-tool-call requires the companion's token"})");
  EXPECT_TRUE(logs_.has(base::log::Level::Warn, er::kAttributionTarget,
                        "attribute-tool-call: refused a request without a valid token"));

  r = post("/attribute-tool-call", {{"execution_id", 42}}, true);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"execution_id required"})");

  // Nothing claims the execution and nothing can be attributed.
  r = post("/attribute-tool-call", {{"execution_id", "ex-1"}}, true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"execution_id":"ex-1"})");

  // A live runtime records it under another id; the runner knows the native caller.
  runner_->routed["ex-2"] = "ex-root";
  runner_->attribution = app_lib::companion_core::cli_runner::NativeAttribution{"claude", "toolu_1"};
  json body = {{"execution_id", "ex-2"}, {"tool_use_id", "toolu_1"}};
  r = post("/attribute-tool-call", body, true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(json::parse(r.body), (json{{"execution_id", "ex-root"}, {"provider", "claude"}, {"native_id", "toolu_1"}}));
  ASSERT_EQ(runner_->attribution_requests.size(), 2u);
  EXPECT_EQ(runner_->attribution_requests.back(), std::make_pair(std::string("ex-root"), body));
}

// The named top-level string members of a body, read without building it: the same answers as
// reading the whole body and looking the members up.
TEST(StringMembers, AgreeWithTheParsedBody) {
  constexpr std::array<std::string_view, 3> keys = {"server", "message", "tool"};
  using Strings = std::vector<std::optional<std::string>>;
  struct Case {
    std::string body;
    Strings expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"server":"a","message":"m","tool":"t","extra":[1,{"x":2}]})", {"a", "m", "t"}},
           // Members of nested values are not the body's own.
           {R"({"data":{"server":"inner","message":"inner"},"list":["server","message"]})", {std::nullopt, std::nullopt, std::nullopt}},
           {R"({"server":{"server":"inner"},"message":["m"],"tool":"t"})", {std::nullopt, std::nullopt, "t"}},
           // A key given twice counts with its last value, whatever that is.
           {R"({"server":"first","server":"last","message":"m","message":5})", {"last", std::nullopt, std::nullopt}},
           {R"({"tool":null,"tool":"t","message":true})", {std::nullopt, std::nullopt, "t"}},
           {R"({"server":"caf\u00e9 \"x\"","message":""})", {"caf\xc3\xa9 \"x\"", "", std::nullopt}},
           {"{}", {std::nullopt, std::nullopt, std::nullopt}},
           // Numbers, literals, blanks and escapes of every kind.
           {" {\"n\":-0.5,\"e\":1E3, \"server\" : \"a\\n\\t\\/\\\\\",\"tool\":\"\\ud83d\\ude00\",\"message\":false}\r\n",
            {"a\n\t/\\", std::nullopt, "\xf0\x9f\x98\x80"}},
           {"\xef\xbb\xbf{\"server\":\"bom\"}", {"bom", std::nullopt, std::nullopt}},
           {R"({"message":"\u00e9","server":"z","tool":[true,null,{"a":[]}],"tool":"1"})", {"z", "\xc3\xa9", "1"}},
           // Nested as deep as the limit allows (the object counts as one level).
           {"{\"x\":" + std::string(er::kMaxBodyNesting - 1, '[') + std::string(er::kMaxBodyNesting - 1, ']') +
                ",\"server\":\"deep\"}",
            {"deep", std::nullopt, std::nullopt}},
       }) {
    SCOPED_TRACE(c.body);
    base::net::HttpRequest r{.method = "POST", .target = "/", .headers = {{"content-type", "application/json"}}, .body = c.body};
    auto read = er::string_members(r, keys);
    ASSERT_TRUE(read) << read.error().body;
    EXPECT_EQ(*read, c.expected);
    const json whole = json::parse(c.body);
    Strings looked_up;
    for (auto key : keys) {
      auto it = whole.find(key);
      looked_up.push_back(it != whole.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt);
    }
    EXPECT_EQ(looked_up, c.expected);
  }
}

// The reader scans a string's plain text several bytes at a time: a quote, an escape, a control
// character or a non-ASCII character at any offset of a long string is found where it is.
TEST(StringMembers, FindEveryStopByteWhereverItLies) {
  constexpr std::array<std::string_view, 1> keys = {"server"};
  for (std::string_view stop : {"\\\"", "\\n", "\\\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xc3", "\"", " "}) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string body = "{\"server\":\"" + std::string(at, 'a') + std::string(stop) + std::string(19 - at, 'b') + "\"}";
      SCOPED_TRACE(body);
      base::net::HttpRequest r{.method = "POST", .target = "/", .headers = {{"content-type", "application/json"}}, .body = body};
      auto read = er::string_members(r, keys);
      const json whole = json::parse(body, nullptr, false);
      ASSERT_EQ(read.has_value(), !whole.is_discarded());
      if (read) {
        EXPECT_EQ((*read)[0], whole["server"].get<std::string>());
      }
    }
  }
}

TEST(StringMembers, RefuseAsTheWholeBodyReaderDoes) {
  constexpr std::array<std::string_view, 1> keys = {"server"};
  const auto nested = std::string(er::kMaxBodyNesting + 1, '[') + std::string(er::kMaxBodyNesting + 1, ']');
  for (std::string body : {std::string("{nope"), std::string(R"({"server":"a"} x)"), std::string(R"({"server":"a")"),
                           std::string("tru") + std::string(1000, 'e'), std::string("{\"server\":\"\xff\"}"),
                           std::string(R"({"a":1e999})"), "{\"a\":" + nested + "}", std::string(),
                           std::string(R"({"a":1,})"), std::string(R"({"a":01})"), std::string("{\"a\":\"\x01\"}"),
                           std::string("{\"a\":\"\xc3\"}"), std::string(R"({"a":tru})"), std::string(R"({"a":-})"),
                           std::string(R"({"a":1.})"), std::string(R"({"a" 1})"), std::string(R"({"a":"\q"})"),
                           std::string(R"({"a":1}})")}) {
    SCOPED_TRACE(body);
    base::net::HttpRequest r{.method = "POST", .target = "/", .headers = {{"content-type", "application/json"}}, .body = body};
    auto whole = er::json_body(r);
    ASSERT_FALSE(whole);
    auto read = er::string_members(r, keys);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 400u);
    EXPECT_EQ(read.error().body, whole.error().body);
  }
  for (std::string body : {"[1]", "\"server\"", "5", "null"}) {
    SCOPED_TRACE(body);
    base::net::HttpRequest r{.method = "POST", .target = "/", .headers = {{"content-type", "application/json"}}, .body = body};
    auto read = er::string_members(r, keys);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 422u);
    EXPECT_EQ(read.error().body, "Failed to deserialize the JSON body into the target type: invalid type: expected a map");
  }
  base::net::HttpRequest plain{.method = "POST", .target = "/", .headers = {{"content-type", "text/plain"}}, .body = "{}"};
  auto read = er::string_members(plain, keys);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 415u);
}

}  // namespace
