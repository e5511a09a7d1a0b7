// Direct sessions end to end: the loopback service sends `direct_session.start` to a running
// companion, whose router hands it to the direct-session code; the Node doubles of the Codex app
// server and the OpenCode server are started as the programs "codex" and "opencode" in a
// temporary git checkout, and the frames the service receives are checked.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/fs/file.hpp"
#include "base/process/capture.hpp"
#include "app_lib/companion_core/companion_runtime.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/companion_core/message_router/fakes.hpp"
#include "app_lib/companion_core/router_neighbours.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/log_capture.hpp"
#include "peers/node_agents.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "peers/test_server.hpp"
#include "peers/wait.hpp"
#include "platform/known_folders.hpp"

namespace direct_session_companion_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cc = app_lib::companion_core;
namespace rt = app_lib::companion_core::companion_runtime;

class Services : public rt::RunServices {
 public:
  explicit Services(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<std::filesystem::path, std::string> resource_dir() override { return root_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return root_ / "data"; }
  std::shared_ptr<cc::presentation_delivery::PresentationDeliveryRegistry> presentation_registry() override {
    return nullptr;
  }
  std::shared_ptr<cc::ws_client::PresentationLink> presentation_link() override { return nullptr; }
  void start_coding_app_handoff() override {}
  std::expected<std::shared_ptr<cc::cli_runner::AgentRunner>, std::string> build_agent_runner(
      const cc::ws_client::sender::WsSender&, const rt::BridgeInputs&) override {
    return std::make_shared<router_fakes::FakeRunner>();
  }
  std::expected<std::shared_ptr<rt::MemoryCaptureWorker>, std::string> build_memory_capture(
      const std::filesystem::path&, const std::string&, const std::string&,
      std::shared_ptr<cc::cli_runner::AgentRunner>) override {
    return std::unexpected(std::string("no memory service here"));
  }
  void lend_polish_host_paths(std::string, std::string) override {}
  void take_back_polish_host_paths() override {}
  void start_browser_bridge() override {}
  void record_browser_extension_app() override {}
  // The program's own neighbours: the direct sessions under test.
  std::shared_ptr<cc::message_router::Neighbours> router_neighbours(
      const cc::ws_client::sender::WsSender& outbound, std::shared_ptr<cc::cli_runner::AgentRunner>, const std::string& api_url,
      const std::string& token) override {
    return cc::router_neighbours::make_link_neighbours(outbound, base::async::default_runtime().executor(), nullptr, api_url,
                                                       token);
  }
  boost::asio::awaitable<void> runtime_refresh_task(std::string, std::string, cc::ws_client::sender::WsSender) override {
    co_return;
  }
  void reset_event_receiver_tables() override {}
  std::uint16_t receiver_port() override { return 0; }

 private:
  std::filesystem::path root_;
};

class DirectSessionCompanion : public ::testing::Test {
 protected:
  DirectSessionCompanion()
      : path(std::make_unique<peers::ScopedEnv>("PATH", agents.path_env())),
        secret(std::make_unique<peers::ScopedEnv>("KORVEL_TEST_SECRET", "do-not-pass")),
        folders(platform::KnownFolders::Env{{"HOME", temp.path().string()}}),
        services(std::make_shared<Services>(temp.path())),
        app(command_test::make_app()) {
    checkout = temp.path() / "work" / "repo";
    std::filesystem::create_directories(checkout);
    auto init = base::process::run_and_capture({"git", "init", "-q", checkout.string()});
    EXPECT_TRUE(init && init->status.success());
    cc::CompanionCore::Options options;
    options.services = services;
    options.folders = &folders;
    options.read_token = [](const shell::App&) -> std::expected<std::optional<std::string>, std::string> {
      return std::optional<std::string>("tok-1");
    };
    core = std::make_shared<cc::CompanionCore>(std::move(options));
    app.manage(core);
  }

