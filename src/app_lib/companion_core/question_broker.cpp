#include "app_lib/companion_core/question_broker.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/string_generator.hpp>

#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

namespace app_lib::companion_core::question_broker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "app_lib::companion_core::question_broker";
constexpr std::int64_t kMinReplaySeconds = 60;
constexpr std::int64_t kMaxReplaySeconds = 604'800;
// Limits beyond this never expire (they would overflow the clock).
constexpr std::uint64_t kMaxTimerSeconds = 100ull * 365 * 24 * 3600;

Value cancelled_outcome() { return Value{{"status", "cancelled"}}; }

bool is_text(const Value& data, const char* key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_string();
}

bool valid_uuid_text(const std::string& text) {
  try {
    boost::uuids::string_generator parse;
    (void)parse(text);
    return true;
  } catch (...) {
    return false;
  }
}

SystemTime add_seconds(SystemTime t, std::uint64_t seconds) {
  if (seconds > kMaxTimerSeconds) return SystemTime::max();
  return t + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

asio::awaitable<void> send_withdrawal(std::weak_ptr<QuestionBroker> broker_weak, WsSender sender, Value frame,
                                      std::string request_id,
                                      std::function<void(const std::string&)> on_sent) {
  auto op = ws_client::sender::send_frame(sender, std::move(frame));
  auto sent = co_await std::move(op);
  if (sent) on_sent(request_id);
  (void)broker_weak;
}

}  // namespace

std::string question_kind(const Value& frame) {
  if (frame.is_object()) {
    auto d = frame.find("data");
    if (d != frame.end() && d->is_object()) {
      auto k = d->find("kind");
      if (k != d->end() && k->is_string()) {
        const auto& s = k->get_ref<const std::string&>();
        if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
          return s;
      }
    }
  }
  return "question";
}

QuestionBroker::QuestionBroker(base::async::Clock* clock) : clock_(clock) {}

base::async::Clock& QuestionBroker::time() const { return clock_ ? *clock_ : base::async::real_clock(); }

bool QuestionBroker::is_closed() const { return closed_.load(); }

std::shared_ptr<base::async::AsyncMutex> QuestionBroker::gate_for(const std::string& key) {
  std::lock_guard lock(gates_mutex_);
  std::erase_if(gates_, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = gates_.find(key); it != gates_.end()) {
    if (auto gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<base::async::AsyncMutex>();
  gates_[key] = gate;
  return gate;
}

void QuestionBroker::withdraw(const asio::any_io_executor& ex, const std::string& request_id,
                              const std::string& execution_id, SystemTime expires_at, const WsSender& sender) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(request_id);
  }
  Value frame{{"type", "question.cancelled"},
              {"data", Value{{"execution_id", execution_id}, {"request_id", request_id}}}};
  {
    const auto now = time().system_now();
    std::lock_guard lock(outbox_mutex_);
    std::erase_if(outbox_, [&](const auto& kv) { return kv.second.expires_at <= now; });
    outbox_[request_id] = QuestionWithdrawal{frame, expires_at};
  }
  if (!ex) return;
  std::weak_ptr<QuestionBroker> weak = weak_from_this();
  auto on_sent = [weak](const std::string& id) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->outbox_mutex_);
      self->outbox_.erase(id);
    }
  };
  try {
    asio::co_spawn(ex, send_withdrawal(weak, sender, std::move(frame), request_id, on_sent), asio::detached);
  } catch (...) {
    // No runtime to send on: the withdrawal waits in the outbox for the next replay.
  }
}

// Withdraws a registered question however ask() ends, also when its wait is dropped.
struct WithdrawGuard {
  std::shared_ptr<QuestionBroker> broker;
  asio::any_io_executor ex;
  std::string request_id;
  std::string execution_id;
  SystemTime expires_at;
  WsSender sender;
  ~WithdrawGuard() {
    try {
      broker->withdraw(ex, request_id, execution_id, expires_at, sender);
    } catch (...) {
    }
  }
};

