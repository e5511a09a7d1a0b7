// The program's korvel-core MCP server (resources/mcp-servers/korvel-core) spoken to over its
// standard input and output as an agent does, against a running receiver: its five tools, and
// what each one's call becomes at the receiver and on the link to the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/net/websocket.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/event_receiver/server.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/event_receiver/presentation_targets.hpp"
#include "app_lib/companion_core/desktop_actions/key_press.hpp"
#include "app_lib/companion_core/desktop_keys.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"
#include "peers/build_paths.hpp"
#include "peers/child_process.hpp"
#include "peers/test_server.hpp"

namespace {

namespace er = app_lib::companion_core::event_receiver;
namespace sender = app_lib::companion_core::ws_client::sender;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class RecordingDesktop : public er::DesktopActions {
 public:
  boost::asio::awaitable<std::expected<json, std::string>> execute_desktop_action(
      er::DesktopRequest request, std::shared_ptr<er::EventReceiverState>) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    co_return json{{"status", "ok"}, {"action", request.action}};
  }
  std::mutex mutex;
  std::vector<er::DesktopRequest> requests;
};

fs::path core_script() {
  return fs::path(KORVEL_FIXTURES_DIR).parent_path().parent_path() / "resources" / "mcp-servers" / "korvel-core" /
         "dist" / "index.js";
}

class KorvelCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(core_script().parent_path().parent_path() / "node_modules" / "@modelcontextprotocol"))
        << "the server's npm dependencies are missing: scripts/setup installs them";
    link_ = sender::make_ws_sender();
    state_ = std::make_shared<er::EventReceiverState>();
    state_->link = std::make_shared<const sender::WsSender>(link_);
    // Set before the receiver starts, which orders it before every request: set later, it would
    // reach the requests only through the Node server, an order the race detector cannot see.
    runner_->routed["ex-1"] = "ex-now";
    state_->runner = runner_;
    if (lookups_) state_->target_lookups = lookups_;
    auto started = rt_.block_on(er::start_receiver(rt_.executor(), state_, {.port = 0, .desktop = desktop_}));
    ASSERT_TRUE(started) << started.error();
    task_ = std::move(*started);
    auto ws = rt_.block_on(base::net::WebSocket::connect(service_.ws_url("/")));
    ASSERT_TRUE(ws);
    link_.sink->socket = std::make_shared<base::net::WebSocket>(std::move(*ws));
    conn_ = service_.wait_for_connection();
  }

  std::unique_ptr<peers::ChildProcess> start_server(std::string token, std::optional<std::string> url = std::nullopt) {
    auto child = std::make_unique<peers::ChildProcess>(peers::ChildProcess::Options{
        .argv = {"node", core_script().string()},
        .env = {{"KORVEL_EVENT_URL", url.value_or("http://127.0.0.1:" + std::to_string(task_->port()))},
                {"KORVEL_EXECUTION_ID", "ex-1"},
                {"KORVEL_PROJECT_ID", "proj-1"},
                {"KORVEL_DESKTOP_TOKEN", std::move(token)}},
        .cwd = {}});
    call(*child, "initialize",
         {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    child->write_stdin(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n");
    return child;
  }

  // One request and its result.
  json call(peers::ChildProcess& child, const std::string& method, json params) {
    const int id = ++next_id_;
    child.write_stdin(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n");
    for (;;) {
      json message = json::parse(child.read_stdout_line(30s));
      if (message.value("id", -1) == id) return message.value("result", json());
    }
  }

  json tool(peers::ChildProcess& child, const std::string& name, json arguments) {
    return call(child, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
  }

  peers::TestServer service_;
  base::async::Runtime rt_{{.workers = 2, .blocking = 1}};
  sender::WsSender link_;
  std::shared_ptr<router_fakes::FakeRunner> runner_ = std::make_shared<router_fakes::FakeRunner>();
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::shared_ptr<er::EventReceiverState> state_;
  std::unique_ptr<er::ServeTask> task_;
  std::shared_ptr<peers::WsConnection> conn_;
  // Where the receiver finds displays and windows, when a test sets it before SetUp.
  std::function<er::TargetLookups(std::string, std::optional<std::string>)> lookups_;
  int next_id_ = 0;
};

TEST_F(KorvelCoreTest, ToolsReachTheReceiverWithTheRunsIdentity) {
  auto server = start_server(er::execution_token("ex-1"));
  std::vector<std::string> names;
  const json listed = call(*server, "tools/list", json::object());
  for (const auto& t : listed["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"canvas_frame", "get_workspace_context", "ask_user", "desktop_interact",
                                             "update_task"}));

  json result = tool(*server, "update_task", {{"status", "completed"}, {"summary", "Done"}});
  EXPECT_EQ(result.value("isError", true), false) << result.dump();
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>())["acknowledgement"], "accepted");
  EXPECT_EQ(conn_->wait_for_json(),
            (json{{"type", "mcp.event"},
                  {"data",
                   {{"execution_id", "ex-now"},
                    {"project_id", "proj-1"},
                    {"server", "korvel-core"},
                    {"event", {{"type", "task.update"}, {"data", {{"status", "completed"}, {"summary", "Done"}}}}}}}}));

  result = tool(*server, "desktop_interact", {{"action", "get_state"}});
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
            (json{{"status", "ok"}, {"action", "get_state"}}));
  {
    std::lock_guard lock(desktop_->mutex);
    ASSERT_EQ(desktop_->requests.size(), 1u);
    EXPECT_EQ(desktop_->requests[0].execution_id, "ex-now");
  }

  // Input goes to the receiver as a visible step, never to the desktop route; a refusal of the
  // receiver is the tool's error. A click names no window, a paste names one that is not there:
  // neither is handed on.
  auto refusal = [](const json& answer) {
    EXPECT_EQ(answer.value("isError", false), true) << answer.dump();
    return json::parse(answer["content"][0]["text"].get<std::string>());
  };
  result = tool(*server, "desktop_interact", {{"action", "click_point"}, {"params", {{"x", 5}, {"y", 6}}}});
  EXPECT_EQ(refusal(result)["kind"], "target_window_unresolved");
  result = tool(*server, "desktop_interact",
                {{"action", "paste_text_at_point"}, {"params", {{"text", "Hi"}, {"x", 0}, {"y", 0}, {"window_id", "12:1"}}}});
  EXPECT_EQ(refusal(result)["kind"], "window_target_unusable");
  result = tool(*server, "desktop_interact", {{"action", "press_app_command"}, {"params", {{"command", "save"}}}});
  EXPECT_EQ(result["content"][0]["text"], "press_app_command cannot be shown as a visible step in this version, so it was not run");
  {
    std::lock_guard lock(desktop_->mutex);
    EXPECT_EQ(desktop_->requests.size(), 1u);
  }

  // No runner runs a turn that could wait for an answer: the question is refused at once.
  result = tool(*server, "ask_user", {{"question", "Which colour?"}});
  EXPECT_EQ(result.value("isError", false), true) << result.dump();
}