  ~DirectSessionCompanion() override {
    base::async::default_runtime().block_on(cc::direct_session_opencode::stop_server());
    // Threads attached by a test end with it: their app servers belong to this test's agents.
    base::async::default_runtime().block_on([]() -> boost::asio::awaitable<void> {
      std::vector<std::string> ids;
      {
        auto& registry = cc::direct_session_transport::codex_threads();
        auto locking = registry.mutex.lock();
        auto guard = co_await std::move(locking);
        for (const auto& [id, entry] : registry.entries) ids.push_back(id);
      }
      for (auto& id : ids) co_await cc::direct_session_transport::end_codex_session(id);
    }());
    auto stopped = app.invoke("main", "companion_stop", json::object());
    stopped.wait_for(20s);
    base::async::default_runtime().block_on([](cc::CompanionHandleSlot& slot) -> boost::asio::awaitable<void> {
      auto locking = slot.mutex.lock();
      auto guard = co_await std::move(locking);
      slot.app.reset();
    }(*core->handle));
  }

  static bool codex_thread_attached(const std::string& thread) {
    return base::async::default_runtime().block_on([](std::string id) -> boost::asio::awaitable<bool> {
      auto& registry = cc::direct_session_transport::codex_threads();
      auto locking = registry.mutex.lock();
      auto guard = co_await std::move(locking);
      co_return registry.entries.contains(id);
    }(thread));
  }

  // After a Codex turn ends, the pump hands the thread to the app and its watcher attaches the
  // thread with an app server of its own. Waits for that, so a later request finds the thread
  // attached instead of racing the watcher's launch (which would start, then end, a third server).
  void wait_for_hand_off_watch(const std::string& thread) {
    peers::wait_until([&] { return codex_thread_attached(thread); }, "the watcher to attach the thread");
    peers::wait_until([&] { return agents.records("codex", "start").size() >= 2; }, "the watcher's app server");
  }

  std::shared_ptr<peers::WsConnection> connect() {
    auto f = app.invoke("main", "companion_start", json{{"token", "tok-1"}, {"apiUrl", server.http_url("")}});
    EXPECT_EQ(f.wait_for(40s), std::future_status::ready);
    auto conn = server.wait_for_connection();
    EXPECT_EQ(conn->wait_for_json()["type"], "companion.connected");
    return conn;
  }

  // Direct-session frames until the start's result and, when the start succeeded, the turn's end.
  static std::vector<json> session_frames(peers::WsConnection& conn, const std::string& request_id) {
    std::vector<json> out;
    bool result = false;
    bool ended = false;
    while (!(result && ended)) {
      json frame = conn.wait_for_json(30s);
      const std::string type = frame.value("type", "");
      if (!type.starts_with("direct_session.")) continue;
      out.push_back(frame);
      if (type == "direct_session.start.result" && frame["data"].value("request_id", "") == request_id) {
        result = true;
        if (frame["data"].contains("error")) ended = true;
      }
      if (type == "direct_session.event" &&
          (frame["data"]["event"] == "turn_end" || frame["data"]["event"] == "turn_failed"))
        ended = true;
    }
    return out;
  }

  static std::vector<json> events(const std::vector<json>& frames) {
    std::vector<json> out;
    for (const auto& f : frames)
      if (f["type"] == "direct_session.event") out.push_back(f["data"]);
    return out;
  }

  static json result(const std::vector<json>& frames) {
    for (const auto& f : frames)
      if (f["type"] == "direct_session.start.result") return f["data"];
    return json();
  }

  // Direct-session frames until the reply of `type` for the request and, when `turn` is set and
  // the reply accepted the turn, the turn's end.
  static std::vector<json> frames_until(peers::WsConnection& conn, const std::string& type,
                                        const std::string& request_id, bool turn) {
    std::vector<json> out;
    bool replied = false;
    bool ended = !turn;
    while (!(replied && ended)) {
      json frame = conn.wait_for_json(30s);
      const std::string kind = frame.value("type", "");
      if (!kind.starts_with("direct_session.")) continue;
      out.push_back(frame);
      if (kind == type && frame["data"].value("request_id", "") == request_id) {
        replied = true;
        if (!frame["data"].value("accepted", false)) ended = true;
      }
      if (kind == "direct_session.event" &&
          (frame["data"]["event"] == "turn_end" || frame["data"]["event"] == "turn_failed"))
        ended = true;
    }
    return out;
  }

  static json reply_of(const std::vector<json>& frames, const std::string& type) {
    for (const auto& f : frames)
      if (f["type"] == type) return f["data"];
    return json();
  }

  json request(std::string type, json data) { return json{{"type", std::move(type)}, {"data", std::move(data)}}; }