asio::awaitable<Value> QuestionBroker::ask(WsSender sender, QuestionRequest request) {
  auto self = shared_from_this();
  if (closed_.load()) co_return cancelled_outcome();

  std::string gate_key = request.execution_id;
  if (request.native_subagent) gate_key += ":" + base::json::dump(*request.native_subagent);
  auto gate = gate_for(gate_key);
  auto held = co_await gate->lock();

  const std::string request_id = ws_client::terminal_delivery::new_uuid();
  auto [answer_tx, answer_rx] = base::async::oneshot<Value>();

  Value data = Value::object();
  data["execution_id"] = request.execution_id;
  data["request_id"] = request_id;
  data["question"] = request.question;
  data["options"] = request.options;
  data["timeout_seconds"] = request.timeout_seconds;
  data["native_subagent"] = request.native_subagent ? *request.native_subagent : Value();
  if (request.extra.is_object())
    for (auto it = request.extra.begin(); it != request.extra.end(); ++it) data[it.key()] = it.value();
  Value frame{{"type", "question.requested"}, {"data", std::move(data)}};

  const SystemTime expires_at = add_seconds(time().system_now(), request.timeout_seconds);
  {
    std::lock_guard lock(pending_mutex_);
    if (closed_.load()) co_return cancelled_outcome();
    pending_[request_id] = PendingQuestion{request.execution_id, expires_at, frame,
                                           std::make_shared<base::async::OneshotSender<Value>>(std::move(answer_tx))};
  }
  auto ex = co_await asio::this_coro::executor;
  WithdrawGuard guard{self, ex, request_id, request.execution_id, expires_at, sender};

  const std::string kind = question_kind(frame);
  auto send_op = ws_client::sender::send_frame(sender, frame);
  auto sent = co_await std::move(send_op);
  if (!sent) co_return Value{{"status", "error"}, {"error", sent.error().text()}};

  base::log::info(kTarget, "question {}: {} for run {} waits for the user (up to {} s)", request_id, kind,
                  request.execution_id, request.timeout_seconds);
  const auto started = time().system_now();

  Value result;
  if (request.timeout_seconds > kMaxTimerSeconds) {
    auto answer = co_await answer_rx.receive();
    result = answer ? std::move(*answer) : cancelled_outcome();
  } else {
    auto receive = answer_rx.receive();
    auto wait = base::async::with_timeout(
        time(), std::chrono::seconds(static_cast<std::int64_t>(request.timeout_seconds)), std::move(receive));
    auto timed = co_await std::move(wait);
    if (!timed) {
      // The answer may have landed in the same instant: it wins over the timer.
      if (auto late = answer_rx.try_receive())
        result = std::move(*late);
      else
        result = Value{{"status", "timeout"}};
    } else {
      result = *timed ? std::move(**timed) : cancelled_outcome();
    }
  }
  std::string status = "answered";
  if (result.is_object()) {
    if (auto it = result.find("status"); it != result.end() && it->is_string()) status = it->get<std::string>();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(time().system_now() - started).count();
  base::log::info(kTarget, "question {}: {} after {} ms", request_id, status, std::max<std::int64_t>(elapsed, 0));
  co_return result;
}

bool QuestionBroker::deliver_answer(const Value& data) {
  if (closed_.load()) return false;
  if (!is_text(data, "request_id") || !is_text(data, "execution_id")) return false;
  std::optional<std::string> delivery_id;
  if (is_text(data, "answer_delivery_id")) {
    delivery_id = data["answer_delivery_id"].get<std::string>();
    if (!valid_uuid_text(*delivery_id)) return false;
    std::lock_guard lock(receipts_mutex_);
    if (auto it = receipts_.find(*delivery_id); it != receipts_.end()) return it->second.data == data;
  }
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(data["request_id"].get<std::string>());
  if (it == pending_.end() || it->second.execution_id != data["execution_id"].get_ref<const std::string&>()) return false;
  auto entry = std::move(it->second);
  pending_.erase(it);

  std::string status = "answered";
  if (auto e = data.find("error"); e != data.end() && !e->is_null())
    status = "error";
  else if (auto c = data.find("cancelled"); c != data.end() && c->is_boolean() && c->get<bool>())
    status = "cancelled";
  else if (auto t = data.find("timeout"); t != data.end() && t->is_boolean() && t->get<bool>())
    status = "timeout";
  Value outcome = data;
  outcome["status"] = status;
  if (!entry.answer_sender || !entry.answer_sender->send(std::move(outcome))) return false;

  if (delivery_id) {
    std::lock_guard rlock(receipts_mutex_);
    if (receipts_.size() >= kMaxAnswerReceipts) {
      auto oldest = std::min_element(receipts_.begin(), receipts_.end(), [](const auto& a, const auto& b) {
        return a.second.received_at < b.second.received_at;
      });
      receipts_.erase(oldest);
    }
    receipts_[*delivery_id] = AnswerReceipt{data, time().system_now()};
  }
  return true;
}

void QuestionBroker::close() {
  std::map<std::string, PendingQuestion> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    if (closed_.exchange(true)) return;
    dropped.swap(pending_);
  }
  dropped.clear();  // every waiting ask ends as cancelled
  std::map<std::string, NativeQuestionTask> tasks;
  {
    std::lock_guard lock(natives_.mutex);
    natives_.closed = true;
    tasks.swap(natives_.entries);
  }
  for (auto& [key, task] : tasks)
    if (task.handle) task.handle->abort();
}

