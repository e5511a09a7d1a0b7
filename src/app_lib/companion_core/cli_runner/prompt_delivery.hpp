#pragma once
// Writing to a Claude Code child's standard input: one whole line at a time, under a lock so the
// lines of different writers (first prompt, follow-ups, native controls) never interleave; the
// user turn that starts a turn; and the Claude Code session handle kept in the runtime entry.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/mutex.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::process {
class PipeWriter;
}

namespace app_lib::companion_core::cli_runner::prompt_delivery {

using Value = nlohmann::json;

inline constexpr std::string_view kStdinUnavailable = "stdin not available";

// The child's standard input, shared by every writer of one runtime.
class ClaudeStdin {
 public:
  explicit ClaudeStdin(std::unique_ptr<base::process::PipeWriter> pipe);
  explicit ClaudeStdin(std::shared_ptr<base::process::PipeWriter> pipe);
  ~ClaudeStdin();
  // Whole line (the caller adds the line feed), then flushed; the system's error text on failure.
  // A write that takes no bytes is an error. After a failure the input counts as closed.
  boost::asio::awaitable<std::expected<void, std::string>> write_line(std::string line);
  bool is_open() const;
  void close();

 private:
  base::async::AsyncMutex mutex_;
  std::shared_ptr<base::process::PipeWriter> pipe_;
};

boost::asio::awaitable<std::expected<void, std::string>> write_stdin_line(ClaudeStdin& stdin_pipe, std::string line);
// One user turn ({"message":{"content":..,"role":"user"},"type":"user"} and a line feed).
boost::asio::awaitable<std::expected<void, std::string>> send_user_turn(ClaudeStdin& stdin_pipe, Value content);
// The same straight onto a pipe nobody else writes yet (the first prompt, before the runtime is
// registered).
boost::asio::awaitable<std::expected<void, std::string>> send_user_turn(base::process::PipeWriter& pipe, Value content);
// The user line written into a running turn: the user turn with `uuid`.
std::string build_user_line_with_uuid(const Value& content, const std::string& uuid);

// True when the id is the entry's execution or that of a queued turn.
bool holds_execution(const RuntimeEntry& entry, std::string_view execution_id);

// The Claude Code session of a runtime entry: its standard input.
class ClaudeSession final : public RuntimeTransport {
 public:
  explicit ClaudeSession(std::shared_ptr<ClaudeStdin> stdin_pipe) : stdin_(std::move(stdin_pipe)) {}
  TransportKind kind() const override { return TransportKind::ClaudeStream; }
  bool accepts_input() const override { return stdin_ && stdin_->is_open(); }
  boost::asio::awaitable<std::expected<void, std::string>> deliver_turn(Value content) override;
  const std::shared_ptr<ClaudeStdin>& stdin_pipe() const { return stdin_; }

 private:
  std::shared_ptr<ClaudeStdin> stdin_;
};

// The entry's Claude session, or null for another transport.
ClaudeSession* claude_session_of(const RuntimeEntry& entry);

}  // namespace app_lib::companion_core::cli_runner::prompt_delivery