// The forms the program's own answers tell agents to use (look, open, window), each as a member
// of the call and as its action: each reaches the executor as the action it names.
TEST_F(KorvelCoreTest, TheFormsTheProgramsTextsDescribeReachTheirActions) {
  auto server = start_server(er::execution_token("ex-1"));
  struct Case {
    json arguments;
    std::string action;
    json params;
  };
  const std::vector<Case> cases = {
      {{{"look", {{"what", "state"}}}}, "get_state", json::object()},
      {{{"look", "state"}}, "get_state", json::object()},
      {{{"action", "look"}, {"params", {{"what", "state"}}}}, "get_state", json::object()},
      {{{"look", {{"what", "tree"}, {"window_id", "12:1"}}}}, "get_ui_tree", {{"window_id", "12:1"}}},
      {{{"action", "look"}, {"params", {{"what", "tree"}, {"window_id", "12:1"}}}}, "get_ui_tree", {{"window_id", "12:1"}}},
      {{{"look", {{"what", "find"}, {"window_id", "12:1"}, {"title", "Save"}}}},
       "find_ui_element",
       {{"window_id", "12:1"}, {"title", "Save"}}},
      {{{"look", {{"what", "find"}, {"window_id", "12:1"}, {"name", "Save"}, {"role", "button"}}}},
       "find_ui_element",
       {{"window_id", "12:1"}, {"title", "Save"}, {"role", "button"}}},
      {{{"look", {{"what", "find"}, {"window_id", "12:1"}, {"targets", {{{"title", "6"}}, {{"title", "+"}}}}}}},
       "find_ui_elements",
       {{"window_id", "12:1"}, {"targets", {{{"title", "6"}}, {{"title", "+"}}}}}},
      {{{"look", {{"what", "find"}, {"window_id", "12:1"}, {"query", "Save"}}}},
       "search_ui_elements",
       {{"window_id", "12:1"}, {"query", {{"title", "Save"}}}}},
      {{{"look", {{"what", "screenshot"}, {"window_id", "12:1"}}}}, "screenshot_area", {{"window_id", "12:1"}}},
      {{{"look", "screenshot"}}, "screenshot_cursor_screen", json::object()},
      {{{"look", "windows"}}, "get_windows", json::object()},
      {{{"open", {{"app", "Text Editor"}}}}, "open_app", {{"app_name", "Text Editor"}}},
      {{{"open", {{"url", "https://example.org/"}}}}, "open_url", {{"url", "https://example.org/"}}},
      {{{"open", "https://example.org/"}}, "open_url", {{"url", "https://example.org/"}}},
      {{{"window", {{"action", "restore"}, {"window_id", "12:1"}}}}, "focus_window", {{"window_id", "12:1"}}},
      {{{"window", {{"action", "minimize"}, {"window_id", "12:1"}}}}, "minimize_window", {{"window_id", "12:1"}}},
  };
  for (const Case& c : cases) {
    const json result = tool(*server, "desktop_interact", c.arguments);
    // A screenshot's answer is registered as a capture, which the recording desktop's is not.
    if (!c.action.starts_with("screenshot"))
      EXPECT_EQ(result.value("isError", true), false) << c.arguments.dump() << " " << result.dump();
    std::lock_guard lock(desktop_->mutex);
    ASSERT_FALSE(desktop_->requests.empty()) << c.arguments.dump();
    EXPECT_EQ(desktop_->requests.back().action, c.action) << c.arguments.dump();
    EXPECT_EQ(desktop_->requests.back().params, c.params) << c.arguments.dump();
    desktop_->requests.clear();
  }

  // A look at the state with what it includes: each included read under its name.
  json result = tool(*server, "desktop_interact", {{"look", {{"what", "state"}, {"include", {"permissions", "tabs"}}}}});
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
            (json{{"status", "ok"},
                  {"action", "get_state"},
                  {"permissions", {{"status", "ok"}, {"action", "get_permission_status"}}},
                  {"tabs", {{"status", "ok"}, {"action", "get_browser_tabs"}}}}));
  {
    std::lock_guard lock(desktop_->mutex);
    EXPECT_EQ(desktop_->requests.size(), 3u);
    desktop_->requests.clear();
  }

  // What is not a form is refused with what the form takes, and nothing is run.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"look", {{"what", "everything"}}}},
       "look what:\"everything\" is not a look: what is one of 'find', 'screenshot', 'state', 'tree', 'windows', "
       "'screens', 'cursor', 'element', 'text', 'permissions', 'tabs'"},
      {{{"look", {{"what", "state"}, {"include", {"secrets"}}}}},
       "look state cannot include \"secrets\": it includes 'permissions', 'tabs', 'windows', 'screens'"},
      {{{"look", "state"}, {"action", "get_state"}}, "desktop_interact takes one of action (with params), look, open and window"},
      {{{"open", {{"app", "a"}, {"url", "b"}}}}, "open takes exactly one of app, url and path, for example open:{app:'Text Editor'}"},
      {{{"window", {{"action", "close"}}}},
       "window action:\"close\" is not a window action: it is one of 'restore', 'focus', 'minimize', 'frame', 'arrange', "
       "'move_to_screen'"},
  };
  for (const auto& [arguments, text] : refused) {
    result = tool(*server, "desktop_interact", arguments);
    EXPECT_EQ(result.value("isError", false), true) << arguments.dump();
    EXPECT_EQ(result["content"][0]["text"], text) << arguments.dump();
  }
  std::lock_guard lock(desktop_->mutex);
  EXPECT_TRUE(desktop_->requests.empty());
}

