#pragma once
// Test doubles of the start road's transport operations (cli_runner/transport_services.hpp): the
// Claude Code members speak to the real child (the first prompt goes out as the Claude user-turn
// line and the reader reads the agent's answer); the server kinds' members record what they were
// given and answer with a connected session.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/event.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace start_road_doubles {

using nlohmann::json;
namespace asio = boost::asio;
namespace cr = app_lib::companion_core::cli_runner;

class DoubleTransport : public cr::RuntimeTransport {
 public:
  explicit DoubleTransport(cr::TransportKind kind) : kind_(kind) {}
  cr::TransportKind kind() const override { return kind_; }

 private:
  cr::TransportKind kind_;
};

// What the seam's doubles saw.
struct Seen {
  std::mutex mutex;
  std::vector<json> prompts;
  std::vector<cr::CodexThreadRequest> threads;
  std::vector<cr::ServerEndpoint> endpoints;
  std::vector<std::string> resumed;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> readers;
  std::optional<std::string> transcript;
  base::async::Event reader_done;
};

inline cr::TransportServices doubles(std::shared_ptr<Seen> seen, std::optional<std::string> fail_prompt = std::nullopt,
                              bool fallback = false) {
  cr::TransportServices t;
  t.claude_initialize = [](std::chrono::seconds, base::process::PipeReader&, base::process::PipeWriter&,
                           std::vector<std::string>) -> asio::awaitable<std::expected<json, std::string>> {
    co_return json::object();
  };
  t.claude_transport = [](std::shared_ptr<base::process::PipeWriter>) -> std::shared_ptr<cr::RuntimeTransport> {
    return std::make_shared<DoubleTransport>(cr::TransportKind::ClaudeStream);
  };
  // The first prompt as the Claude user-turn line.
  t.send_user_turn = [seen, fail_prompt](base::process::PipeWriter& in,
                                         json content) -> asio::awaitable<std::expected<void, std::string>> {
    if (fail_prompt) co_return std::unexpected(*fail_prompt);
    {
      std::lock_guard lock(seen->mutex);
      seen->prompts.push_back(content);
    }
    const std::string line = cr::build_user_line(content);
    auto writing = in.write_all(line);
    co_return co_await std::move(writing);
  };
  t.run_stdout_reader = [seen](cr::ReaderStart start, std::unique_ptr<base::process::PipeReader> out,
                               json) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mutex);
      seen->readers.push_back(start.registry_key);
    }
    while (out) {
      auto reading = out->read_line(1 << 20);
      auto line = co_await std::move(reading);
      if (!line) break;
      std::lock_guard lock(seen->mutex);
      seen->stdout_lines.push_back(*line);
      if (line->find("\"type\":\"result\"") != std::string::npos) break;
    }
    seen->reader_done.set();
  };
  t.start_codex_thread = [seen, fallback](cr::CodexThreadRequest request)
      -> asio::awaitable<std::expected<cr::ConnectedSession, std::string>> {
    std::lock_guard lock(seen->mutex);
    seen->threads.push_back(request);
    co_return cr::ConnectedSession{std::make_shared<DoubleTransport>(cr::TransportKind::CodexAppServer), "thread-1",
                                   fallback};
  };
  t.set_transcript_path = [seen](cr::RuntimeTransport&, std::optional<std::string> home) {
    std::lock_guard lock(seen->mutex);
    seen->transcript = home;
  };
  auto deliver = [seen, fail_prompt](cr::RuntimeTransport&, json content) -> asio::awaitable<std::expected<void, std::string>> {
    if (fail_prompt) co_return std::unexpected(*fail_prompt);
    std::lock_guard lock(seen->mutex);
    seen->prompts.push_back(content);
    co_return std::expected<void, std::string>{};
  };
  t.deliver_codex_turn_start = deliver;
  t.deliver_prompt = deliver;
  auto reader = [seen](cr::ReaderStart start, cr::SessionEvents, std::shared_ptr<cr::RuntimeTransport>) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mutex);
      seen->readers.push_back(start.registry_key);
    }
    seen->reader_done.set();
    co_return;
  };
  t.run_codex_session_reader = reader;
  t.run_server_session_reader = reader;
  t.create_or_resume_session = [seen, fallback](cr::ServerEndpoint endpoint, std::string resume,
                                                bool) -> asio::awaitable<std::expected<cr::ConnectedSession, std::string>> {
    std::lock_guard lock(seen->mutex);
    seen->endpoints.push_back(endpoint);
    seen->resumed.push_back(resume);
    co_return cr::ConnectedSession{std::make_shared<DoubleTransport>(cr::TransportKind::OpenCodeServer), "ses-new",
                                   fallback};
  };
  t.replace_event_stream = [](cr::RuntimeTransport&, cr::SessionEvents) {};
  return t;
}

}  // namespace start_road_doubles
