#include "app_lib/companion_core/question_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/json/text.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

namespace app_lib::companion_core::question_tasks {

namespace asio = boost::asio;
using question_broker::NativeQuestionTask;
using question_broker::QuestionBroker;

namespace {

// Emits a terminal cancellation on the task's strand (signals are not thread-safe, and the task
// runs there, so the signal is never used by two threads at once).
class SignalAbort final : public question_broker::TaskAbort {
 public:
  explicit SignalAbort(asio::any_io_executor ex) : ex_(std::move(ex)), signal_(std::make_shared<asio::cancellation_signal>()) {}
  void abort() override {
    asio::post(ex_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }
  std::shared_ptr<asio::cancellation_signal> signal() const { return signal_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

}  // namespace

std::string task_key(const std::string& run_uuid, const Value& event) {
  Value request_id;
  if (event.is_object()) {
    if (auto it = event.find("request_id"); it != event.end()) request_id = *it;
  }
  return run_uuid + ":" + base::json::dump(request_id);
}

bool detect_native_question(const Value& event, const NativeQuestionContext& context) {
  std::string type;
  if (event.is_object()) {
    if (auto it = event.find("type"); it != event.end() && it->is_string()) type = it->get<std::string>();
  }
  const bool ask_user = type == "__native_ask_user";
  const bool control_request = type == "control_request";
  const bool question = ask_user || control_request || type == "__native_question";
  const bool cancellation = type == "__native_question_cancelled" || type == "control_cancel_request";
  if (!question && !cancellation) return false;
  if (!context.broker) return true;
  const std::string key = task_key(context.run_uuid, event);
  auto& registry = context.broker->native_tasks();

  if (cancellation) {
    std::shared_ptr<question_broker::TaskAbort> handle;
    {
      std::lock_guard lock(registry.mutex);
      if (auto it = registry.entries.find(key); it != registry.entries.end()) handle = std::move(it->second.handle);
    }
    if (handle) handle->abort();
    return true;
  }

  std::lock_guard lock(registry.mutex);
  if (registry.closed || registry.entries.contains(key)) return true;
  if (registry.entries.size() > question_broker::kMaxNativeTasks) {
    for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
      if (!it->second.handle) {
        registry.entries.erase(it);
        break;
      }
    }
  }
  if (!context.task || !context.executor) return true;
  const std::string task_id = ws_client::terminal_delivery::new_uuid();
  auto strand = asio::make_strand(context.executor);
  auto abort = std::make_shared<SignalAbort>(strand);
  std::weak_ptr<QuestionBroker> weak = context.broker;
  auto completion = [weak, key, task_id, signal = abort->signal()](std::exception_ptr) {
    // However the task ended, its entry stays (marked ended) so a repeated event starts nothing.
    if (auto broker = weak.lock()) {
      auto& reg = broker->native_tasks();
      std::lock_guard lock(reg.mutex);
      if (auto it = reg.entries.find(key); it != reg.entries.end() && it->second.task_id == task_id)
        it->second.handle.reset();
    }
  };
  registry.entries[key] = NativeQuestionTask{context.execution_id, task_id, abort};
  try {
    asio::co_spawn(strand, context.task(event, ask_user, control_request, context),
                   asio::bind_cancellation_slot(abort->signal()->slot(), std::move(completion)));
  } catch (...) {
    registry.entries[key].handle.reset();
  }
  return true;
}

}  // namespace app_lib::companion_core::question_tasks
