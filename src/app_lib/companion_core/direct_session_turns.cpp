#include "app_lib/companion_core/direct_session_turns.hpp"

#include <mutex>

#include "base/log.hpp"
#include "app_lib/companion_core/direct_session_transport.hpp"

namespace app_lib::companion_core::direct_session_turns {

namespace asio = boost::asio;
namespace dst = direct_session_transport;

namespace {
std::mutex& decider_mutex() {
  static std::mutex m;
  return m;
}
ClaudeDecider& decider() {
  static ClaudeDecider d;
  return d;
}
}  // namespace

Value app_holds_session_reply(std::string_view app) {
  return Value{{"accepted", false},
               {"reason", "Open in " + std::string(app) + " to continue."},
               {"reason_code", "app_holds_session"}};
}

bool is_active_writer_error(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("active writer") != std::string::npos || lower.find("already has an active") != std::string::npos;
}

Value claude_approval_response(const std::string& request_id, const std::string& message) {
  return Value{{"type", "control_response"},
               {"response",
                {{"request_id", request_id},
                 {"response", {{"behavior", "deny"}, {"message", message}}},
                 {"subtype", "success"}}}};
}

void set_claude_decider(ClaudeDecider d) {
  std::lock_guard lock(decider_mutex());
  decider() = std::move(d);
}

asio::awaitable<void> handle_approval_decision(Value data) {
  const auto id_it = data.is_object() ? data.find("approval_request_id") : data.end();
  if (!data.is_object() || id_it == data.end() || !id_it->is_string()) {
    base::log::warn(kTarget, "direct_session.approval_decision missing approval_request_id");
    co_return;
  }
  const std::string approval_id = id_it->get<std::string>();
  const auto decision = data.find("decision");
  const bool approved = decision != data.end() && decision->is_string() && decision->get_ref<const std::string&>() == "allow";

  std::optional<std::pair<std::uint64_t, dst::CodexWriter>> codex;
  {
    auto& registry = dst::codex_threads();
    auto locking = registry.mutex.lock();
    auto guard = co_await std::move(locking);
    for (auto& [thread_id, entry] : registry.entries) {
      auto it = entry.pending_approvals.find(approval_id);
      if (it == entry.pending_approvals.end()) continue;
      codex.emplace(it->second, entry.writer);
      entry.pending_approvals.erase(it);
      break;
    }
  }
  if (codex) {
    (void)codex->second.queue.push(
        Value{{"id", codex->first}, {"jsonrpc", "2.0"}, {"result", {{"approved", approved}}}});
    co_return;
  }
  ClaudeDecider claude;
  {
    std::lock_guard lock(decider_mutex());
    claude = decider();
  }
  if (claude) {
    auto deciding = claude(approval_id, approved);
    if (co_await std::move(deciding)) co_return;
  }
  base::log::warn(kTarget, "approval decision for unknown request {}", approval_id);
}

}  // namespace app_lib::companion_core::direct_session_turns