  json start_frame(std::string provider, std::string request_id, std::string message = "hello there") {
    return json{{"type", "direct_session.start"},
                {"data",
                 {{"request_id", std::move(request_id)},
                  {"provider", std::move(provider)},
                  {"cwd", checkout.string()},
                  {"message", std::move(message)}}}};
  }

  peers::TempDir temp;
  peers::NodeAgents agents;
  std::unique_ptr<peers::ScopedEnv> path;
  std::unique_ptr<peers::ScopedEnv> secret;
  // The link's runtime detection looks for no agent program, so only direct sessions start them.
  peers::ScopedEnv no_detection{"KORVEL_FORCE_BUNDLED_OPENCODE_ONLY", "1"};
  std::filesystem::path checkout;
  platform::KnownFolders folders;
  std::shared_ptr<Services> services;
  shell::App app;
  std::shared_ptr<cc::CompanionCore> core;
  peers::LogCapture logs;
  peers::TestServer server;
};

TEST_F(DirectSessionCompanion, CodexStartRunsATurnInAPrivateAppServerAndLetsTheThreadGo) {
  auto conn = connect();
  conn->send_json(start_frame("codex", "req-codex"));
  auto frames = session_frames(*conn, "req-codex");

  auto reply = result(frames);
  ASSERT_TRUE(reply.contains("thread_id")) << reply.dump();
  const std::string thread = reply["thread_id"];
  auto evs = events(frames);
  ASSERT_EQ(evs.size(), 3u) << json(frames).dump();
  EXPECT_EQ(evs[0], (json{{"event", "message_delta"}, {"provider", "codex"}, {"thread_id", thread}, {"text", ""}}));
  EXPECT_EQ(evs[1]["event"], "message_delta");
  EXPECT_EQ(evs[1]["text"], "Fake reply 1: hello there");
  EXPECT_EQ(evs[2], (json{{"event", "turn_end"}, {"provider", "codex"}, {"thread_id", thread},
                          {"full_text", "Fake reply 1: hello there"}}));

  // The app server ran in the checkout without the companion's own variables, was initialised as
  // this program, and opened the thread with the direct-session sandbox.
  auto starts = agents.records("codex", "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], checkout.string());
  EXPECT_FALSE(starts[0]["env"].contains("KORVEL_TEST_SECRET"));
  EXPECT_EQ(starts[0]["argv"][1], "app-server");
  auto init = agents.records("codex", "initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["clientInfo"]["name"], "korvel");
  auto threads = agents.records("codex", "thread");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["params"], (json{{"approvalPolicy", "on-request"}, {"approvalsReviewer", "auto_review"},
                                        {"cwd", checkout.string()}, {"experimentalRawEvents", true},
                                        {"sandbox", "workspace-write"}, {"threadSource", "user"}}));
  // The completed turn ended the session: the thread is no longer attached here.
  auto attached = base::async::default_runtime().block_on([](std::string id) -> boost::asio::awaitable<bool> {
    auto& registry = cc::direct_session_transport::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    co_return registry.entries.contains(id);
  }(thread));
  EXPECT_FALSE(attached);
}

TEST_F(DirectSessionCompanion, OpenCodeStartRunsATurnBehindTheLaunchPassword) {
  auto conn = connect();
  conn->send_json(start_frame("opencode", "req-oc"));
  auto frames = session_frames(*conn, "req-oc");

  auto reply = result(frames);
  ASSERT_TRUE(reply.contains("thread_id")) << reply.dump();
  const std::string thread = reply["thread_id"];
  auto listening = agents.records("opencode", "listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(reply["server_url"], "http://127.0.0.1:" + std::to_string(listening[0]["port"].get<int>()));
  auto evs = events(frames);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), (json{{"event", "turn_end"}, {"provider", "opencode"}, {"thread_id", thread},
                              {"full_text", "Fake reply 1: hello there"}}));

  auto starts = agents.records("opencode", "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], checkout.string());
  EXPECT_EQ(starts[0]["env"]["OPENCODE_SERVER_USERNAME"], "korvel");
  const std::string password = starts[0]["env"]["OPENCODE_SERVER_PASSWORD"];
  EXPECT_EQ(password.size(), 32u);
  EXPECT_FALSE(starts[0]["env"].contains("KORVEL_TEST_SECRET"));
  EXPECT_TRUE(agents.records("opencode", "violation").empty());
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(password), std::string::npos) << r.message;

  // A second start in the same folder reuses the server.
  conn->send_json(start_frame("opencode", "req-oc-2", "again"));
  auto second = session_frames(*conn, "req-oc-2");
  EXPECT_EQ(result(second)["server_url"], reply["server_url"]);
  EXPECT_EQ(agents.records("opencode", "start").size(), 1u);
  EXPECT_EQ(events(second).back()["full_text"], "Fake reply 2: again");
}

// The OpenCode server that direct sessions share goes with the companion that started it.
TEST_F(DirectSessionCompanion, CompanionStopEndsTheOpenCodeServer) {
  auto conn = connect();
  conn->send_json(start_frame("opencode", "req-oc"));
  const std::string url = result(session_frames(*conn, "req-oc")).value("server_url", "");
  ASSERT_FALSE(url.empty());
  auto& runtime = base::async::default_runtime();
  ASSERT_TRUE(runtime.block_on(cc::direct_session_opencode::wait_healthy(url)));

  auto stopped = app.invoke("main", "companion_stop", json::object());
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(runtime.block_on(cc::direct_session_opencode::server_for()), "");
  EXPECT_FALSE(runtime.block_on(cc::direct_session_opencode::wait_healthy(url)));
}

TEST_F(DirectSessionCompanion, StartRefusalsAnswerOnceWithTheirText) {
  auto conn = connect();
  struct Case {
    json data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"provider", "CODEX"}, {"cwd", checkout.string()}, {"message", "x"}},
       "Only Claude, Codex, and OpenCode direct sessions are supported."},
      {{{"provider", "codex"}, {"cwd", "relative/path"}, {"message", "x"}},
       "Korvel can't start a session in that folder."},
      {{{"provider", "codex"}, {"cwd", (temp.path() / "missing").string()}, {"message", "x"}},
       "That checkout path does not exist."},
      {{{"provider", "opencode"}, {"cwd", (temp.path() / "work").string()}, {"message", "x"}},
       "That folder is not a git checkout."},
      {{{"provider", "codex"}, {"cwd", checkout.string()}, {"message", " \n "}},
       "A direct session needs a first message."},
      {{{"provider", "codex"}, {"cwd", checkout.string()}, {"message", "x"}, {"images", json::array({json::object()})}},
       "Could not load attachment \"attachment\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    json data = c.data;
    data["request_id"] = "bad-" + std::to_string(++n);
    conn->send_json(json{{"type", "direct_session.start"}, {"data", data}});
    auto frames = session_frames(*conn, data["request_id"]);
    ASSERT_EQ(frames.size(), 1u) << json(frames).dump();
    EXPECT_EQ(result(frames)["error"], c.error) << data.dump();
  }
  // Without a request id nothing is answered, only logged.
  conn->send_json(json{{"type", "direct_session.start"}, {"data", {{"provider", "nope"}}}});
  conn->send_json(start_frame("nope", "after"));
  auto frames = session_frames(*conn, "after");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(logs.count("direct_session.start missing request_id"), 1);
}

