// What Codex and korvel-core send the dynamic tools and the native control relay: one JSON value
// a line. A message with a "method" is an app-server notification (or a transcript record)
// passed to the relay, which holds two relayed controls awaiting their receipts; any other value
// is read as a tool listing's result, an MCP tool result, a tool call's arguments and a message's
// content. The relay's buffers stay within their bounds, the eager specs are at most five, and
// an ask-user deadline stays within its range.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/codex_transport/dynamic_tools.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_control_relay.hpp"
#include "base/async/channel.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ct = app_lib::companion_core::cli_runner::codex_transport;
namespace nc = ct::native_children;
namespace relay = ct::native_control_relay;
namespace tools = ct::dynamic_tools;
using Value = nlohmann::json;

nc::PendingNativeControl pending(std::string native_id, std::string_view method, std::string message) {
  nc::PendingNativeControl control;
  control.native_id = std::move(native_id);
  control.method = method;
  control.message = std::move(message);
  control.sent_at = 1767225600.0;
  control.created = std::chrono::steady_clock::now();
  control.dispatched = true;
  return control;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::async::TestLoop loop;
  auto events = base::async::make_unbounded_channel<Value>(loop.executor());
  nc::NativeChildRegistry registry("root", events, loop.clock());
  {
    std::lock_guard lock(registry.relay_mutex);
    registry.relay_state.pending_controls.emplace("req-1", pending("child-1", "followupTask", "look again"));
    registry.relay_state.pending_controls.emplace("req-2", pending("child-2", "interruptAgent", ""));
    registry.relay_state.relay_only_children.insert("child-1");
  }

  for (std::string_view line : fuzz::split(fuzz::text(data, size), "\n")) {
    auto parsed = base::json::parse(line);
    if (!parsed) continue;
    const Value& message = *parsed;
    if (message.is_object() && message.contains("method") && message["method"].is_string()) {
      // The children's notifications pass the relay first, as every app-server notification does.
      (void)nc::handle_child_notification(registry, message);
      continue;
    }
    fuzz::check(tools::collect_eager_tool_specs(message).size() <= 5, "more than five eager specs");
    (void)base::json::dump(tools::convert_mcp_result(message));
    const std::int64_t deadline = tools::ask_user_deadline_seconds(message);
    fuzz::check(deadline == 86460 || (deadline >= 120 && deadline <= 604860), "an ask-user deadline out of its range");
    if (message.is_object()) {
      for (const auto& [name, arguments] : message.items()) (void)tools::reply_wait(name, arguments);
      if (auto content = message.find("content"); content != message.end()) (void)relay::user_message_text(*content);
    }
    (void)relay::user_message_text(message);
  }
  {
    std::lock_guard lock(registry.relay_mutex);
    relay::match_tool_receipts(registry, registry.relay_state);
    const auto& state = registry.relay_state;
    fuzz::check(state.raw_items.size() <= 256 && state.recent_function_calls.size() <= 512 &&
                    state.claimed_call_ids.size() <= 512 && state.accepted_followups.size() <= 128,
                "a receipt buffer outgrew its bound");
  }
  nc::close_registry(registry);
  while (events->try_receive([](boost::system::error_code, Value event) { (void)base::json::dump(event); })) {
  }
  return 0;
}