TEST_F(KorvelCoreTest, WithoutTheTokenEveryCallIsRefused) {
  auto server = start_server(std::string(32, '0'));
  json result = tool(*server, "update_task", {{"status", "blocked"}});
  EXPECT_EQ(result.value("isError", false), true);
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
            (json{{"error", "events require the companion's token"}}));
  EXPECT_TRUE(conn_->frames().empty());
}

// A run given another execution's token cannot speak for its own execution with it.
TEST_F(KorvelCoreTest, AnotherExecutionsTokenIsRefused) {
  auto server = start_server(er::execution_token("ex-2"));
  json result = tool(*server, "update_task", {{"status", "blocked"}});
  EXPECT_EQ(result.value("isError", false), true);
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
            (json{{"error", "this token belongs to another execution"}}));
  result = tool(*server, "desktop_interact", {{"action", "get_state"}});
  EXPECT_EQ(result.value("isError", false), true);
  {
    std::lock_guard lock(desktop_->mutex);
    EXPECT_TRUE(desktop_->requests.empty());
  }
  EXPECT_TRUE(conn_->frames().empty());
}

// A run started while the program holds no receiver has no address: every tool says so, and
// nothing is sent anywhere.
TEST_F(KorvelCoreTest, WithoutAReceiverEveryToolSaysItIsNotRunning) {
  auto server = start_server(er::execution_token("ex-1"), "");
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, json>>{
           {"update_task", {{"status", "blocked"}}}, {"desktop_interact", {{"action", "get_state"}}}}) {
    json result = tool(*server, name, arguments);
    EXPECT_EQ(result.value("isError", false), true) << name;
    EXPECT_EQ(result["content"][0]["text"], std::string(er::kReceiverNotRunning)) << name;
  }
  EXPECT_TRUE(conn_->frames().empty());
}

