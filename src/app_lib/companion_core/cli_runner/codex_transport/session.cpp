#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/dynamic_tools.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/native_transcript.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kThreadSessionTarget = "app_lib::companion_core::cli_runner::codex_transport::thread_session";

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

std::uint64_t millis_since(base::async::Clock& clock, base::async::Clock::TimePoint start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

asio::awaitable<std::expected<Value, std::string>> call(base::net::WebSocket& socket, ThreadStartInputs& in,
                                                       std::uint64_t id, std::string method, Value params) {
  auto sending = send_rpc(socket, rpc_request(id, std::move(method), std::move(params)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto reading = read_rpc_reply(socket, *in.clock, in.durations.rpc_reply, id);
  co_return co_await std::move(reading);
}

// thread/start with one retry without the dynamic tools when the app server refused them.
asio::awaitable<std::expected<Value, std::string>> start_thread_with_fallback(base::net::WebSocket& socket,
                                                                             ThreadStartInputs& in, std::uint64_t id,
                                                                             const std::vector<Value>& tools) {
  auto first = call(socket, in, id, "thread/start",
                    thread_start_params(tools, in.cwd, in.model, in.developer_instructions));
  auto reply = co_await std::move(first);
  if (reply || tools.empty() || !reply.error().starts_with("Codex JSON-RPC error:")) co_return reply;
  base::log::warn(kThreadSessionTarget, "Codex thread/start failed; retrying without optional dynamicTools: {}",
                  reply.error());
  auto retry = call(socket, in, id + 1, "thread/start", thread_start_params({}, in.cwd, in.model,
                                                                            in.developer_instructions));
  co_return co_await std::move(retry);
}

}  // namespace

// --- TurnTracker ---

bool TurnTracker::finished(const std::string& id) const {
  for (const auto& f : finished_turns)
    if (f == id) return true;
  return false;
}

void TurnTracker::observe_turn(const Value& turn, bool completed) {
  const Value& id_value = member(turn, "id");
  if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty()) return;
  const std::string id = id_value.get<std::string>();
  if (!completed) {
    const Value& status = member(turn, "status");
    const bool ended = status == "completed" || status == "failed" || status == "interrupted";
    if (!ended) {
      if (!finished(id)) active_turn = id;
      return;
    }
  }
  if (active_turn == id) active_turn.reset();
  finished_turns.push_back(id);
  while (finished_turns.size() > kFinishedKept) finished_turns.pop_front();
}

// --- shared state and handle ---

void CodexShared::emit(Value event) const {
  if (events) base::async::try_send(*events, std::move(event));
}

CodexTransport::CodexTransport(std::shared_ptr<CodexShared> shared, bool resumed_into_new_thread)
    : shared_(std::move(shared)), resumed_into_new_thread_(resumed_into_new_thread) {}

CodexTransport::~CodexTransport() { stop(); }

void CodexTransport::stop() {
  shared_->stop_flag->store(true);
  shared_->writer.close();
  if (shared_->socket) shared_->socket->abort();
  if (shared_->control_socket) shared_->control_socket->abort();
  // Native requests still waiting end now: their tasks hold the registry, whose table holds their
  // reply slots, so nothing else would end them once the runtime stops.
  if (shared_->native_children) native_children::close_registry(*shared_->native_children);
}

void CodexTransport::interrupt() {
  base::async::spawn(shared_->writer.channel()->get_executor(), send_parent_interrupt(shared_), kTarget);
}

asio::awaitable<std::expected<void, std::string>> CodexTransport::deliver_turn(Value content) {
  auto delivering = deliver_codex_turn_start(shared_, std::move(content));
  co_return co_await std::move(delivering);
}

// --- thread start ---

Value base_thread_params(const std::optional<std::string>& developer_instructions) {
  Value params{{"approvalPolicy", kNoPromptsFullAccess.approval_policy},
               {"sandbox", kNoPromptsFullAccess.thread_sandbox},
               {"config", {{"compact_prompt", kCompactPrompt}}}};
  if (developer_instructions && !base::text::trim_white_space(*developer_instructions).empty())
    params["developerInstructions"] = *developer_instructions;
  return params;
}

Value thread_start_params(const std::vector<Value>& dynamic_tools, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& model,
                          const std::optional<std::string>& developer_instructions) {
  Value params = base_thread_params(developer_instructions);
  params["experimentalRawEvents"] = true;
  if (present(cwd)) params["cwd"] = *cwd;
  if (present(model)) params["model"] = *model;
  if (!dynamic_tools.empty()) params["dynamicTools"] = dynamic_tools;
  return params;
}

asio::awaitable<std::expected<std::shared_ptr<CodexTransport>, std::string>> start_codex_thread(
    ThreadStartInputs in) {
  if (!in.clock) in.clock = &base::async::real_clock();
  base::async::Clock& clock = *in.clock;
  const auto started = clock.now();
  auto opening = open_codex_socket(in.url);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  Socket socket = std::move(*opened);
  // On every failure below the socket is dropped with this frame, which ends the connection.

  auto initializing = call(*socket, in, 1, "initialize",
                           Value{{"clientInfo", {{"name", "korvel-desktop"}, {"version", "1.0.0"}}},
                                 {"capabilities", {{"experimentalApi", true}}}});
  auto init = co_await std::move(initializing);
  if (!init) co_return std::unexpected(init.error());
  auto notifying = send_rpc(*socket, Value{{"jsonrpc", "2.0"}, {"method", "initialized"}});
  auto notified = co_await std::move(notifying);
  if (!notified) co_return std::unexpected(notified.error());
  const std::uint64_t init_ms = millis_since(clock, started);
  std::uint64_t next_id = 2;

  std::optional<Value> reply;
  bool resumed = false;
  dynamic_tools::EagerToolPreload preload;
  if (!in.resume_thread_id.empty()) {
    Value params = base_thread_params(in.developer_instructions);
    params["threadId"] = in.resume_thread_id;
    if (present(in.model)) params["model"] = *in.model;
    auto resuming = call(*socket, in, next_id, "thread/resume", std::move(params));
    auto resume = co_await std::move(resuming);
    if (resume) {
      resumed = true;
      if (in.require_same_thread) {
        const Value::json_pointer p("/result/thread/id");
        if (!resume->contains(p) || (*resume)[p] != in.resume_thread_id)
          co_return std::unexpected(std::string("Native resume returned a different thread"));
      }
      base::log::info(kTarget, "Codex thread resumed {}", in.resume_thread_id);
      reply = std::move(*resume);
      // A resumed thread keeps the tools it was started with: only the connection is used.
      auto preloading = dynamic_tools::preload_eager_tools(in.url, clock);
      preload = co_await std::move(preloading);
    } else {
      if (in.require_same_thread) co_return std::unexpected(resume.error());
      base::log::info(kTarget, "Codex thread resume failed for {}, creating new: {}", in.resume_thread_id,
                      resume.error());
      ++next_id;
    }
  }
  if (!reply) {
    auto preloading = dynamic_tools::preload_eager_tools(in.url, clock);
    preload = co_await std::move(preloading);
    auto starting = start_thread_with_fallback(*socket, in, next_id, preload.specs);
    auto start = co_await std::move(starting);
    if (!start) co_return std::unexpected(start.error());
    reply = std::move(*start);
  }

  std::string thread_id;
  const Value::json_pointer thread_ptr("/result/thread/id");
  const Value::json_pointer id_ptr("/result/id");
  if (reply->contains(thread_ptr) && (*reply)[thread_ptr].is_string()) thread_id = (*reply)[thread_ptr];
  else if (reply->contains(id_ptr) && (*reply)[id_ptr].is_string()) thread_id = (*reply)[id_ptr];
  else co_return std::unexpected("thread/start returned no thread id: " + base::json::dump(*reply));
  base::log::info(kTarget, "Codex thread {} ready in {}ms (initialize {}ms, resumed={})", thread_id,
                  millis_since(clock, started), init_ms, resumed ? "true" : "false");

  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<CodexShared>();
  shared->thread_id = thread_id;
  shared->clock = in.clock;
  shared->durations = in.durations;
  shared->socket = socket;
  shared->writer = WriterQueue(base::async::make_unbounded_channel<Value>(ex));
  shared->events = in.events;
  shared->native_children = std::make_shared<native_children::NativeChildRegistry>(thread_id, in.events, clock);
  shared->native_children->transcript = transcript_state_for(shared->native_children, ex);
  if (preload.control) {
    shared->control_socket = preload.control->connection;
    shared->tool_proxy = dynamic_tools::start_tool_proxy(std::move(*preload.control), shared->writer, clock);
  }
  base::async::spawn(ex, run_codex_writer(socket, shared->writer, shared->stop_flag), kTarget);
  base::async::spawn(ex, run_codex_turn_loop(shared), kTarget);
  if (native_children::note_discovery_request(*shared->native_children))
    spawn_descendant_discovery(shared, "Codex native descendant discovery failed: ");
  co_return std::make_shared<CodexTransport>(shared, !in.resume_thread_id.empty() && !resumed);
}

// --- turn delivery ---

std::vector<Value> build_turn_input(const Value& prompt) {
  auto text_item = [](std::string text, Value elements = Value::array()) {
    return Value{{"text", std::move(text)}, {"text_elements", std::move(elements)}, {"type", "text"}};
  };
  std::vector<Value> items;
  if (prompt.is_string()) {
    items.push_back(text_item(prompt.get<std::string>()));
  } else if (prompt.is_array()) {
    for (const auto& el : prompt) {
      const Value& type = member(el, "type");
      if (type == "image") {
        const Value& source = member(el, "source");
        const std::string media = member(source, "media_type").is_string() ? source["media_type"].get<std::string>()
                                                                            : std::string("image/png");
        const std::string data = member(source, "data").is_string() ? source["data"].get<std::string>() : "";
        items.push_back(Value{{"type", "image"}, {"url", "data:" + media + ";base64," + data}});
      } else if (type == "text") {
        const Value& text = member(el, "text");
        items.push_back(text_item(text.is_string() ? text.get<std::string>() : std::string(),
                                  el.contains("text_elements") ? el["text_elements"] : Value::array()));
      } else {
        items.push_back(text_item(base::json::dump(el)));
      }
    }
    if (items.empty()) items.push_back(text_item(""));
  } else if (prompt.is_object()) {
    const Value& text = member(prompt, "text");
    items.push_back(text_item(text.is_string() ? text.get<std::string>() : std::string()));
  } else {
    items.push_back(text_item(base::json::dump(prompt)));
  }
  return items;
}

asio::awaitable<void> remove_turn_start_waiter(CodexShared& shared, std::uint64_t id) {
  auto locking = shared.turn_start_mutex.lock();
  auto guard = co_await std::move(locking);
  shared.turn_start_waiters.erase(id);
}

asio::awaitable<TurnStartResult> deliver_codex_turn_start(std::shared_ptr<CodexShared> shared, Value prompt) {
  const std::uint64_t id = shared->take_request_id();
  shared->assistant_seen.store(false);
  {
    auto locking = shared->buffers_mutex.lock();
    auto guard = co_await std::move(locking);
    shared->agent_message_buffers.clear();
  }
  {
    auto locking = shared->usage_mutex.lock();
    auto guard = co_await std::move(locking);
    reset_context_usage(shared->context_usage);
  }
  std::vector<Value> input = build_turn_input(prompt);
  auto [tx, rx] = base::async::oneshot<TurnStartResult>();
  {
    auto locking = shared->turn_start_mutex.lock();
    auto guard = co_await std::move(locking);
    shared->turn_start_waiters.insert_or_assign(id, std::move(tx));
  }
  Value params{{"threadId", shared->thread_id},
               {"input", std::move(input)},
               {"approvalPolicy", kNoPromptsFullAccess.approval_policy},
               {"sandboxPolicy", {{"type", kNoPromptsFullAccess.turn_sandbox}}}};
  if (auto pushed = shared->writer.push(rpc_request(id, "turn/start", std::move(params))); !pushed) {
    auto removing = remove_turn_start_waiter(*shared, id);
    co_await std::move(removing);
    co_return std::unexpected("send turn/start: " + pushed.error());
  }
  auto waiting = base::async::with_timeout(*shared->clock, shared->durations.turn_ack, rx.receive());
  auto answer = co_await std::move(waiting);
  if (answer) {
    if (!*answer) co_return std::unexpected(std::string("Codex turn/start acknowledgement channel closed"));
    co_return std::move(**answer);
  }
  auto removing = remove_turn_start_waiter(*shared, id);
  co_await std::move(removing);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(shared->durations.turn_ack).count();
  std::string message = fmt::format("Codex did not acknowledge turn/start within {} seconds", seconds);
  shared->emit(Value{{"type", "__transport_failed"}, {"error", message}, {"error_kind", "transport_timeout"}});
  co_return std::unexpected(std::move(message));
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
