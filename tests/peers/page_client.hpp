#pragma once
// A client of the program's page socket for tests: JSON lines over a Unix socket. Every read
// takes a timeout and throws peers::WaitTimeout instead of hanging.
//
//   peers::PageClient page(folder / "page.sock");
//   page.attach("main");
//   EXPECT_EQ(page.call("echo", {{"x", 1}})["ok"], ...);
//   auto event = page.next_event();
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peers/wait.hpp"

namespace peers {

class PageClient {
 public:
  // Whether the client presents the program's capability (read from page.key beside the socket)
  // as its first line, as the user's own tools do, or presents none, as any other process would.
  enum class Capability { present, none };

  // Throws std::runtime_error when the socket cannot be reached (or, presenting, the capability
  // cannot be read).
  explicit PageClient(const std::filesystem::path& socket, Capability capability = Capability::present);
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // Sends bytes as they are / one line (a line feed is added).
  void send_raw(std::string_view bytes);
  void send_line(std::string_view line) { send_raw(std::string(line) + "\n"); }
  void send_json(const nlohmann::json& value) { send_line(value.dump()); }
  // No more lines from this client (the socket's writing half is shut).
  void close_write();

  // The next line; none once the program closed the connection.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kWaitTimeout);
  // The next line as JSON; throws when the connection ended.
  nlohmann::json read_json(std::chrono::milliseconds timeout = kWaitTimeout);
  // Reads (and discards) until the program closes the connection; false on a timeout.
  bool wait_closed(std::chrono::milliseconds timeout = kWaitTimeout);

  // Attaches as `label` and returns the answer line ({"attached": label} or an error line).
  nlohmann::json attach(std::string_view label);
  // The same, with the window's initialization scripts in the answer ("scripts").
  nlohmann::json attach_with_scripts(std::string_view label);
  // Sends a call with the next id and returns its answer line; event lines that arrive before it
  // are kept for next_event(), answers to other started calls for their await_answer().
  nlohmann::json call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a call without waiting for its answer; its id, for await_answer().
  std::int64_t start_call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
  // The answer line of a started call. Events until then go to `on_event` (which may make calls of
  // its own), or are kept for next_event() without one. `timeout` bounds each wait for a line.
  nlohmann::json await_answer(std::int64_t id, std::chrono::milliseconds timeout,
                              const std::function<void(const nlohmann::json&)>& on_event = {});
  // The next event line ({"event": ..., "payload": ...}), kept or read.
  nlohmann::json next_event(std::chrono::milliseconds timeout = kWaitTimeout);

 private:
  nlohmann::json attach_answer();
  int fd_ = -1;
  std::string buffer_;
  std::int64_t next_id_ = 1;
  std::deque<nlohmann::json> events_;
  std::map<std::int64_t, nlohmann::json> answers_;  // of started calls, read while awaiting another
};

}  // namespace peers