// A key aimed at neither an element nor a window goes to the system: korvel-core says so in the
// step (which the receiver and the overlay read) and in the action's own parameters (which the
// executor reads), so the executor takes the key it is finally handed.
class KorvelCoreSystemKeyTest : public KorvelCoreTest {
 protected:
  void SetUp() override {
    // A desktop without a display: the receiver can place no system key.
    lookups_ = [](std::string, std::optional<std::string>) {
      er::TargetLookups lookups;
      lookups.displays = [] { return std::vector<er::TargetDisplay>{}; };
      return lookups;
    };
    KorvelCoreTest::SetUp();
  }
};

TEST_F(KorvelCoreSystemKeyTest, AKeyAimedAtNothingElseGoesToTheSystemAtEveryStage) {
  // What korvel-core posts, as a receiver that only records it sees it.
  peers::TestServer recorder;
  recorder.set_http_handler([](const peers::HttpRequest&) {
    return peers::HttpResponse::json({{"error", "recorded"}}, 409);
  });
  auto recorded = start_server(er::execution_token("ex-1"), recorder.http_url(""));
  json result = tool(*recorded, "desktop_interact", {{"action", "press_key"}, {"params", {{"keys", "Ctrl+Alt+T"}}}});
  EXPECT_EQ(result.value("isError", false), true) << result.dump();
  const auto requests = recorder.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json event = json::parse(requests[0].body)["event"];
  ASSERT_EQ(event["steps"].size(), 1u) << event.dump();
  const json step = event["steps"][0];
  EXPECT_EQ(step["kind"], "key");
  EXPECT_EQ(step["scope"], "system");
  EXPECT_FALSE(step.contains("window_id"));
  const json params = step["interaction"]["params"];
  EXPECT_EQ(params, (json{{"keys", "Ctrl+Alt+T"}, {"scope", "system"}}));
  // The executor's reading of those parameters: a system key, not one aimed at nothing.
  namespace da = app_lib::companion_core::desktop_actions;
  auto read = da::parse_press_key_params(params);
  ASSERT_TRUE(read) << read.error();
  auto keys = app_lib::companion_core::desktop_keys::parse_key_combination(read->keys);
  ASSERT_TRUE(keys) << keys.error();
  auto target = da::key_press_target(*read, *keys);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, da::KeyTarget::system);

  // The program's receiver places the step as a system key: with no display it refuses it for
  // that, and nothing reaches the desktop or the service.
  auto server = start_server(er::execution_token("ex-1"));
  result = tool(*server, "desktop_interact", {{"action", "press_key"}, {"params", {{"keys", "Ctrl+Alt+T"}}}});
  EXPECT_EQ(result.value("isError", false), true) << result.dump();
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
            (json{{"error", "no active display"}, {"kind", "window_target_unusable"}}));
  {
    std::lock_guard lock(desktop_->mutex);
    EXPECT_TRUE(desktop_->requests.empty());
  }
  EXPECT_TRUE(conn_->frames().empty());
}

}  // namespace
