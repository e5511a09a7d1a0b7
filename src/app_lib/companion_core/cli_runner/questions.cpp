#include "app_lib/companion_core/cli_runner/questions.hpp"

#include "app_lib/companion_core/cli_runner/codex_transport/child_tools.hpp"

#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/question_tasks.hpp"
#include "app_lib/companion_core/ws_client/sender.hpp"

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

// --- questions the agents raise in their own protocols ---

namespace app_lib::companion_core::cli_runner::questions {

namespace {

const Value& member_or_null(const Value& event, std::string_view key) {
  static const Value null_value;
  if (!event.is_object()) return null_value;
  auto it = event.find(key);
  return it == event.end() ? null_value : *it;
}

std::string text_member(const Value& event, std::string_view key) {
  const Value& v = member_or_null(event, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool usable_run_id(const Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() && v.get_ref<const std::string&>().size() <= 255;
}

enum class ScopeState { RuntimeEnded, NoChildScope, ChildScope };

struct Scope {
  ScopeState state = ScopeState::NoChildScope;
  std::optional<NativeTarget> target;
};

std::string native_id_of(const RuntimeTransport* transport) {
  if (auto* codex = dynamic_cast<const codex_transport::CodexTransport*>(transport)) return codex->thread_id();
  if (auto* open = dynamic_cast<const server_transport::OpenCodeNativeHandle*>(transport)) return open->session_id();
  return {};
}

asio::awaitable<Scope> resolve_scope(const NativeQuestionTask& task) {
  Scope out;
  auto locking = task.runner->runtime_registry().lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = runtime_registry::find_entry(*table, task.session_key, *task.generation);
  if (!entry) {
    out.state = ScopeState::RuntimeEnded;
    co_return out;
  }
  const auto kind = entry->transport ? entry->transport->kind() : TransportKind::ClaudeStream;
  if (kind == TransportKind::ClaudeStream) co_return out;
  const Value& native = member_or_null(task.event, "native_id");
  if (!native.is_string() || native.get<std::string>() == native_id_of(entry->transport.get())) co_return out;
  Value scope{{"native_id", native}, {"provider", kind == TransportKind::CodexAppServer ? "codex" : "opencode"}};
  if (const Value& run = member_or_null(task.event, "native_run_id"); usable_run_id(run)) scope["native_run_id"] = run;
  out.state = ScopeState::ChildScope;
  out.target = NativeTarget{task.session_key, entry->entry_id, std::move(scope)};
  co_return out;
}

asio::awaitable<Value> ask(const NativeQuestionTask& task, std::string execution_id, Value request,
                           std::optional<NativeTarget> target) {
  if (!task.broker || !task.sender.sink) co_return cancelled_outcome();
  auto asking = ask_user(*task.runner, *task.broker, task.sender, std::move(execution_id), std::move(request),
                         std::move(target), &task.runner->clock());
  co_return co_await std::move(asking);
}

asio::awaitable<Value> ask_child(const NativeQuestionTask& task, const Scope& scope) {
  if (scope.state == ScopeState::RuntimeEnded) co_return error_outcome(kRuntimeEnded);
  if (scope.state == ScopeState::NoChildScope) co_return error_outcome(kNoChildScope);
  std::string execution_id = task.execution_id;
  {
    auto locking = task.runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, task.session_key, *task.generation);
    if (entry) {
      auto* codex = dynamic_cast<codex_transport::CodexTransport*>(entry->transport.get());
      if (codex && codex->shared()->native_children) {
        auto& children = *codex->shared()->native_children;  // takes its own lock
        execution_id = codex_transport::first_identity_for_native_id_locked(
            children, text_member(task.event, "native_id"), execution_id);
      }
    }
  }
  const Value& deadline_value = member_or_null(task.event, "deadline_seconds");
  std::uint64_t deadline = 0;
  if (deadline_value.is_number_integer() && deadline_value.get<std::int64_t>() >= 0)
    deadline = deadline_value.get<std::uint64_t>();
  std::optional<Value> outcome;
  auto asking = base::async::detail::store_into(
      ask(task, std::move(execution_id), member_or_null(task.event, "arguments"), scope.target), outcome);
  auto timer = task.runner->clock().sleep_for(std::chrono::seconds(deadline));
  const bool answered = co_await base::async::detail::race(std::move(asking), std::move(timer));
  if (answered && outcome) co_return std::move(*outcome);
  co_return Value{{"status", "timeout"}};
}

asio::awaitable<std::expected<AnswerList, std::string>> ask_list(const NativeQuestionTask& task, const Scope& scope) {
  using Result = std::expected<AnswerList, std::string>;
  if (scope.state == ScopeState::RuntimeEnded) co_return Result(std::unexpect, std::string(kRuntimeEnded));
  const Value& questions = member_or_null(task.event, "questions");
  if (!questions.is_array() || questions.empty() || questions.size() > 16)
    co_return Result(std::unexpect, std::string(kNoValidQuestions));
  AnswerList answers;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const Value& q = questions[i];
    const Value& text = member_or_null(q, "question");
    Value options = native_question_options(member_or_null(q, "options"));
    Value request{{"question", text.is_string() ? text : Value("")}, {"timeout_seconds", 86'400}};
    if (!options.empty()) request["options"] = options;
    std::optional<NativeTarget> target;
    if (scope.state == ScopeState::ChildScope) target = scope.target;
    auto asking = ask(task, task.execution_id, std::move(request), std::move(target));
    Value outcome = co_await std::move(asking);
    if (member_or_null(outcome, "status") != "answered") {
      const Value& error = member_or_null(outcome, "error");
      co_return Result(std::unexpect, error.is_string() ? error.get<std::string>() : std::string(kNotAnswered));
    }
    std::string answer;
    bool from_option = false;
    if (const Value& selected = member_or_null(outcome, "selected_option"); selected.is_string()) {
      for (const auto& option : options) {
        if (option["id"] == selected && option["label"].is_string()) {
          answer = option["label"].get<std::string>();
          from_option = true;
          break;
        }
      }
    }
    if (!from_option) answer = text_member(outcome, "answer");
    const Value& id = member_or_null(q, "id");
    answers.emplace_back(id.is_string() ? id.get<std::string>() : std::to_string(i), std::move(answer));
  }
  co_return answers;
}

// Delivers the reply through the runtime's transport; the registry lock is released before any
// write or request.
asio::awaitable<void> deliver(const NativeQuestionTask& task, bool child_scope, Value reply) {
  std::shared_ptr<RuntimeTransport> transport;
  {
    auto locking = task.runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = runtime_registry::find_entry(*table, task.session_key, *task.generation);
    if (!entry) co_return;
    if (entry->execution_id != task.execution_id && !child_scope) co_return;
    transport = entry->transport;
  }
  if (!transport) co_return;
  if (auto* claude = dynamic_cast<prompt_delivery::ClaudeSession*>(transport.get())) {
    if (!claude->stdin_pipe() || !claude->stdin_pipe()->is_open()) co_return;
    auto writing = prompt_delivery::write_stdin_line(*claude->stdin_pipe(), reply.dump() + "\n");
    if (auto written = co_await std::move(writing); !written)
      base::log::warn(kTarget, "Claude question response failed: {}", written.error());
  } else if (auto* open = dynamic_cast<server_transport::OpenCodeNativeHandle*>(transport.get())) {
    const Value& id = member_or_null(task.event, "request_id");
    std::string request_id = id.is_string() ? id.get<std::string>() : std::string();
    std::vector<std::string> segments{"question", std::move(request_id), reply.is_null() ? "reject" : "reply"};
    std::optional<Value> body;
    if (!reply.is_null()) body = std::move(reply);
    auto posting = server_transport::post_opencode_json(open->core()->access, std::move(segments), std::move(body));
    if (auto posted = co_await std::move(posting); !posted)
      base::log::warn(kTarget, "OpenCode question response failed: {}", posted.error());
  } else if (auto* codex = dynamic_cast<codex_transport::CodexTransport*>(transport.get())) {
    if (auto queued = codex->shared()->writer.push(std::move(reply)); !queued)
      base::log::warn(kTarget, "Codex question response failed: {}", queued.error());
  }
}

}  // namespace

Value deny_unsupported_control(const Value& event) {
  return Value{{"response",
                {{"request_id", member_or_null(event, "request_id")},
                 {"response",
                  {{"behavior", "deny"}, {"message", "Unsupported native control request. Ask the user with ask_user."}}},
                 {"subtype", "success"}}},
               {"type", "control_response"}};
}

Value native_question_options(const Value& options) {
  Value out = Value::array();
  if (!options.is_array()) return out;
  for (std::size_t i = 0; i < options.size(); ++i)
    out.push_back(Value{{"id", std::to_string(i)}, {"label", member_or_null(options[i], "label")}});
  return out;
}

Value native_question_reply(const Value& event, const std::expected<AnswerList, std::string>& result) {
  const Value& request_id = member_or_null(event, "request_id");
  if (member_or_null(event, "runtime") == "codex") {
    if (!result)
      return Value{{"error", {{"code", -32000}, {"message", result.error()}}}, {"id", request_id}, {"jsonrpc", "2.0"}};
    Value answers = Value::object();
    for (const auto& [id, answer] : *result) answers[id] = Value{{"answers", Value::array({answer})}};
    return Value{{"id", request_id}, {"jsonrpc", "2.0"}, {"result", {{"answers", answers}}}};
  }
  if (!result) return Value(nullptr);
  Value answers = Value::array();
  for (const auto& entry : *result) answers.push_back(Value::array({entry.second}));
  return Value{{"answers", answers}};
}

asio::awaitable<void> answer_native_question(NativeQuestionTask task) {
  if (!task.runner) co_return;
  if (!task.generation) {
    auto locking = task.runner->runtime_registry().lock();
    auto table = co_await std::move(locking);
    auto it = table->entries.find(task.session_key);
    if (it == table->entries.end()) co_return;
    task.generation = it->second.generation;
  }
  if (task.kind == NativeQuestionKind::ControlRequest) {
    auto delivering = deliver(task, false, deny_unsupported_control(task.event));
    co_await std::move(delivering);
    co_return;
  }
  auto resolving = resolve_scope(task);
  const Scope scope = co_await std::move(resolving);
  Value reply;
  if (task.kind == NativeQuestionKind::ChildAsk) {
    auto asking = ask_child(task, scope);
    Value outcome = co_await std::move(asking);
    reply = codex_transport::child_tools::format_ask_user_result(member_or_null(task.event, "request_id"), outcome);
  } else {
    auto asking = ask_list(task, scope);
    auto result = co_await std::move(asking);
    reply = native_question_reply(task.event, result);
  }
  auto delivering = deliver(task, scope.state == ScopeState::ChildScope, std::move(reply));
  co_await std::move(delivering);
}

bool detect_native_question(const Value& event, const std::shared_ptr<CliRunner>& runner, const std::string& key,
                            std::optional<IdentityGeneration> generation, const std::string& execution_id) {
  if (!runner) return false;
  question_tasks::NativeQuestionContext context;
  context.runner = runner;
  context.broker = runner->question_broker();
  if (runner->options().link) context.sender = *runner->options().link;
  context.run_uuid = generation ? generation->to_text() : key;
  context.execution_id = execution_id;
  context.run_identifier = key;
  context.executor = runner->task_executor();
  context.task = [runner, key, generation](Value event, bool ask_user_kind, bool control,
                                           question_tasks::NativeQuestionContext ctx) -> asio::awaitable<void> {
    NativeQuestionTask task;
    task.runner = runner;
    task.broker = ctx.broker;
    task.sender = ctx.sender;
    task.session_key = key;
    task.generation = generation;
    task.execution_id = ctx.execution_id;
    task.event = std::move(event);
    task.kind = control ? NativeQuestionKind::ControlRequest
                        : ask_user_kind ? NativeQuestionKind::ChildAsk : NativeQuestionKind::QuestionList;
    return answer_native_question(std::move(task));
  };
  return question_tasks::detect_native_question(event, context);
}

}  // namespace app_lib::companion_core::cli_runner::questions