// An image reaches the agent as a stored document named in the message, kept with the program's
// attachments (never inside the checkout), however its name tries to climb out.
TEST_F(DirectSessionCompanion, AnAttachedImageIsStoredAsADocumentAndNamedInTheMessage) {
  const auto state = temp.path() / "state";
  peers::ScopedEnv state_dir("KORVEL_RUNTIME_STATE_DIR", state.string());
  auto conn = connect();
  auto start = start_frame("codex", "req-img", "look");
  // "aGk=" is "hi".
  start["data"]["images"] = json::array({{{"base64", "aGk="}, {"original_filename", "../../escape.png"}}});
  conn->send_json(start);
  auto frames = session_frames(*conn, "req-img");
  ASSERT_TRUE(result(frames).contains("thread_id")) << json(frames).dump();
  auto prompts = agents.records("codex", "prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const std::string text = prompts[0]["input"][0]["text"];
  ASSERT_TRUE(text.starts_with("[USER_ATTACHMENT] ")) << text;
  ASSERT_TRUE(text.ends_with("[/USER_ATTACHMENT]\n\nlook")) << text;
  const json described = json::parse(text.substr(18, text.find('\n') - 18));
  const std::filesystem::path stored = described["path"].get<std::string>();
  EXPECT_TRUE(stored.string().starts_with((state / "attachments").string())) << stored;
  EXPECT_EQ(base::fs::read_file(stored, 100).value(), "hi");
  EXPECT_FALSE(std::filesystem::exists(checkout / ".korvel-attachments"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "escape.png"));
}

TEST_F(DirectSessionCompanion, CodexSendAttachesAThreadLetGoAfterItsTurnAndRunsTheNextTurn) {
  auto conn = connect();
  conn->send_json(start_frame("codex", "req-start"));
  const std::string thread = result(session_frames(*conn, "req-start"))["thread_id"];
  wait_for_hand_off_watch(thread);

  conn->send_json(request("direct_session.send", {{"request_id", "req-send"}, {"thread_id", thread},
                                                  {"cwd", checkout.string()}, {"message", "and then?"},
                                                  {"reply_within_seconds", 60}}));
  auto frames = frames_until(*conn, "direct_session.send.result", "req-send", true);
  EXPECT_EQ(reply_of(frames, "direct_session.send.result"), (json{{"accepted", true}, {"request_id", "req-send"}}));
  auto evs = events(frames);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), (json{{"event", "turn_end"}, {"provider", "codex"}, {"thread_id", thread},
                              {"full_text", "Fake reply 1: and then?"}}));
  // A second app server was started for the thread, which it resumed with the session sandbox.
  EXPECT_EQ(agents.records("codex", "start").size(), 2u);
  auto threads = agents.records("codex", "thread");
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[1]["params"], (json{{"approvalPolicy", "on-request"}, {"approvalsReviewer", "auto_review"},
                                        {"sandbox", "workspace-write"}, {"threadId", thread}}));
}

