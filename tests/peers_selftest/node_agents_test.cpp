#include "peers/node_agents.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/test_loop.hpp"
#include "base/net/http.hpp"
#include "base/net/sse.hpp"
#include "base/net/websocket.hpp"
#include "peers/child_process.hpp"
#include "peers/free_port.hpp"

namespace peers {
namespace {

using nlohmann::json;

class NodeAgentsTest : public ::testing::Test {
 protected:
  ChildProcess start(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("PATH", agents.path_env());
    return ChildProcess({.argv = std::move(argv), .env = std::move(env), .cwd = agents.dir()});
  }
  // The first stderr line of a server kind says that it listens.
  void await_listening(ChildProcess& child) {
    const std::string line = child.read_stderr_line();
    ASSERT_NE(line.find("listening"), std::string::npos) << line;
  }
  NodeAgents agents;
  base::async::TestLoop loop;
};

TEST_F(NodeAgentsTest, ClaudeAnswersControlRequestsAndAUserTurnOnOneSession) {
  const auto mcp = agents.dir() / "mcp.json";
  std::ofstream(mcp) << R"({"mcpServers":{"korvel":{"command":"x"}}})";
  auto child = start({"claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                      "--mcp-config", mcp.string(), "--resume", "sess-9"});
  EXPECT_EQ(child.read_stderr_line(), "fake claude ready");

  child.write_stdin(R"({"request":{"subtype":"initialize"},"request_id":"r1","type":"control_request"})" "\n");
  json init = json::parse(child.read_stdout_line());
  EXPECT_EQ(init["type"], "control_response");
  EXPECT_EQ(init["response"]["request_id"], "r1");
  EXPECT_EQ(init["response"]["subtype"], "success");
  child.write_stdin(R"({"request":{"subtype":"mcp_status"},"request_id":"r2","type":"control_request"})" "\n");
  EXPECT_EQ(json::parse(child.read_stdout_line())["response"]["response"],
            json::parse(R"({"mcpServers":[{"name":"korvel","status":"connected"}]})"));

  child.write_stdin("not json\n");
  child.write_stdin(R"({"message":{"content":"hi","role":"user"},"type":"user"})" "\n");
  std::vector<json> turn;
  for (int i = 0; i < 3; ++i) turn.push_back(json::parse(child.read_stdout_line()));
  EXPECT_EQ(turn[0]["type"], "system");
  EXPECT_EQ(turn[0]["subtype"], "init");
  EXPECT_EQ(turn[1]["type"], "assistant");
  EXPECT_EQ(turn[2]["type"], "result");
  EXPECT_EQ(turn[2]["result"], "Fake reply 1: hi");
  for (const auto& line : turn) EXPECT_EQ(line["session_id"], "sess-9");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);

  auto prompts = agents.records("claude", "prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["content"], "hi");
  EXPECT_EQ(agents.records("claude", "start").at(0)["argv"].at(0), agents.program("claude").string());

  // Another transport than stream-json is refused.
  auto wrong = start({"claude", "-p", "hello"});
  EXPECT_EQ(wrong.wait(), 2);
}

TEST_F(NodeAgentsTest, CodexServesJsonRpcOverAWebSocketOnItsPort) {
  const auto port = free_loopback_port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  auto child = start({"codex", "app-server", "--listen", url});
  await_listening(child);

  auto ws = loop.run(base::net::WebSocket::connect(url));
  ASSERT_TRUE(ws) << ws.error().message;
  // Each call: send a request, read until the reply of its id, collecting notifications.
  std::vector<json> notifications;
  auto call = [&](std::uint64_t id, std::string method, json params) {
    json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
    EXPECT_TRUE(loop.run(ws->send_text(request.dump())));
    for (;;) {
      auto message = loop.run(ws->read());
      if (!message) throw std::runtime_error(message.error().message);
      json value = json::parse(message->data);
      if (value.contains("id") && value["id"] == id) return value;
      notifications.push_back(std::move(value));
    }
  };
  EXPECT_TRUE(call(1, "initialize", {{"clientInfo", {{"name", "t"}}}}).contains("result"));
  EXPECT_TRUE(loop.run(ws->send_text(R"({"jsonrpc":"2.0","method":"initialized"})")));
  json thread = call(2, "thread/start", {{"cwd", "/tmp"}});
  const std::string thread_id = thread["result"]["thread"]["id"];
  EXPECT_TRUE(call(3, "thread/resume", {{"threadId", "thr_gone"}}).contains("error"));
  EXPECT_EQ(call(4, "thread/resume", {{"threadId", thread_id}})["result"]["thread"]["id"], thread_id);
  EXPECT_EQ(call(5, "no/such", json::object())["error"]["code"], -32601);

  const json input = json::array({{{"text", "hi"}, {"text_elements", json::array()}, {"type", "text"}}});
  json turn = call(11, "turn/start", {{"threadId", thread_id}, {"input", input}});
  EXPECT_EQ(turn["result"]["turn"]["status"], "inProgress");
  while (notifications.empty() || notifications.back()["method"] != "turn/completed") {
    auto message = loop.run(ws->read());
    ASSERT_TRUE(message) << message.error().message;
    notifications.push_back(json::parse(message->data));
  }
  std::vector<std::string> methods;
  for (const auto& n : notifications) methods.push_back(n["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"turn/started", "item/agentMessage/delta", "item/completed",
                                               "turn/completed"}));
  EXPECT_EQ(notifications[2]["params"]["item"]["text"], "Fake reply 1: hi");
  EXPECT_EQ(notifications[3]["params"]["turn"]["status"], "completed");
  EXPECT_EQ(agents.records("codex", "prompt").at(0)["input"], input);

  // A listen address other than loopback is refused.
  auto wrong = start({"codex", "app-server", "--listen", "ws://0.0.0.0:1"});
  EXPECT_EQ(wrong.wait(), 2);
}

TEST_F(NodeAgentsTest, OpenCodeNeedsItsCredentialsAndStreamsTheReplyToAPrompt) {
  const auto port = free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto child = start({"opencode", "serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)},
                     {{"OPENCODE_SERVER_USERNAME", "op"}, {"OPENCODE_SERVER_PASSWORD", "s3cret"}});
  await_listening(child);
  const base::net::Headers auth = {{"Authorization", base::net::basic_auth("op", "s3cret")}};
  auto get = [&](const std::string& path, base::net::Headers headers) {
    auto response = loop.run(base::net::request("GET", base + path, std::move(headers)));
    if (!response) throw std::runtime_error(response.error().message);
    return *response;
  };

  struct Case {
    base::net::Headers headers;
    unsigned status;
  };
  const std::vector<Case> health = {
      {{}, 401}, {{{"Authorization", base::net::basic_auth("op", "wrong")}}, 401}, {auth, 200}};
  for (const auto& c : health) EXPECT_EQ(get("/health", c.headers).status, c.status);
  EXPECT_EQ(get("/health?token=s3cret", auth).status, 400);
  EXPECT_EQ(agents.records("opencode", "violation").size(), 1u);

  auto created = loop.run(base::net::request("POST", base + "/session", auth));
  ASSERT_TRUE(created && created->status == 200);
  const std::string session = json::parse(created->body)["id"];
  EXPECT_EQ(get("/session/" + session, auth).status, 200);
  EXPECT_EQ(get("/session/ses_gone", auth).status, 404);

  auto stream = loop.run(base::net::open_stream("GET", base + "/event", auth));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_EQ(stream->status(), 200u);
  base::net::Headers post_headers = auth;
  post_headers.emplace_back("Content-Type", "application/json");
  auto posted = loop.run(base::net::request("POST", base + "/session/" + session + "/prompt_async", post_headers,
                                            R"({"parts":[{"type":"text","text":"hi"}]})"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 204u);

  base::net::SseParser parser;
  std::vector<std::string> types;
  std::string reply;
  while (types.empty() || types.back() != "session.idle") {
    auto chunk = loop.run(stream->read_some());
    ASSERT_TRUE(chunk && !chunk->empty());
    std::vector<base::net::SseEvent> events;
    ASSERT_TRUE(parser.feed(*chunk, events));
    for (const auto& e : events) {
      json event = json::parse(e.data);
      types.push_back(event["type"]);
      if (event["properties"].contains("part") && event["properties"]["part"]["type"] == "text")
        reply = event["properties"]["part"]["text"];
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"server.connected", "message.updated", "message.part.updated",
                                             "message.part.updated", "session.idle"}));
  EXPECT_EQ(reply, "Fake reply 1: hi");
  EXPECT_EQ(agents.records("opencode", "prompt").at(0)["session_id"], session);
}

}  // namespace
}  // namespace peers
