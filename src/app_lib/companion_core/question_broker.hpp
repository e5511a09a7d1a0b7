#pragma once
// Pending questions of one companion run: each question gets a request id and its own time
// limit, travels to the service as `question.requested`, and its answer (`awaiting_input.answered`)
// reaches the one waiting asker. Ended questions are withdrawn with `question.cancelled`; what is
// still open or undelivered is re-sent after every reconnection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/oneshot.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

namespace base::async {
class AsyncMutex;
class Clock;
}

namespace app_lib::companion_core::question_broker {

using Value = nlohmann::json;
using ws_client::sender::WsSender;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxAnswerReceipts = 2048;
inline constexpr std::size_t kMaxNativeTasks = 255;  // more than this: evict an ended one

struct QuestionRequest {
  std::string execution_id;
  std::string question;
  Value options = Value::array();
  std::uint64_t timeout_seconds = 86'400;
  std::optional<Value> native_subagent;
  Value extra = Value::object();  // further data members; they replace members of the same name
};

struct PendingQuestion {
  std::string execution_id;
  SystemTime expires_at;
  Value frame;
  std::shared_ptr<base::async::OneshotSender<Value>> answer_sender;
};

struct QuestionWithdrawal {
  Value frame;
  SystemTime expires_at;
};

struct AnswerReceipt {
  Value data;
  SystemTime received_at;
};

// Aborts one running native question task (from any thread).
class TaskAbort {
 public:
  virtual ~TaskAbort() = default;
  virtual void abort() = 0;
};

struct NativeQuestionTask {
  std::string execution_id;
  std::string task_id;
  std::shared_ptr<TaskAbort> handle;  // null once the task has ended
};

class QuestionBroker : public std::enable_shared_from_this<QuestionBroker> {
 public:
  explicit QuestionBroker(base::async::Clock* clock = nullptr);
  static std::shared_ptr<QuestionBroker> create(base::async::Clock* clock = nullptr) {
    return std::make_shared<QuestionBroker>(clock);
  }

  // Asks and waits for the outcome ({"status": ...}). Dropping the wait withdraws the question.
  boost::asio::awaitable<Value> ask(WsSender sender, QuestionRequest request);
  // The `data` of an awaiting_input.answered frame; true when it reached the waiting asker (or
  // the same answer was delivered before under the same answer_delivery_id).
  bool deliver_answer(const Value& data);
  // Ends every waiting question as cancelled and aborts the native question tasks; once only.
  void close();
  bool is_closed() const;
  // Re-sends undelivered withdrawals, then the open questions with their remaining time.
  boost::asio::awaitable<void> replay(WsSender sender);
  // The execution was cancelled: its askers end as cancelled, its native question tasks abort.
  void cancel_execution(const std::string& execution_id);

  // The question task table: the native question tasks of this companion run (used by
  // question_tasks); closed with the broker, after which it takes no new task.
  struct QuestionTaskTable {
    std::mutex mutex;
    bool closed = false;
    std::map<std::string, NativeQuestionTask> entries;
  };
  QuestionTaskTable& native_tasks() { return natives_; }

  // Inspection for tests and diagnostics.
  std::size_t pending_count() const;
  std::vector<Value> withdrawal_frames() const;
  std::size_t receipt_count() const;

 private:
  friend struct WithdrawGuard;
  void withdraw(const boost::asio::any_io_executor& ex, const std::string& request_id, const std::string& execution_id,
                SystemTime expires_at, const WsSender& sender);
  std::shared_ptr<base::async::AsyncMutex> gate_for(const std::string& key);
  base::async::Clock& time() const;

  base::async::Clock* clock_;
  std::atomic<bool> closed_{false};
  mutable std::mutex pending_mutex_;
  std::map<std::string, PendingQuestion> pending_;
  QuestionTaskTable natives_;
  std::mutex gates_mutex_;
  std::map<std::string, std::weak_ptr<base::async::AsyncMutex>> gates_;
  mutable std::mutex outbox_mutex_;
  std::map<std::string, QuestionWithdrawal> outbox_;
  mutable std::mutex receipts_mutex_;
  std::map<std::string, AnswerReceipt> receipts_;
};

// The log kind of a question frame: data.kind when it is [a-z_]+, else "question".
std::string question_kind(const Value& frame);

}  // namespace app_lib::companion_core::question_broker
