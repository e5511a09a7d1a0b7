#pragma once
// A scripted OpenCode server for tests: plain HTTP on 127.0.0.1 with a port chosen by the system,
// the session, prompt, children, status, message, provider and summarize routes answered from a
// small in-memory model the test fills, and the `/event` stream, whose events the test pushes
// (or whose connections it drops, refuses or answers with an error status). Every request is
// recorded with its headers. Each connection is served by a thread of its own; nothing waits on
// the test's thread except the wait helpers, which throw peers::WaitTimeout instead of hanging.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/wait.hpp"

namespace peers {

struct OcRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct OcReply {
  unsigned status = 200;
  std::string body;
  bool drop = false;  // close the connection without answering
  static OcReply json(const nlohmann::json& value, unsigned status = 200) { return {status, value.dump(), false}; }
};

class FakeOpenCodeServer {
 public:
  FakeOpenCodeServer();
  ~FakeOpenCodeServer();
  FakeOpenCodeServer(const FakeOpenCodeServer&) = delete;
  FakeOpenCodeServer& operator=(const FakeOpenCodeServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The model behind the default routes.
  void add_session(const std::string& id);
  void set_children(const std::string& parent, nlohmann::json children);
  void set_status(nlohmann::json status_map);
  void set_messages(const std::string& session, nlohmann::json messages);
  void set_message(const std::string& session, const std::string& message_id, nlohmann::json message);
  void set_provider(nlohmann::json catalogue);
  // Answers requests whose method and target match exactly, ahead of the default routes.
  void set_reply(const std::string& method, const std::string& target, OcReply reply);

  // The event stream.
  void set_event_status(unsigned status);     // non-2xx: answered with that status and no events
  void refuse_event_connections(int count);   // the next `count` /event connections are closed at once
  std::size_t event_connections() const;      // /event requests answered with a stream so far
  void wait_for_event_connections(std::size_t count, std::chrono::milliseconds timeout = kWaitTimeout);
  void send_event(const nlohmann::json& event);  // "data: <json>\n\n" to every open stream
  void send_raw(std::string bytes);              // bytes as they are, to every open stream
  void end_streams();                            // ends every open stream's body normally
  void drop_streams();                           // closes every open stream without ending it

  std::vector<OcRequest> requests() const;
  // The first request (in arrival order, from the start) whose "METHOD target" begins with
  // `prefix`, waiting for it.
  OcRequest wait_for_request(std::string prefix, std::chrono::milliseconds timeout = kWaitTimeout);
  std::size_t count_requests(std::string_view prefix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers
