#pragma once
// Native questions inside an agent's own event stream: Claude Code's `control_request` and the
// marker events `__native_question` / `__native_ask_user` of the other transports. Each question
// starts one question task, kept in the broker's registry under its key; the matching cancellation
// aborts it.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/question_broker.hpp"

namespace app_lib::companion_core::question_tasks {

using Value = nlohmann::json;

struct NativeQuestionContext;

// The question task itself (asking through the broker and answering the agent in its protocol)
// belongs to the agent runner's question paths, which supply it.
using QuestionTaskFn = std::function<boost::asio::awaitable<void>(Value event, bool ask_user, bool control_request,
                                                                  NativeQuestionContext context)>;

// What a session reader holds for its run.
struct NativeQuestionContext {
  std::shared_ptr<void> runner;  // the agent runner (opaque here)
  std::shared_ptr<question_broker::QuestionBroker> broker;
  question_broker::WsSender sender;
  std::string run_uuid;  // hyphenated lower case
  std::string execution_id;
  std::string run_identifier;
  boost::asio::any_io_executor executor;  // where question tasks run
  QuestionTaskFn task;
};

// The registry key: run uuid, ":", compact JSON of the event's request_id (null when missing).
std::string task_key(const std::string& run_uuid, const Value& event);

// True when the event was a question or a cancellation (the reader treats it as handled).
bool detect_native_question(const Value& event, const NativeQuestionContext& context);

}  // namespace app_lib::companion_core::question_tasks
