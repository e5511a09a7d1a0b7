#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"

#include <exception>

#include "base/json/text.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"

namespace app_lib::companion_core::cli_runner::prompt_delivery {

ClaudeStdin::ClaudeStdin(std::unique_ptr<base::process::PipeWriter> pipe) : pipe_(std::move(pipe)) {}
ClaudeStdin::ClaudeStdin(std::shared_ptr<base::process::PipeWriter> pipe) : pipe_(std::move(pipe)) {}
ClaudeStdin::~ClaudeStdin() = default;

bool ClaudeStdin::is_open() const { return pipe_ && pipe_->is_open(); }

void ClaudeStdin::close() {
  if (pipe_) pipe_->close();
}

boost::asio::awaitable<std::expected<void, std::string>> ClaudeStdin::write_line(std::string line) {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  if (!pipe_ || !pipe_->is_open()) co_return std::unexpected(std::string(kStdinUnavailable));
  if (line.empty()) co_return std::unexpected(std::string("failed to write whole buffer"));
  std::expected<void, std::string> written;
  try {
    auto writing = pipe_->write_all(line);
    written = co_await std::move(writing);
  } catch (const std::exception& e) {
    written = std::unexpected(std::string(e.what()));
  }
  // Pipes are unbuffered here: a written line is already flushed.
  if (!written) pipe_->close();
  co_return written;
}

boost::asio::awaitable<std::expected<void, std::string>> write_stdin_line(ClaudeStdin& stdin_pipe, std::string line) {
  auto writing = stdin_pipe.write_line(std::move(line));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<std::expected<void, std::string>> send_user_turn(ClaudeStdin& stdin_pipe, Value content) {
  auto writing = stdin_pipe.write_line(build_user_line(content));
  co_return co_await std::move(writing);
}

boost::asio::awaitable<std::expected<void, std::string>> send_user_turn(base::process::PipeWriter& pipe, Value content) {
  if (!pipe.is_open()) co_return std::unexpected(std::string(kStdinUnavailable));
  try {
    const std::string line = build_user_line(content);  // outlives the write
    auto writing = pipe.write_all(line);
    co_return co_await std::move(writing);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

std::string build_user_line_with_uuid(const Value& content, const std::string& uuid) {
  Value line = Value{{"type", "user"}, {"message", Value{{"role", "user"}, {"content", content}}}, {"uuid", uuid}};
  return base::json::dump(line) + "\n";
}

bool holds_execution(const RuntimeEntry& entry, std::string_view execution_id) {
  if (entry.execution_id == execution_id) return true;
  for (const auto& turn : entry.queue)
    if (turn.execution_id && *turn.execution_id == execution_id) return true;
  return false;
}

boost::asio::awaitable<std::expected<void, std::string>> ClaudeSession::deliver_turn(Value content) {
  if (!stdin_ || !stdin_->is_open()) co_return std::unexpected(std::string(kStdinUnavailable));
  auto sending = send_user_turn(*stdin_, content);
  co_return co_await std::move(sending);
}

ClaudeSession* claude_session_of(const RuntimeEntry& entry) {
  if (!entry.transport || entry.transport->kind() != TransportKind::ClaudeStream) return nullptr;
  return dynamic_cast<ClaudeSession*>(entry.transport.get());
}

}  // namespace app_lib::companion_core::cli_runner::prompt_delivery
