#pragma once
// A Codex app server double: a WebSocket server on 127.0.0.1 (no path) that speaks JSON-RPC 2.0
// the way the app server does. It answers "initialize", "thread/start", "thread/resume",
// "turn/start", "turn/steer" and "turn/interrupt" by itself (each answer can be replaced or
// withheld per method), records every message the client sends, and lets the test push
// notifications and server requests, or drop the socket. Runs on its own threads.
//
//   peers::CodexAppServer server;
//   server.on("turn/start", [&](const json& req) { return peers::CodexAppServer::Answer::silence(); });
//   ... client connects to server.url() ...
//   json req = server.wait_for_request("turn/start");
//   server.send({{"method", "item/completed"}, {"params", ...}});
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/test_server.hpp"

namespace peers {

class CodexAppServer {
 public:
  // What the double does with one request: reply with `messages` (sent in order), or nothing.
  struct Answer {
    std::vector<nlohmann::json> messages;
    static Answer silence() { return {}; }
    static Answer result(const nlohmann::json& id, nlohmann::json result);
    static Answer error(const nlohmann::json& id, int code, std::string message);
  };
  using Handler = std::function<Answer(const nlohmann::json& request)>;

  CodexAppServer();
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "ws://127.0.0.1:{port}"

  // The thread id that thread/start answers with (default "thread-1").
  void set_thread_id(std::string id);
  // Replaces the default answer of a method.
  void on(std::string method, Handler handler);

  // Every message the client sent, in order.
  std::vector<nlohmann::json> received() const;
  // The next request of `method` not yet taken (waits up to 5 s).
  nlohmann::json wait_for_request(const std::string& method, std::chrono::milliseconds timeout = kWaitTimeout);
  // The next reply the client sent to a server request with this id.
  nlohmann::json wait_for_reply(const nlohmann::json& id, std::chrono::milliseconds timeout = kWaitTimeout);

  // Native child threads of the root thread: "thread/list" lists them (one page, in the order
  // added) and "thread/resume" of one answers with `thread` (its id and parentThreadId filled in,
  // status idle and no turns unless given).
  void add_child_thread(std::string id, std::string parent, nlohmann::json thread = nlohmann::json::object());

  // The dynamic-tool control connections (the ones that initialise as "korvel-dynamic-tools")
  // are kept apart: their messages are recorded in control_received(), and they are answered by
  // `on_control` handlers, else by default: "initialize" with an empty result,
  // "mcpServerStatus/list" with the listing set here (default: no servers), and
  // "mcpServer/tool/call" with one text item naming the tool.
  void set_server_listing(nlohmann::json data);
  // korvel-core with the five eager tools (each with a description and a small schema).
  static nlohmann::json korvel_core_listing();
  void on_control(std::string method, Handler handler);
  std::vector<nlohmann::json> control_received() const;
  nlohmann::json wait_for_control_request(const std::string& method, std::chrono::milliseconds timeout = kWaitTimeout);
  // Sends a message on the latest control connection.
  void send_control(const nlohmann::json& message);
  void drop_control();

  // Sends a message to the connected client (waits for the connection).
  void send(const nlohmann::json& message);
  // Ends the connection without a close frame.
  void drop();
  // The id the default turn/start answer gave the last turn.
  std::string last_turn_id() const;

 private:
  void serve(std::shared_ptr<WsConnection> connection);
  Answer answer(const nlohmann::json& request);
  Answer answer_control(const nlohmann::json& request);
  std::shared_ptr<WsConnection> control_connection(std::chrono::milliseconds timeout = kWaitTimeout);
  std::shared_ptr<WsConnection> connection(std::chrono::milliseconds timeout = kWaitTimeout);

  TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::vector<nlohmann::json> received_;
  std::size_t taken_upto_ = 0;
  std::vector<bool> taken_;
  std::string thread_id_ = "thread-1";
  std::string last_turn_id_;
  int turns_ = 0;
  std::shared_ptr<WsConnection> connection_;
  std::shared_ptr<WsConnection> main_connection_;
  std::shared_ptr<WsConnection> control_connection_;
  std::map<std::string, Handler> control_handlers_;
  std::vector<nlohmann::json> control_received_;
  std::vector<bool> control_taken_;
  nlohmann::json listing_ = nlohmann::json::array();
  std::vector<nlohmann::json> child_threads_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};

}  // namespace peers
