#include "app_lib/companion_core/message_router/start.hpp"

#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/agent_runner.hpp"
#include "app_lib/companion_core/directory_gate.hpp"
#include "app_lib/companion_core/message_router_support.hpp"

namespace app_lib::companion_core::message_router::start {

namespace {

const std::string* text_member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Value start_context(const Value& data) {
  if (data.is_object()) {
    if (auto it = data.find("context"); it != data.end()) return context_space_id(*it);
  }
  return context_space_id(data);
}

}  // namespace

Value context_space_id(Value value) {
  if (!value.is_object()) return value;
  auto it = value.find("space_id");
  if (it == value.end()) return value;
  Value space = std::move(*it);
  value.erase(it);
  if (!space.is_null()) value["_korvel_legacy_space_id"] = std::move(space);
  return value;
}

StartScope start_scope(const Value& value) {
  if (const auto* p = text_member(value, "project_id"); p && !p->empty()) {
    return {StartScope::Kind::Project, *p};
  }
  if (!value.is_object()) return {};
  auto legacy = value.find("_korvel_legacy_space_id");
  const Value* candidate = nullptr;
  if (legacy != value.end()) {
    candidate = &*legacy;
  } else if (auto s = value.find("space_id"); s != value.end()) {
    candidate = &*s;
  }
  if (candidate && candidate->is_string() && !candidate->get_ref<const std::string&>().empty()) {
    return {StartScope::Kind::Space, candidate->get<std::string>()};
  }
  return {};
}

boost::asio::awaitable<void> run_execution_start(Value data, std::shared_ptr<const RouterContext> ctx) {
  Value context = start_context(data);
  data = Value();  // the context is a copy; the frame's data is no longer needed

  std::optional<std::string> cwd;
  if (const auto* c = text_member(context, "cwd")) {
    cwd = *c;
  } else if (context.is_object()) {
    auto dirs = context.find("directories");
    if (dirs != context.end() && dirs->is_array() && !dirs->empty() && dirs->front().is_string()) {
      cwd = dirs->front().get<std::string>();
    }
  }
  StartScope scope = start_scope(context);
  if (cwd && scope.kind != StartScope::Kind::None) {
    auto ensure = message_router_support::ensure_github_frame(*cwd, scope, *ctx);
    co_await std::move(ensure);
  }
  if (const auto* id = text_member(context, "execution_id"); id && ctx->neighbours) {
    ctx->neighbours->trace_checkpoint(*id, "execution_received");
  }
  auto start = ctx->gate->start_execution(std::move(context));
  co_await std::move(start);
}

boost::asio::awaitable<void> run_prompt_relay(Value data, std::shared_ptr<const RouterContext> ctx) {
  const auto* exec = text_member(data, "execution_id");
  std::string execution_id = exec ? *exec : std::string();
  const auto* session = text_member(data, "cli_session_id");
  if (!session || session->empty()) {
    base::log::warn(kTarget, "prompt.relay missing cli_session_id");
    co_return;
  }
  std::string cli_session_id = *session;

  std::string message_text;
  if (data.is_object()) {
    auto message = data.find("message");
    if (message != data.end() && message->is_object()) {
      auto content = message->find("content");
      if (content != message->end()) {
        if (content->is_string()) {
          message_text = content->get<std::string>();
        } else if (const auto* t = text_member(*content, "text")) {
          message_text = *t;
        }
      }
    }
  }
  std::optional<std::string> agent_prompt;
  if (const auto* a = text_member(data, "agent_prompt")) agent_prompt = *a;
  const std::string& effective = agent_prompt ? *agent_prompt : message_text;

  bool has_images = false;
  if (data.is_object()) {
    auto images = data.find("images");
    has_images = images != data.end() && images->is_array() && !images->empty();
  }
  if (effective.empty() && !has_images) {
    base::log::warn(kTarget, "prompt.relay has empty content");
    co_return;
  }
  base::log::info(kTarget, "prompt.relay: exec={} cli_session={} prompt_len={}", execution_id, cli_session_id,
                  effective.size());

  if (execution_id.empty()) {
    // No execution of its own: the prompt goes into the runtime that runs the session.
    if (has_images) {
      base::log::warn(kTarget, "prompt.relay without execution_id cannot carry images into session {}",
                      cli_session_id);
      co_return;
    }
    auto injecting = ctx->runner->inject_or_queue(cli_session_id, Value(effective));
    if (!co_await std::move(injecting))
      base::log::warn(kTarget, "prompt.relay: session {} did not take the relayed prompt", cli_session_id);
    co_return;
  }
  Value payload = context_space_id(std::move(data));
  if (payload.is_object()) {
    if (!text_member(payload, "prompt")) payload["prompt"] = message_text;
    if (agent_prompt) payload["agent_prompt"] = *agent_prompt;
    payload["resume"] = true;
  }
  auto start = ctx->runner->handle_execution_start(std::move(payload));
  co_await std::move(start);
}

boost::asio::awaitable<void> run_prewarm(Value data, std::shared_ptr<const RouterContext> ctx) {
  Value context = start_context(data);
  if (context.is_object()) context["is_prewarm"] = true;
  auto start = ctx->runner->handle_execution_start(std::move(context));
  co_await std::move(start);
}

boost::asio::awaitable<void> run_prewarm_discard(Value data, std::shared_ptr<const RouterContext> ctx) {
  const auto* session = text_member(data, "cli_session_id");
  if (!session || session->empty()) co_return;
  auto discard = ctx->runner->discard_prewarm_session(*session);
  co_await std::move(discard);
}

}  // namespace app_lib::companion_core::message_router::start
