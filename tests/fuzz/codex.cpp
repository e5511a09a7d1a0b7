// Codex app-server messages, one JSON-RPC message a line: each as the turn loop takes it (replies,
// server requests, the native children's notifications, the notifications converted into the
// session's events) and every event it emits converted as the session reader converts it.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/codex_transport/event_conversion.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/rpc.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"
#include "base/async/channel.hpp"
#include "base/async/test_loop.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ct = app_lib::companion_core::cli_runner::codex_transport;
using Value = nlohmann::json;

void convert(const Value& event) {
  for (const Value& converted : ct::convert_turn_event(event)) (void)base::json::dump(converted);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::async::TestLoop loop;
  auto events = base::async::make_unbounded_channel<Value>(loop.executor());
  ct::CodexShared shared;
  shared.thread_id = "root";
  shared.clock = &loop.clock();
  shared.events = events;
  shared.native_children = std::make_shared<ct::native_children::NativeChildRegistry>("root", events, loop.clock());

  for (std::string_view line : fuzz::split(fuzz::text(data, size), "\n")) {
    base::net::WsMessage frame{.kind = base::net::WsMessage::Kind::Binary, .data = std::string(line)};
    auto parsed = base::json::parse(ct::message_text(frame));
    if (!parsed) continue;
    const Value& message = *parsed;
    convert(message);
    (void)ct::convert_item(message, true);
    (void)ct::normalize_codex_item(message);
    (void)ct::convert_content_items(message);
    if (!message.is_object()) continue;
    (void)ct::reply_id(message);
    const Value& method = ct::member(message, "method");
    const Value params = message.contains("params") ? message["params"] : Value::object();
    if (ct::native_children::handle_child_notification(*shared.native_children, message)) continue;
    if (message.contains("id") && (message.contains("result") || message.contains("error"))) {
      (void)ct::turn_start_outcome(message);
    } else if (message.contains("id")) {
      (void)ct::parse_dynamic_tool_call(message["id"], shared.thread_id, params);
    } else {
      loop.run(ct::convert_notification(shared, method.is_string() ? method.get<std::string>() : "", params));
    }
    while (events->try_receive([](boost::system::error_code, Value event) { convert(event); })) {
    }
  }
  ct::native_children::close_registry(*shared.native_children);
  return 0;
}
