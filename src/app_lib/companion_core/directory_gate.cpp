#include "app_lib/companion_core/directory_gate.hpp"

#include "app_lib/companion_core/cli_runner/agent_runner.hpp"

namespace app_lib::companion_core::directory_gate {

Value suppress_directories(Value context) {
  if (!context.is_object()) return context;
  auto flag = context.find("suppress_directory_permissions");
  if (flag == context.end() || !flag->is_boolean() || !flag->get<bool>()) return context;
  auto dirs = context.find("directories");
  if (dirs != context.end() && dirs->is_array() && !dirs->empty()) *dirs = Value::array();
  return context;
}

DirectoryGate::DirectoryGate(std::shared_ptr<cli_runner::AgentRunner> runner, Trace trace)
    : runner_(std::move(runner)), trace_(std::move(trace)) {}

boost::asio::awaitable<void> DirectoryGate::start_execution(Value context) {
  if (context.is_object() && trace_) {
    if (auto it = context.find("execution_id"); it != context.end() && it->is_string()) {
      trace_(it->get<std::string>(), "preflight_skipped");
    }
  }
  Value payload = suppress_directories(std::move(context));
  auto start = runner_->handle_execution_start(std::move(payload));
  co_await std::move(start);
}

}  // namespace app_lib::companion_core::directory_gate