TEST_F(DirectSessionCompanion, AClaudeStartRunsAHeadlessTurn) {
  peers::ScopedEnv config("CLAUDE_CONFIG_DIR", (temp.path() / "claude").string());
  auto conn = connect();
  conn->send_json(start_frame("claude", "req-claude"));
  auto frames = session_frames(*conn, "req-claude");
  const json reply = result(frames);
  ASSERT_TRUE(reply.contains("thread_id")) << json(frames).dump();
  const std::string thread = reply["thread_id"];
  EXPECT_EQ(reply, (json{{"app_view", "after_turn"}, {"request_id", "req-claude"}, {"thread_id", thread}}));
  EXPECT_EQ(events(frames).back(), (json{{"event", "turn_end"}, {"provider", "claude"}, {"thread_id", thread},
                                        {"full_text", "Fake reply 1: hello there"}}));
}

TEST_F(DirectSessionCompanion, SendRefusalsAnswerOnceWithTheirReason) {
  auto conn = connect();
  struct Case {
    json data;
    json reply;
  };
  const json not_attached{{"accepted", false},
                          {"reason", "That chat is not attached here. Dispatch it again."},
                          {"reason_code", "not_attached"}};
  const std::vector<Case> cases = {
      {{{"message", "x"}}, {{"accepted", false}, {"reason", "That chat has no thread to send to."}}},
      {{{"provider", "opencode"}, {"message", "x"}},
       {{"accepted", false}, {"reason", "That chat has no thread to send to."}}},
      {{{"thread_id", "t"}, {"message", " \t "}}, {{"accepted", false}, {"reason", "A turn needs a message to send."}}},
      {{{"provider", "opencode"}, {"thread_id", "t"}, {"message", 5}},
       {{"accepted", false}, {"reason", "A turn needs a message to send."}}},
      // Not attached, and its folder is no checkout: nothing is launched.
      {{{"thread_id", "t"}, {"message", "x"}, {"cwd", (temp.path() / "work").string()}}, not_attached},
      {{{"provider", "Claude"}, {"thread_id", "t"}, {"message", "x"}}, not_attached},
      {{{"provider", "opencode"}, {"thread_id", "t"}, {"message", "x"}, {"cwd", "relative"}}, not_attached},
      {{{"provider", "claude"}, {"thread_id", "t"}, {"message", "x"}}, not_attached},
  };
  int n = 0;
  for (const auto& c : cases) {
    json data = c.data;
    const std::string id = "send-" + std::to_string(++n);
    data["request_id"] = id;
    conn->send_json(request("direct_session.send", data));
    auto frames = frames_until(*conn, "direct_session.send.result", id, false);
    ASSERT_EQ(frames.size(), 1u) << json(frames).dump();
    json expected = c.reply;
    expected["request_id"] = id;
    EXPECT_EQ(reply_of(frames, "direct_session.send.result"), expected) << data.dump();
  }
  EXPECT_TRUE(agents.records("codex", "start").empty());
  EXPECT_TRUE(agents.records("opencode", "start").empty());
}