void QuestionBroker::cancel_execution(const std::string& execution_id) {
  std::vector<PendingQuestion> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.execution_id == execution_id) {
        dropped.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();
  std::vector<std::shared_ptr<TaskAbort>> aborts;
  {
    std::lock_guard lock(natives_.mutex);
    for (auto& [key, task] : natives_.entries)
      if (task.execution_id == execution_id && task.handle) aborts.push_back(std::move(task.handle));
  }
  for (auto& a : aborts) a->abort();
}

asio::awaitable<void> QuestionBroker::replay(WsSender sender) {
  std::vector<std::pair<std::string, Value>> withdrawals;
  {
    const auto now = time().system_now();
    std::lock_guard lock(outbox_mutex_);
    std::erase_if(outbox_, [&](const auto& kv) { return kv.second.expires_at <= now; });
    for (const auto& [id, w] : outbox_) withdrawals.emplace_back(id, w.frame);
  }
  for (auto& [id, frame] : withdrawals) {
    auto op = ws_client::sender::send_frame(sender, frame);
    if (auto sent = co_await std::move(op); sent) {
      std::lock_guard lock(outbox_mutex_);
      outbox_.erase(id);
    }
  }
  std::vector<Value> questions;
  {
    const auto now = time().system_now();
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, q] : pending_) {
      if (q.expires_at < now) continue;
      const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(q.expires_at - now).count();
      Value copy = q.frame;
      copy["data"]["timeout_seconds"] = std::clamp<std::int64_t>(remaining, kMinReplaySeconds, kMaxReplaySeconds);
      questions.push_back(std::move(copy));
    }
  }
  for (auto& q : questions) {
    auto op = ws_client::sender::send_frame(sender, std::move(q));
    if (auto sent = co_await std::move(op); !sent) {
      base::log::warn(kTarget, "Pending question replay failed: {}", sent.error().text());
      break;
    }
  }
}

std::size_t QuestionBroker::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::vector<Value> QuestionBroker::withdrawal_frames() const {
  std::lock_guard lock(outbox_mutex_);
  std::vector<Value> out;
  for (const auto& [id, w] : outbox_) out.push_back(w.frame);
  return out;
}

std::size_t QuestionBroker::receipt_count() const {
  std::lock_guard lock(receipts_mutex_);
  return receipts_.size();
}

}  // namespace app_lib::companion_core::question_broker
