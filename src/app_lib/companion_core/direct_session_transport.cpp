#include "app_lib/companion_core/direct_session_transport.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/capture.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::direct_session_transport {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t>& rpc_counter() {
  static std::atomic<std::uint64_t> counter{kFirstRpcId};
  return counter;
}

// The path with every existing part resolved and the rest appended; the path itself when even
// that fails.
fs::path normalised(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool inside_runtime_sessions(const std::string& folder) {
  auto root = adapter_bridge_storage::runtime_state_dir();
  if (!root) return false;
  return starts_with_components(normalised(folder), normalised(*root));
}

}  // namespace

Value event_frame(std::string_view provider, std::string_view thread_id, std::string_view kind, const Value& payload) {
  Value data{{"provider", provider}, {"thread_id", thread_id}, {"event", kind}};
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) data[it.key()] = it.value();
  return Value{{"type", "direct_session.event"}, {"data", std::move(data)}};
}

asio::awaitable<void> send_frame(DirectSessionContext ctx, Value frame) {
  auto sending = ws_client::sender::send_frame(ctx.sender, std::move(frame));
  auto sent = co_await std::move(sending);
  if (!sent) base::log::debug(kTarget, "direct session frame not sent: {}", sent.error().text());
}

asio::awaitable<void> send_event(DirectSessionContext ctx, std::string provider, std::string thread_id,
                                 std::string kind, Value payload) {
  auto sending = send_frame(ctx, event_frame(provider, thread_id, kind, payload));
  co_await std::move(sending);
}

asio::awaitable<void> send_result(DirectSessionContext ctx, std::string type, std::string request_id,
                                  Value payload) {
  if (!payload.is_object()) payload = Value::object();
  payload["request_id"] = std::move(request_id);
  auto sending = send_frame(ctx, Value{{"type", std::move(type)}, {"data", std::move(payload)}});
  co_await std::move(sending);
}

ClaudeStdinWriter::ClaudeStdinWriter(std::unique_ptr<base::process::PipeWriter> p) : pipe(std::move(p)) {}
ClaudeStdinWriter::~ClaudeStdinWriter() = default;

asio::awaitable<std::expected<void, std::string>> write_claude_line(std::shared_ptr<ClaudeStdinWriter> writer,
                                                                    Value line) {
  if (!writer || !writer->pipe || !writer->pipe->is_open())
    co_return std::unexpected(base::process::os_error_text(EPIPE));
  std::string text = line.dump(-1, ' ', false, Value::error_handler_t::replace);
  text.push_back('\n');
  auto locking = writer->mutex.lock();
  auto guard = co_await std::move(locking);
  auto writing = writer->pipe->write_all(text);
  co_return co_await std::move(writing);
}

std::uint64_t next_rpc_id() { return rpc_counter().fetch_add(1); }
void reset_rpc_ids(std::uint64_t first) { rpc_counter().store(first); }

asio::awaitable<RpcReply> app_server_request(CodexWriter writer, std::string method, Value params,
                                             base::async::Clock& clock) {
  const auto id = next_rpc_id();
  auto [tx, rx] = base::async::oneshot<RpcReply>();
  if (!writer.pending) co_return std::unexpected(std::string(kWriterGone));
  {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    writer.pending->slots.insert_or_assign(id, std::move(tx));
  }
  auto queued = writer.queue.push(cli_runner::codex_transport::rpc_request(id, method, std::move(params)));
  if (!queued) {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    writer.pending->slots.erase(id);
    co_return std::unexpected(std::string(kWriterGone));
  }
  auto waiting = base::async::with_timeout(clock, kRequestLimit, rx.receive());
  auto outcome = co_await std::move(waiting);
  if (!outcome) {
    auto locking = writer.pending->mutex.lock();
    auto guard = co_await std::move(locking);
    writer.pending->slots.erase(id);
    co_return std::unexpected(method + " timed out");
  }
  if (!*outcome) co_return std::unexpected(std::string(kReplyChannelClosed));
  co_return std::move(**outcome);
}

CodexThreadRegistry& codex_threads() {
  static auto* registry = new CodexThreadRegistry();
  return *registry;
}

asio::awaitable<void> end_process(std::shared_ptr<base::process::Child> child) {
  if (!child) co_return;
  if (child->kill()) {
    auto waiting = child->wait();
    co_await std::move(waiting);
  }
}

asio::awaitable<void> end_codex_session(std::string thread_id) {
  std::optional<CodexThreadEntry> removed;
  {
    auto& registry = codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    auto it = registry.entries.find(thread_id);
    if (it == registry.entries.end()) co_return;
    removed = std::move(it->second);
    registry.entries.erase(it);
  }
  removed->writer.queue.close();
  auto ending = end_process(std::move(removed->process));
  co_await std::move(ending);
}

bool path_within(const std::string& canonical_folder, std::string_view home) {
  const fs::path folder(canonical_folder);
  if (folder.relative_path().empty()) return true;  // the root
  if (home.empty()) return false;
  std::error_code ec;
  auto profile = fs::canonical(fs::path(std::string(home)), ec);
  if (ec) return false;
  return folder == profile || folder == profile.parent_path();
}

asio::awaitable<std::optional<std::string>> check_checkout(std::string folder, base::async::Clock& clock,
                                                           CheckoutOptions options) {
  const char* home = std::getenv("HOME");
  if (folder.empty() || !message_router::is_plain_absolute_path(folder)) co_return std::string(kBadFolder);
  if (inside_runtime_sessions(folder)) co_return std::string(kOwnWorkspace);
  std::error_code ec;
  auto canonical = fs::canonical(fs::path(folder), ec);
  if (ec) co_return std::string(kMissingCheckout);
  if (path_within(canonical.string(), home ? std::string_view(home) : std::string_view())) co_return std::string(kBadFolder);

  base::process::Command cmd({options.git_program, "-C", folder, "rev-parse", "--is-inside-work-tree"});
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = options.git_limit;
  auto capturing = base::process::capture(std::move(cmd), limits, clock);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::string(kGitMissing);
  if (captured->timed_out) co_return std::string(kGitSilent);
  auto answer = base::text::decode_utf8_lossy(captured->out);
  if (!captured->status.success() || base::text::trim_white_space(answer) != "true") co_return std::string(kNotCheckout);
  co_return std::nullopt;
}

}  // namespace app_lib::companion_core::direct_session_transport
