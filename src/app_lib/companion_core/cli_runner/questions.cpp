#include "app_lib/companion_core/cli_runner/questions.hpp"

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner::questions {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxQuestionChars = 16'000;
constexpr std::size_t kMaxOptions = 16;
constexpr std::size_t kMaxOptionIdChars = 100;
constexpr std::size_t kMaxOptionLabelChars = 1'000;
constexpr std::uint64_t kDefaultTimeout = 86'400;
constexpr std::uint64_t kMinTimeout = 60;
constexpr std::uint64_t kMaxTimeout = 604'800;

// Unicode scalar values of well-formed UTF-8 (JSON texts always are).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool text_within(const Value& v, std::size_t max) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  const auto n = char_count(s);
  return n >= 1 && n <= max;
}

Value error_outcome(std::string_view text) { return Value{{"error", text}, {"status", "error"}}; }
Value cancelled_outcome() { return Value{{"status", "cancelled"}}; }

}  // namespace

Value question_data(const Value& request) {
  Value data = Value::object();
  for (const char* key : {"frame_id", "kind", "desktop_target", "project_start"}) {
    auto it = request.is_object() ? request.find(key) : request.end();
    data[key] = request.is_object() && it != request.end() ? *it : Value();
  }
  return data;
}

Value native_scope_json(const NativeAttribution& worker) {
  return Value{{"native_id", worker.native_id}, {"provider", worker.provider}};
}

std::optional<question_broker::QuestionRequest> validate_request(const Value& request, std::string execution_id,
                                                                 std::optional<Value> native_scope) {
  const Value empty = Value::object();
  const Value& r = request.is_object() ? request : empty;
  auto member = [&](const char* key) -> const Value* {
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };

  std::string question;
  if (const Value* q = member("question"); q && q->is_string()) question = q->get<std::string>();
  if (base::text::trim_white_space(question).empty()) return std::nullopt;
  if (char_count(question) > kMaxQuestionChars) return std::nullopt;

  std::uint64_t timeout = kDefaultTimeout;
  if (const Value* t = member("timeout_seconds"); t && t->is_number_integer()) {
    if (t->is_number_unsigned()) timeout = t->get<std::uint64_t>();
    else if (t->get<std::int64_t>() >= 0) timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
  }
  if (timeout < kMinTimeout || timeout > kMaxTimeout) return std::nullopt;

  Value options = Value::array();
  if (const Value* o = member("options")) {
    if (!o->is_array()) return std::nullopt;
    options = *o;
  }
  if (options.size() > kMaxOptions) return std::nullopt;
  for (const auto& option : options) {
    if (!option.is_object()) return std::nullopt;
    auto id = option.find("id");
    if (id == option.end() || !text_within(*id, kMaxOptionIdChars)) return std::nullopt;
    auto label = option.find("label");
    if (label == option.end() || !text_within(*label, kMaxOptionLabelChars)) return std::nullopt;
  }

  question_broker::QuestionRequest out;
  out.execution_id = std::move(execution_id);
  out.question = std::move(question);
  out.options = std::move(options);
  out.timeout_seconds = timeout;
  out.native_subagent = std::move(native_scope);
  out.extra = question_data(r);
  return out;
}

asio::awaitable<bool> touch_waiting_turn(RuntimeRegistry& registry, const std::string& execution_id,
                                         const std::optional<NativeTarget>& target, base::async::Clock& clock) {
  auto locking = registry.lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* found = nullptr;
  if (target) {
    auto it = table->entries.find(target->session_key);
    if (it != table->entries.end() && it->second.entry_id == target->entry_id) found = &it->second;
  } else {
    for (auto& [key, entry] : table->entries) {
      if (entry.execution_id == execution_id && !entry.idle) {
        found = &entry;
        break;
      }
    }
  }
  if (!found) co_return false;
  found->last_activity = clock.now();
  co_return true;
}

asio::awaitable<Value> ask_user(AgentRunner& runner, question_broker::QuestionBroker& broker,
                                ws_client::sender::WsSender sender, std::string execution_id, Value request,
                                std::optional<NativeTarget> target, base::async::Clock* clock) {
  base::async::Clock& time = clock ? *clock : base::async::real_clock();
  std::optional<Value> scope;
  if (target) scope = target->scope;
  auto question = validate_request(request, execution_id, std::move(scope));
  if (!question) co_return error_outcome(kInvalidQuestion);

  auto checking = touch_waiting_turn(runner.runtime_registry(), execution_id, target, time);
  if (!co_await std::move(checking)) co_return target ? cancelled_outcome() : error_outcome(kNoActiveTurn);

  // The broker's wait runs beside a keep-alive that stamps the turn every second and ends when
  // the turn is gone; whichever ends first decides, and the other is dropped (a dropped ask
  // withdraws its question).
  std::optional<Value> outcome;
  auto asking = base::async::detail::store_into(broker.ask(std::move(sender), std::move(*question)), outcome);
  auto keep_alive = [](RuntimeRegistry& registry, std::string id, std::optional<NativeTarget> t,
                       base::async::Clock& c) -> asio::awaitable<void> {
    for (;;) {
      auto touching = touch_waiting_turn(registry, id, t, c);
      if (!co_await std::move(touching)) co_return;
      auto pause = c.sleep_for(std::chrono::seconds(1));
      co_await std::move(pause);
    }
  };
  auto alive = keep_alive(runner.runtime_registry(), execution_id, target, time);
  bool answered = co_await base::async::detail::race(std::move(asking), std::move(alive));
  if (answered && outcome) co_return std::move(*outcome);
  co_return cancelled_outcome();
}

asio::awaitable<std::pair<unsigned, Value>> handle_questions_route(AgentRunner* runner,
                                                                   const ws_client::sender::WsSender* sender,
                                                                   bool from_browser, const Value& body,
                                                                   base::async::Clock* clock) {
  using Reply = std::pair<unsigned, Value>;
  if (from_browser) co_return Reply{403, error_outcome("Browser requests are not allowed")};
  auto id = body.is_object() ? body.find("execution_id") : body.end();
  if (!body.is_object() || id == body.end() || !id->is_string()) {
    co_return Reply{400, error_outcome("execution_id required")};
  }
  const std::string reported = id->get<std::string>();
  if (!runner || !runner->question_broker() || !sender) co_return Reply{400, error_outcome(kNoActiveTurn)};
  auto broker = runner->question_broker();

  auto routing = runner->route_runtime_event(reported);
  std::string routed = co_await std::move(routing);
  auto attributing = runner->attribute_tool_call(reported, routed, body);
  auto worker = co_await std::move(attributing);

  Value outcome;
  if (worker && !worker->session_key.empty()) {
    NativeTarget target{worker->session_key, worker->entry_id, native_scope_json(*worker)};
    auto asking = ask_user(*runner, *broker, *sender, worker->execution_id, body, std::move(target), clock);
    outcome = co_await std::move(asking);
  } else {
    if (runner->is_cancelled_execution(routed)) co_return Reply{200, cancelled_outcome()};
    auto again = runner->route_runtime_event(reported);
    routed = co_await std::move(again);
    if (runner->is_cancelled_execution(routed)) co_return Reply{200, cancelled_outcome()};
    auto asking = ask_user(*runner, *broker, *sender, routed, body, std::nullopt, clock);
    outcome = co_await std::move(asking);
  }
  const bool failed = outcome.is_object() && outcome.contains("status") && outcome["status"] == "error";
  co_return Reply{failed ? 400u : 200u, std::move(outcome)};
}

}  // namespace app_lib::companion_core::cli_runner::questions