TEST_F(DirectSessionCompanion, CodexSendToAThreadTheAppServerDoesNotKnowSaysSo) {
  auto conn = connect();
  conn->send_json(request("direct_session.send", {{"request_id", "s"}, {"thread_id", "thr_unknown"},
                                                  {"cwd", checkout.string()}, {"message", "x"}}));
  auto frames = frames_until(*conn, "direct_session.send.result", "s", false);
  const auto reply = reply_of(frames, "direct_session.send.result");
  EXPECT_EQ(reply["accepted"], false);
  EXPECT_TRUE(reply["reason"].get<std::string>().starts_with("Could not reach that chat: ")) << reply.dump();
  EXPECT_NE(reply["reason"].get<std::string>().find("no thread found"), std::string::npos) << reply.dump();
  EXPECT_TRUE(agents.records("codex", "prompt").empty());
}

TEST_F(DirectSessionCompanion, ACodexSendTheServiceNoLongerWaitsForStartsNoTurnAndIsNotAnswered) {
  auto conn = connect();
  conn->send_json(start_frame("codex", "req-start"));
  const std::string thread = result(session_frames(*conn, "req-start"))["thread_id"];
  conn->send_json(request("direct_session.send", {{"request_id", "late"}, {"thread_id", thread},
                                                  {"cwd", checkout.string()}, {"message", "x"},
                                                  {"reply_within_seconds", 2}}));
  // The send runs against a real app server: wait for its warning, then for the reply of a later
  // request, before which nothing about the send may have come.
  const std::string warning = "direct_session.send dropped: Django stopped waiting for " + thread;
  peers::wait_until([&] { return logs.count(warning) != 0; }, "the warning of the dropped send");
  EXPECT_EQ(logs.count(warning), 1);
  conn->send_json(request("direct_session.stop", {{"request_id", "after"}, {"thread_id", "nope"}}));
  auto frames = frames_until(*conn, "direct_session.stop.result", "after", false);
  for (const auto& f : frames) EXPECT_NE(f["type"], "direct_session.send.result") << f.dump();
  EXPECT_EQ(agents.records("codex", "prompt").size(), 1u);
}

TEST_F(DirectSessionCompanion, OpenCodeSendRunsTheNextTurnAndStopAbortsIt) {
  auto conn = connect();
  conn->send_json(start_frame("opencode", "req-start"));
  const std::string thread = result(session_frames(*conn, "req-start"))["thread_id"];

  conn->send_json(request("direct_session.send", {{"request_id", "req-send"}, {"provider", "opencode"},
                                                  {"thread_id", thread}, {"message", "more"}}));
  auto frames = frames_until(*conn, "direct_session.send.result", "req-send", true);
  EXPECT_EQ(reply_of(frames, "direct_session.send.result"), (json{{"accepted", true}, {"request_id", "req-send"}}));
  EXPECT_EQ(events(frames).back(), (json{{"event", "turn_end"}, {"provider", "opencode"}, {"thread_id", thread},
                                         {"full_text", "Fake reply 2: more"}}));

  conn->send_json(request("direct_session.stop", {{"request_id", "stop-1"}, {"provider", "opencode"},
                                                  {"thread_id", thread}}));
  frames = frames_until(*conn, "direct_session.stop.result", "stop-1", false);
  ASSERT_EQ(frames.size(), 2u) << json(frames).dump();
  EXPECT_EQ(frames[0]["data"], (json{{"event", "turn_failed"}, {"provider", "opencode"}, {"thread_id", thread},
                                     {"error", "Turn stopped."}, {"full_text", ""}}));
  EXPECT_EQ(frames[1]["data"], (json{{"stopped", true}, {"request_id", "stop-1"}}));

  // A session the server does not know is not stopped, and no event is sent.
  conn->send_json(request("direct_session.stop", {{"request_id", "stop-2"}, {"provider", "opencode"},
                                                  {"thread_id", "ses_unknown"}}));
  frames = frames_until(*conn, "direct_session.stop.result", "stop-2", false);
  ASSERT_EQ(frames.size(), 1u) << json(frames).dump();
  EXPECT_EQ(frames[0]["data"], (json{{"stopped", false}, {"request_id", "stop-2"}}));
}

