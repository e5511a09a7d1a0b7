// The loopback model endpoint of the conformance run answers each wire format with its scripted
// turns (the long streamed answer is left to the run itself: it takes seconds by design).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/runtime.hpp"
#include "base/net/http.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"
#include "peers/temp_dir.hpp"

namespace peers {
namespace {

using nlohmann::json;

class ModelEndpoint : public testing::Test {
 protected:
  ModelEndpoint()
      : endpoint_({{"node", (std::filesystem::path(KORVEL_FIXTURES_DIR).parent_path() / "peers" / "model_endpoint.js").string(),
                    (dir_ / "requests.jsonl").string()},
                   {},
                   {}}) {
    const std::string line = endpoint_.read_stdout_line();
    port_ = line.substr(line.find(' ') + 1);
  }

  // The data payloads of the streamed answer to one POST.
  std::vector<json> post(const std::string& path, const json& body) {
    auto sent = base::net::request("POST", "http://127.0.0.1:" + port_ + path, {{"Content-Type", "application/json"}},
                                   body.dump());
    auto reply = base::async::default_runtime().block_on(std::move(sent));
    if (!reply) throw std::runtime_error(reply.error().text());
    EXPECT_EQ(reply->status, 200u) << reply->body;
    std::vector<json> out;
    std::size_t start = 0;
    while ((start = reply->body.find("data: ", start)) != std::string::npos) {
      const std::size_t end = reply->body.find('\n', start);
      const std::string data = reply->body.substr(start + 6, end - start - 6);
      out.push_back(data == "[DONE]" ? json("[DONE]") : json::parse(data));
      start = end;
    }
    return out;
  }

  TempDir dir_{"korvel-model-endpoint"};
  ChildProcess endpoint_;
  std::string port_;
};

TEST_F(ModelEndpoint, MessagesStreamTextToolCallsAndToolResults) {
  const json tools = json::array({{{"name", "Read"}, {"input_schema", json::object()}}});
  auto text = post("/v1/messages?beta=true",
                   {{"model", "m"}, {"stream", true}, {"tools", tools}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.front()["type"], "message_start");
  EXPECT_EQ(text[2]["delta"], (json{{"type", "text_delta"}, {"text", "Hello from the loopback model."}}));
  EXPECT_EQ(text.back()["type"], "message_stop");

  const json ask = {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "conformance:tool /p/hello.txt"}}}}};
  auto call = post("/v1/messages", {{"model", "m"}, {"stream", true}, {"tools", tools}, {"messages", {ask}}});
  EXPECT_EQ(call[1]["content_block"]["name"], "Read");
  EXPECT_EQ(call[2]["delta"]["partial_json"], R"({"file_path":"/p/hello.txt"})");
  EXPECT_EQ(call[4]["delta"]["stop_reason"], "tool_use");

  const json result = {{"role", "user"},
                       {"content", {{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "file text"}}}}};
  auto answer = post("/v1/messages", {{"model", "m"}, {"stream", true}, {"tools", tools}, {"messages", {ask, result}}});
  EXPECT_EQ(answer[2]["delta"]["text"], "The tool said: file text");
}

TEST_F(ModelEndpoint, ResponsesAndChatCompletionsCallTheAgentsOwnTools) {
  struct Case {
    std::string path;
    json body;
    std::string expected;  // a piece of the streamed tool call
  };
  const json codex_input = {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "conformance:tool /p/f"}}}}}};
  const json chat_messages = {{{"role", "user"}, {"content", "\"conformance:tool /p/f\""}}};
  for (const auto& c : std::vector<Case>{
           {"/v1/responses",
            {{"model", "m"}, {"stream", true}, {"tools", {{{"type", "function"}, {"name", "exec_command"}}}}, {"input", codex_input}},
            R"("arguments":"{\"cmd\":\"cat /p/f\"}")"},
           {"/v1/chat/completions",
            {{"model", "m"}, {"stream", true}, {"tools", {{{"type", "function"}, {"function", {{"name", "read"}}}}}}, {"messages", chat_messages}},
            R"("arguments":"{\"filePath\":\"/p/f\"}")"}}) {
    auto events = post(c.path, c.body);
    std::string all;
    for (const auto& e : events) all += e.dump();
    EXPECT_NE(all.find(c.expected), std::string::npos) << c.path << ": " << all;
  }
  // Without tools (a title request) a short text at once.
  auto title = post("/v1/chat/completions", {{"model", "m"}, {"stream", true}, {"messages", chat_messages}});
  EXPECT_EQ(title[1]["choices"][0]["delta"]["content"], "Conformance run");
  EXPECT_EQ(title.back(), "[DONE]");
}

}  // namespace
}  // namespace peers
