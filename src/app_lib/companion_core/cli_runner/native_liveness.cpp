#include "app_lib/companion_core/cli_runner/native_liveness.hpp"

#include "base/log.hpp"

namespace app_lib::companion_core::cli_runner::native_liveness {

Value build_stream_event_frame(std::string execution_id, Value event) {
  Value data = Value::object();
  data["execution_id"] = std::move(execution_id);
  data["event"] = std::move(event);
  return Value{{"type", "stream.event"}, {"data", std::move(data)}};
}

boost::asio::awaitable<void> report_teardown(const FrameSender& send, std::string storage_key,
                                             std::vector<claude_native_history::StoppedWorkerRecord> records) {
  std::vector<Value> frames;
  frames.reserve(records.size());
  for (const auto& record : records) {
    auto [execution_id, event] = claude_native_history::stopped_worker_event(record);
    frames.push_back(build_stream_event_frame(std::move(execution_id), std::move(event)));
  }
  if (frames.empty()) co_return;
  base::log::info(kTarget, "Reporting {} live native worker(s) of runtime {} as ended", frames.size(), storage_key);
  for (auto& frame : frames) {
    auto sending = send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) {
      base::log::info(kTarget, "Native worker teardown evidence not delivered: {}", sent.error());
      co_return;
    }
  }
}

}  // namespace app_lib::companion_core::cli_runner::native_liveness