TEST_F(DirectSessionCompanion, StopAnswersForThreadsNotAttachedHere) {
  auto conn = connect();
  struct Case {
    json data;
    json reply;
  };
  const std::vector<Case> cases = {
      {json::object(), {{"error", "That chat has no thread."}}},
      {{{"provider", "codex"}, {"thread_id", "t"}}, {{"error", "That chat is not attached here."}}},
      {{{"provider", "opencode"}, {"thread_id", "t"}},
       {{"stopped", false}, {"reason", "That chat is not attached here."}}},
      {{{"provider", "claude"}, {"thread_id", "t"}}, {{"stopped", false}, {"reason", "That chat is not attached here."}}},
  };
  // OpenCode and Claude stops without a thread are not answered.
  conn->send_json(request("direct_session.stop", {{"request_id", "silent-1"}, {"provider", "opencode"}}));
  conn->send_json(request("direct_session.stop", {{"request_id", "silent-2"}, {"provider", "claude"}}));
  int n = 0;
  for (const auto& c : cases) {
    json data = c.data;
    const std::string id = "stop-" + std::to_string(++n);
    data["request_id"] = id;
    conn->send_json(request("direct_session.stop", data));
    auto frames = frames_until(*conn, "direct_session.stop.result", id, false);
    ASSERT_EQ(frames.size(), 1u) << json(frames).dump();
    json expected = c.reply;
    expected["request_id"] = id;
    EXPECT_EQ(frames[0]["data"], expected) << data.dump();
  }
}

TEST_F(DirectSessionCompanion, ACodexWatchAttachesTheThreadOnceAndASendThenUsesIt) {
  auto conn = connect();
  conn->send_json(start_frame("codex", "req-start"));
  const std::string thread = result(session_frames(*conn, "req-start"))["thread_id"];
  const json watch{{"provider", "codex"}, {"thread_id", thread}, {"cwd", checkout.string()}};
  // The turn's end handed the thread off and its watcher attached it (the watch is never answered).
  wait_for_hand_off_watch(thread);
  // A watch of an attached thread starts nothing; another spelling of the provider is ignored.
  conn->send_json(request("direct_session.watch", watch));
  conn->send_json(request("direct_session.watch", watch));
  conn->send_json(request("direct_session.watch", {{"provider", "Codex"}, {"thread_id", thread}}));
  conn->send_json(request("direct_session.send", {{"request_id", "req-send"}, {"thread_id", thread},
                                                  {"cwd", checkout.string()}, {"message", "go on"}}));
  auto frames = frames_until(*conn, "direct_session.send.result", "req-send", true);
  EXPECT_EQ(reply_of(frames, "direct_session.send.result"), (json{{"accepted", true}, {"request_id", "req-send"}}));
  EXPECT_EQ(events(frames).back()["full_text"], "Fake reply 1: go on");
  // One app server for the start and one for the watched thread.
  EXPECT_EQ(agents.records("codex", "start").size(), 2u);
  EXPECT_EQ(logs.count("direct_session.watch ignores provider Codex"), 1);
}

TEST_F(DirectSessionCompanion, AnOpenCodeWatchEndsATurnTheServerNoLongerRuns) {
  auto conn = connect();
  conn->send_json(start_frame("opencode", "req-start"));
  const std::string thread = result(session_frames(*conn, "req-start"))["thread_id"];
  // A turn end the event stream missed: the thread is still marked running here.
  base::async::default_runtime().block_on([](std::string id) -> boost::asio::awaitable<void> {
    auto& table = cc::direct_session_opencode::thread_table();
    auto locking = table.mutex.lock();
    auto guard = co_await std::move(locking);
    table.threads[id].busy = true;
    table.threads[id].full_text = "gathered";
  }(thread));
  conn->send_json(request("direct_session.watch", {{"provider", "opencode"}, {"thread_id", "other"}}));
  json frame;
  do {
    frame = conn->wait_for_json(30s);
  } while (frame.value("type", "") != "direct_session.event");
  EXPECT_EQ(frame["data"], (json{{"event", "turn_end"}, {"provider", "opencode"}, {"thread_id", thread},
                                 {"full_text", "gathered"}}));
  EXPECT_EQ(logs.count("direct_session opencode: reconciled idle thread " + thread), 1);
}

}  // namespace direct_session_companion_test
