// Arms that bring text back into running agents and close loops the companion opened with the
// service: answers, delegated outcomes, continuations, segment stops, presentation failures.
#include <deque>
#include <map>
#include <utility>

#include "base/async/oneshot.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/unsolicited_turn.hpp"
#include "app_lib/companion_core/message_router/arms.hpp"
#include "app_lib/companion_core/message_router/message_router.hpp"

namespace app_lib::companion_core::message_router {

namespace {

constexpr std::size_t kDeliveredContinuations = 32;

// Process-wide, across companion runs: the continuations already handed over, so a repeated
// announcement is not answered with an abandon. The waiters are the runner's
// (unsolicited_turn::pending_continuations), where the turn that asked for them waits.
struct Continuations {
  base::async::AsyncMutex delivered_mutex;
  std::deque<std::pair<std::string, std::string>> delivered;
};

Continuations& continuations() {
  static auto* c = new Continuations();
  return *c;
}

}  // namespace

boost::asio::awaitable<base::async::OneshotReceiver<std::string>> register_continuation_waiter(
    std::string previous_execution_id) {
  auto registering = cli_runner::unsolicited_turn::pending_continuations().register_waiter(std::move(previous_execution_id));
  co_return co_await std::move(registering);
}

namespace arms {

boost::asio::awaitable<void> awaiting_input_answered(const RouterContext& ctx, const Value& data) {
  if (data.is_object() && data.contains("request_id")) {
    bool delivered = ctx.runner->deliver_answer(data);
    const auto* delivery_id = text_member(data, "answer_delivery_id");
    if (!delivery_id) co_return;
    auto exec = data.find("execution_id");
    Value receipt = {
        {"execution_id", exec != data.end() ? *exec : Value()},
        {"request_id", data.at("request_id")},
        {"answer_delivery_id", *delivery_id},
        {"status", delivered ? "delivered" : "unavailable"},
    };
    auto send = ctx.outbound->send_frame({{"type", "question.answer.receipt"}, {"data", std::move(receipt)}});
    co_await std::move(send);
    co_return;
  }
  const auto* exec = text_member(data, "execution_id");
  if (!exec || exec->empty()) {
    base::log::warn(kTarget, "awaiting_input.answered missing execution_id");
    co_return;
  }
  std::string execution_id = *exec;
  std::string reply;
  if (bool_member(data, "timeout")) {
    reply =
        "[System] Your question to the user timed out without a reply. Proceed based on best judgment or ask again "
        "with ask_user.";
  } else {
    const auto* option = text_member(data, "selected_option");
    const auto* answer = text_member(data, "answer");
    reply = "[System] User replied to your question.";
    if (option && !option->empty()) reply += "\n<selected_option>\n" + *option + "\n</selected_option>";
    reply += "\n<user_answer>\n" + (answer ? *answer : std::string()) + "\n</user_answer>";
  }
  if (const auto* steering = text_member(data, "turn_steering"); steering && !steering->empty()) {
    reply += "\n\n" + *steering;
  }
  auto write = ctx.runner->write_cli_stdin(execution_id, reply);
  bool written = co_await std::move(write);
  if (written) co_return;
  Value failed = {{"execution_id", execution_id}, {"content", Value(reply).dump()}};
  auto send = ctx.outbound->send_frame({{"type", "awaiting_input.inject_failed"}, {"data", std::move(failed)}});
  co_await std::move(send);
}

boost::asio::awaitable<void> delegation_completed(const RouterContext& ctx, Value data) {
  const auto* parent = text_member(data, "parent_execution_id");
  if (!parent || parent->empty()) co_return;
  std::string parent_id = *parent;
  Value steering;
  if (data.is_object()) {
    if (auto it = data.find("turn_steering"); it != data.end()) {
      steering = std::move(*it);
      data.erase(it);
    }
  }
  std::string message = data.dump();
  if (steering.is_string() && !steering.get_ref<const std::string&>().empty()) {
    message += "\n\n" + steering.get<std::string>();
  }
  auto write = ctx.runner->write_cli_stdin(parent_id, std::move(message));
  (void)co_await std::move(write);
}

boost::asio::awaitable<void> continued_created(const RouterContext& ctx, const Value& data) {
  const auto* previous = text_member(data, "previous_execution_id");
  if (!previous) co_return;
  std::string previous_id = *previous;
  std::optional<std::string> execution_id;
  if (const auto* e = text_member(data, "execution_id")) execution_id = *e;

  auto& c = continuations();
  if (!execution_id) {
    // Nothing to hand over: the waiting turn stops waiting and stays unattributed.
    auto removing = cli_runner::unsolicited_turn::pending_continuations().remove(previous_id);
    co_await std::move(removing);
    co_return;
  }
  auto delivering = cli_runner::unsolicited_turn::pending_continuations().deliver(previous_id, *execution_id);
  bool abandon = false;
  if (co_await std::move(delivering)) {
    auto pending = c.delivered_mutex.lock();
    auto guard = co_await std::move(pending);
    if (c.delivered.size() >= kDeliveredContinuations) c.delivered.pop_front();
    c.delivered.emplace_back(previous_id, *execution_id);
    co_return;
  } else {
    auto pending = c.delivered_mutex.lock();
    auto guard = co_await std::move(pending);
    bool repeated = std::find(c.delivered.begin(), c.delivered.end(), std::pair(previous_id, *execution_id)) !=
                    c.delivered.end();
    abandon = !repeated;
  }
  if (abandon) {
    Value frame = cli_runner::unsolicited_turn::build_abandon_frame(*execution_id);
    auto send = ctx.outbound->send_frame(std::move(frame));
    co_await std::move(send);
  }
}

void segment_stop(const RouterContext& ctx, const Value& data) {
  const auto* session = text_member(data, "cli_session_id");
  if (!session || session->empty()) {
    base::log::warn(kTarget, "runtime.segment.stop missing cli_session_id");
    return;
  }
  ctx.runner->checkpoint_then_release(*session, bool_member(data, "checkpoint"), false);
}

boost::asio::awaitable<void> presentation_delivery_failed(const RouterContext& ctx, const Value& data) {
  const auto* presentation = text_member(data, "presentation_id");
  const auto* execution = text_member(data, "execution_id");
  if (!presentation || presentation->empty() || !execution || execution->empty()) {
    base::log::warn("app_lib::companion_core::presentation_delivery_messages",
                    "presentation.delivery_failed missing delivery identity");
    co_return;
  }
  const auto* r = text_member(data, "reason");
  auto failed = ctx.neighbours->presentation_delivery_failed(*presentation, *execution,
                                                             r ? *r : std::string("presentation_delivery_rejected"));
  co_await std::move(failed);
}

}  // namespace arms

}  // namespace app_lib::companion_core::message_router
