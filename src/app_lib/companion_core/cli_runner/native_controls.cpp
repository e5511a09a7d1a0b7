#include "app_lib/companion_core/cli_runner/native_controls.hpp"

#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"

namespace app_lib::companion_core::cli_runner::native_controls {

namespace asio = boost::asio;
namespace nc = codex_transport::native_children;

namespace {

std::string text_of(const Value& request, const char* key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Value control_result(const Value& request, RelayOutcome outcome) {
  Value answer = outcome ? std::move(*outcome) : Value{{"status", "failed"}, {"error", outcome.error()}};
  if (!answer.is_object()) answer = Value::object();
  answer["request_id"] = request.is_object() && request.contains("request_id") ? request["request_id"] : Value();
  return answer;
}

asio::awaitable<void> handle_native_control(Value request, ProviderRelay relay, FrameSend send) {
  RelayOutcome outcome = std::unexpected(std::string("Native control relay is unavailable"));
  if (relay) {
    auto relaying = relay(request);
    outcome = co_await std::move(relaying);
  }
  auto sending = send(Value{{"type", "native_subagent.control_result"}, {"data", control_result(request, std::move(outcome))}});
  co_await std::move(sending);
}

asio::awaitable<RelayOutcome> relay_codex_control(RuntimeRegistry& registry, Value request) {
  const std::string action = text_of(request, "action");
  if (action != "pause" && action != "resume" && action != "instruct")
    co_return std::unexpected(std::string("Unknown native control action"));
  if (text_of(request, "provider") != "codex")
    co_return std::unexpected(std::string("Native parent recovery is unavailable for this provider"));
  const std::string parent = text_of(request, "parent_native_id");
  const std::string child = text_of(request, "native_id");
  std::shared_ptr<codex_transport::CodexShared> shared;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    for (auto& [key, entry] : table->entries) {
      auto* codex = dynamic_cast<codex_transport::CodexTransport*>(entry.transport.get());
      if (codex && !parent.empty() && entry.cli_session_id == parent && !entry.close) {
        shared = codex->shared();
        break;
      }
    }
  }
  if (!shared || !shared->native_children)
    co_return std::unexpected(std::string("Resume the original parent conversation before controlling this native agent"));
  if (!nc::is_known_child(*shared->native_children, child)) {
    auto passing = nc::discover_and_resume_children(shared->native_children, shared->writer, shared->next_request_id);
    auto pass = co_await std::move(passing);
    if (!pass) co_return std::unexpected(pass.error());
  }
  const std::string expected_parent = text_of(request, "child_parent_native_id");
  {
    std::lock_guard lock(shared->native_children->children_mutex);
    const nc::NativeChildEntry* entry = nc::find_child(shared->native_children->children, child);
    if (!entry || (!expected_parent.empty() && entry->parent_native_id != expected_parent))
      co_return std::unexpected(std::string("Recovered native child ancestry does not match"));
  }
  std::optional<std::string> followup;
  if (action != "pause") followup = text_of(request, "instruction");
  std::optional<std::string> request_id;
  if (auto id = text_of(request, "request_id"); !id.empty()) request_id = id;
  auto delivering = codex_transport::native_control_relay::refuse_direct_child_input(
      shared->native_children, shared->writer, shared->next_request_id, child, std::move(followup), std::move(request_id));
  co_return co_await std::move(delivering);
}

}  // namespace app_lib::companion_core::cli_runner::native_controls
