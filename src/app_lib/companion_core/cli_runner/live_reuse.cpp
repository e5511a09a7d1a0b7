#include "app_lib/companion_core/cli_runner/live_reuse.hpp"

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/steering.hpp"
#include "app_lib/companion_core/cli_runner/native_input.hpp"
#include "app_lib/companion_core/cli_runner/prompt_delivery.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/execution_trace.hpp"

namespace app_lib::companion_core::cli_runner::live_reuse {

namespace {

namespace asio = boost::asio;

enum class Variant { Busy, Signature, Prewarm, Prepared };

bool reuse_flag(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::string reuse_text(const Value& data, std::string_view key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The common gate of the three paths: a resume of a known session of a project.
bool resumes_session(const StartContext& start) {
  return reuse_flag(start.data, "resume") && !start.execution_id.empty() && !start.project_id.empty() &&
         !start.cli_session_id.empty();
}

bool child_alive(RuntimeEntry& entry) { return !entry.child || entry.child->alive(); }
bool same_owner(const RuntimeEntry& entry, const StartContext& start) {
  return entry.project_id == start.project_id && entry.agent_key == start.agent_key;
}
bool same_context(const RuntimeEntry& entry, const StartContext& start) {
  return json_values_match(entry.metadata, start.data);
}

// A runtime in the middle of a turn that may take the start as a follow-up (or, when it is to be
// refreshed after its turn, park it).
bool busy_target(RuntimeEntry& entry, const StartContext& start) {
  return !entry.close && child_alive(entry) && !entry.idle && same_owner(entry, start) &&
         (entry.retire_after_turn || same_context(entry, start));
}
bool signature_target(RuntimeEntry& entry, const StartContext& start) {
  return !entry.close && child_alive(entry) && same_owner(entry, start) && same_context(entry, start);
}
bool prewarm_target(RuntimeEntry& entry, const StartContext& start) {
  if (entry.close) return false;
  WarmRuntimeView view;
  view.running = child_alive(entry);
  view.execution_id = entry.execution_id;
  view.prewarm_key = &entry.prewarm_key;
  view.project_id = entry.project_id;
  view.agent_key = entry.agent_key;
  view.metadata = &entry.metadata;
  const std::string wanted = reuse_text(start.data, "prewarm_key");
  return prewarm_config_matches(view, wanted, start.project_id, start.agent_key, start.data);
}

RuntimeEntry* entry_at(RegistryTable& table, const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = table.entries.find(key);
  return it == table.entries.end() ? nullptr : &it->second;
}

bool current(CliRunner& runner, const StartContext& start) {
  return start.claim && runner.is_current_start_claim(*start.claim);
}

Task<void> unlock_and_flush(CliRunner& runner, RuntimeRegistry::Locked& table) {
  table.guard.unlock();
  auto flushing = runner.flush();
  co_await std::move(flushing);
}

Value reuse_accepted_frame(const StartContext& start, const std::string& session_id, bool null_when_empty) {
  Value session = session_id.empty() && null_when_empty ? Value(nullptr) : Value(session_id);
  return Value{{"type", "execution.accepted"},
               {"data",
                {{"execution_id", start.execution_id},
                 {"agent_key", start.agent_key},
                 {"cli_session_id", std::move(session)},
                 {"project_id", start.project_id}}}};
}

std::string_view transport_error_prefix(Variant variant) {
  switch (variant) {
    case Variant::Signature: return "Transport error on signature reuse: ";
    case Variant::Prewarm: return "Transport error on prewarm-key reuse: ";
    default: return "Transport error on reuse: ";
  }
}

// The execution fields of a runtime that now serves the start (an idle runtime, or a consumed
// warm runtime): execution id, identity, metadata.
void take_execution(RuntimeEntry& entry, const StartContext& start, Variant variant) {
  entry.execution_id = start.execution_id;
  read_runtime_identity_fields(entry.identity, start.data, start.execution_id);
  if (variant == Variant::Prewarm) {
    entry.prewarm_key.reset();
    entry.metadata = build_runtime_metadata(
        entry.metadata, prewarm_consumed_metadata(start.data, start.execution_id, entry.cli_session_id));
  } else {
    entry.metadata = build_runtime_metadata(entry.metadata, start.data);
  }
}

void touch(RuntimeEntry& entry, const StartContext& start, TimePoint now) {
  entry.last_activity = now;
  if (start.project_agent_id) entry.project_agent_id = start.project_agent_id;
}

struct HandOver {
  Variant variant = Variant::Busy;
  std::string key;
  Value content;
  bool has_content = false;
  std::string signature;  // the tool contract the runtime must still have (signature, warm)
  bool idle = false;      // the prepared-session decision's reading
};

// The second half of every reuse: the final check, `execution.accepted`, the runtime brought
// up to date, the prompt started, steered or queued, and the status. True: the start was taken.
Task<bool> hand_over(std::shared_ptr<CliRunner> runner, StartContext& start, const ReuseServices& services, HandOver h,
                     std::optional<RuntimeRegistry::Locked> held) {
  CliRunner& r = *runner;
  const std::string& id = start.execution_id;
  std::optional<RuntimeRegistry::Locked> table = std::move(held);
  if (!table) {
    auto locking = r.runtime_registry().lock();
    table.emplace(co_await std::move(locking));
    if (!current(r, start)) co_return true;
  }
  RuntimeEntry* entry = entry_at(**table, h.key);
  bool passes = entry != nullptr;
  if (passes) {
    switch (h.variant) {
      case Variant::Busy: passes = busy_target(*entry, start) && !entry->retire_after_turn; break;
      case Variant::Signature: passes = signature_target(*entry, start) && entry->mcp_hash == h.signature; break;
      case Variant::Prewarm: passes = prewarm_target(*entry, start) && entry->mcp_hash == h.signature; break;
      case Variant::Prepared: break;
    }
  }
  if (!passes) co_return false;
  const bool idle = h.variant == Variant::Prepared ? h.idle : entry->idle;
  const auto now = r.clock().now();

  if (h.variant == Variant::Prewarm) {
    auto bound = runtime_registry::bind_runtime_identity(**table, h.key, start.data);
    if (!bound) {
      base::log::warn(kRunnerTarget, "Exact identity bind failed for prewarm reuse {}: {}; falling back", h.key,
                      bound.error());
      co_return false;
    }
    if (!current(r, start)) co_return true;
    take_execution(*entry, start, h.variant);
    touch(*entry, start, now);
    r.post(reuse_accepted_frame(start, entry->cli_session_id, false));
    if (!current(r, start)) {
      auto ending = unlock_and_flush(r, *table);
      co_await std::move(ending);
      co_return true;
    }
  } else {
    r.post(reuse_accepted_frame(start, entry->cli_session_id, h.variant == Variant::Prepared));
    if (!current(r, start)) {
      auto ending = unlock_and_flush(r, *table);
      co_await std::move(ending);
      co_return true;
    }
    if (h.variant != Variant::Busy && idle) {
      auto bound = runtime_registry::bind_runtime_identity(**table, h.key, start.data);
      if (!bound) {
        auto ending = unlock_and_flush(r, *table);
        co_await std::move(ending);
        if (h.variant == Variant::Signature) {
          // The start goes on as a fresh start although it was answered accepted already.
          base::log::warn(kRunnerTarget, "Exact identity bind failed for signature reuse {}: {}; falling back", h.key,
                          bound.error());
          co_return false;
        }
        base::log::warn(kRunnerTarget, "Exact identity bind failed for reusable session {}: {}; preserving live runtime",
                        h.key, bound.error());
        auto refusing = r.refuse_start(start, "identity_binding_failed",
                                       std::string(kIdentityUnavailable) + ": " + bound.error());
        co_await std::move(refusing);
        co_return true;
      }
      if (h.variant == Variant::Signature && !current(r, start)) {
        auto ending = unlock_and_flush(r, *table);
        co_await std::move(ending);
        co_return true;
      }
      take_execution(*entry, start, h.variant);
    }
    touch(*entry, start, now);
  }
  if (h.variant == Variant::Prepared) execution_trace::checkpoint(id, "execution_accepted");

  std::string_view queued_line = "Queued follow-up for busy session {} (queue: {})";
  std::string_view reused_line = "Reused session {} for execution {}";
  if (h.variant == Variant::Signature) {
    queued_line = "Signature-queued follow-up for busy session {} (queue: {})";
    reused_line = "Signature-reused session {} for execution {}";
  } else if (h.variant == Variant::Prewarm) {
    queued_line = "Prewarm-key queued follow-up for busy session {} (queue: {})";
    reused_line = "Prewarm-key reused session {} for execution {}";
  }

  if (h.has_content && idle) {
    // The runtime is this execution's and running before the lock is released; the prompt goes
    // in after it, so no agent input waits under the registry lock.
    entry->idle = false;
    entry->turn_started = now;
    auto transport = entry->transport;
    const std::string entry_id = entry->entry_id;
    const std::string session_id = entry->cli_session_id;
    auto ending = unlock_and_flush(r, *table);
    co_await std::move(ending);
    std::expected<void, std::string> delivered = std::unexpected(std::string(prompt_delivery::kStdinUnavailable));
    // The delivery report's place is held before the agent has the prompt, so the answer's
    // frames cannot reach the service ahead of it.
    OutboundSlot report = r.reserve_outbound(id);
    if (transport) {
      auto delivering = transport->deliver_turn(h.content);
      delivered = co_await std::move(delivering);
    }
    if (!delivered) {
      report.drop();
      if (h.variant == Variant::Prepared) execution_trace::checkpoint(id, "prompt_send_failed");
      auto killing = r.kill_session_after_transport_error(
          h.key, entry_id, id, std::string(transport_error_prefix(h.variant)) + delivered.error());
      co_await std::move(killing);
      co_return true;
    }
    if (h.variant == Variant::Prepared) execution_trace::checkpoint(id, "prompt_sent");
    report.fill(r.prompt_deliveries().record(start.data, id, session_id));
    r.post(build_running_status_frame(id, start.agent_key));
    auto flushing = r.flush();
    co_await std::move(flushing);
    if (h.variant != Variant::Busy) base::log::info(kRunnerTarget, fmt::runtime(reused_line), h.key, id);
    co_return true;
  }
  if (h.has_content) {
    if (h.variant != Variant::Prewarm && services.send_turn_steer) {
      auto offering = services.send_turn_steer(r, *entry, id, h.content, start.data);
      if (auto pending = co_await std::move(offering)) {
        auto ending = unlock_and_flush(r, *table);
        co_await std::move(ending);
        auto steering = (*pending)();
        co_await std::move(steering);
        co_return true;
      }
    }
    auto delivering = native_input::deliver_busy_follow_up(*entry, new_prompt_record(id, h.content, start.data));
    co_await std::move(delivering);
    base::log::info(kRunnerTarget, fmt::runtime(queued_line), h.key, entry->queue.size());
  }
  r.post(lifecycle::build_status_frame(id, start.agent_key, entry->queue));
  if (h.variant != Variant::Busy) base::log::info(kRunnerTarget, fmt::runtime(reused_line), h.key, id);
  auto ending = unlock_and_flush(r, *table);
  co_await std::move(ending);
  co_return true;
}

// The registry key of the runtime that carries the start's session, when it passes `target`
// now; empty otherwise.
Task<std::string> candidate_key(CliRunner& runner, const StartContext& start,
                                bool (*target)(RuntimeEntry&, const StartContext&)) {
  auto resolving = refuse_ambiguous_native_session(runner.runtime_registry(), start.cli_session_id);
  std::string key = co_await std::move(resolving);
  auto locking = runner.runtime_registry().lock();
  auto table = co_await std::move(locking);
  RuntimeEntry* entry = entry_at(*table, key);
  if (!entry || !target(*entry, start)) co_return std::string();
  co_return key;
}

Task<std::optional<Value>> follow_up_content(CliRunner& runner, StartContext& start, const ReuseServices& services) {
  auto prompting = services.prompt_content(runner, start);
  co_return co_await std::move(prompting);
}

Task<std::expected<std::string, std::string>> ask_signature(const ReuseServices& services, const Value& data) {
  auto asking = services.signature(data);
  co_return co_await std::move(asking);
}

// --- defaults ---

Task<bool> default_healthy(ServerEndpoint endpoint, std::chrono::milliseconds budget) {
  std::string base = endpoint.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base::net::Headers headers;
  if (!endpoint.authorization.empty()) headers.emplace_back("Authorization", endpoint.authorization);
  base::net::RequestOptions options;
  options.timeout = budget;
  auto probing = base::net::request("GET", base + "/health", std::move(headers), {}, options);
  auto answer = co_await std::move(probing);
  co_return answer && answer->ok();
}

std::optional<ServerEndpoint> default_server_endpoint(const RuntimeTransport& transport) {
  if (transport.kind() != TransportKind::OpenCodeServer) return std::nullopt;
  const auto* handle = dynamic_cast<const server_transport::OpenCodeNativeHandle*>(&transport);
  if (!handle || !handle->core()) return std::nullopt;
  return ServerEndpoint{handle->core()->access.base_url, handle->core()->access.authorization};
}

Task<std::expected<std::string, std::string>> no_signature(Value) {
  co_return std::unexpected(std::string("adapter signature is not configured"));
}

// The follow-up goes into the running Codex turn; the pending steer finishes it (awaits the
// acknowledgement and reports the outcome) once the registry lock is released.
Task<std::optional<PendingSteer>> codex_steer(CliRunner& runner, RuntimeEntry& entry, const std::string& execution_id,
                                              const Value& content, const Value& data) {
  namespace st = codex_transport::steering;
  if (!entry.transport || entry.transport->kind() != TransportKind::CodexAppServer) co_return std::nullopt;
  auto hooks = st::runner_steering_hooks(runner);
  if (!hooks) co_return std::nullopt;
  auto offering = st::send_turn_steer(entry, *hooks, execution_id, content);
  st::SteerStart started = co_await std::move(offering);
  if (std::holds_alternative<st::NotSteered>(started)) co_return std::nullopt;
  co_return PendingSteer([hooks = std::move(*hooks), started = std::move(started), execution_id, data,
                          session = entry.cli_session_id, target = entry.execution_id, key = entry.key,
                          generation = entry.generation]() {
    return st::steer_follow_up_into_turn(hooks, started, execution_id, data, session, target, key, generation);
  });
}

Task<std::optional<Value>> plain_prompt(CliRunner&, StartContext& start) {
  co_return Value(compose_prompt_with_history(start.data));
}

}  // namespace

ReuseServices ReuseServices::with_defaults(ReuseServices given) {
  if (!given.signature) given.signature = no_signature;
  if (!given.prompt_content) given.prompt_content = plain_prompt;
  if (!given.server_endpoint) given.server_endpoint = default_server_endpoint;
  if (!given.healthy) given.healthy = default_healthy;
  if (!given.send_turn_steer) given.send_turn_steer = codex_steer;
  return given;
}

Task<bool> queue_busy_follow_up(std::shared_ptr<CliRunner> runner, StartContext& start, const ReuseServices& services) {
  if (!resumes_session(start)) co_return false;
  CliRunner& r = *runner;
  auto finding = candidate_key(r, start, busy_target);
  const std::string key = co_await std::move(finding);
  if (key.empty()) co_return false;
  auto signing = ask_signature(services, start.data);
  auto signature = co_await std::move(signing);
  if (!signature) {
    base::log::warn(kRunnerTarget,
                    "Adapter signature failed for busy follow-up {} (deferring prepare until the active turn completes): {}",
                    start.execution_id, signature.error());
  }
  if (!current(r, start)) co_return true;
  bool park = false;
  {
    auto locking = r.runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = entry_at(*table, key);
    if (!entry || !busy_target(*entry, start)) co_return false;
    park = !signature || entry->retire_after_turn || entry->mcp_hash != *signature;
  }
  if (park) {
    auto locking = r.runtime_registry().lock();
    auto table = co_await std::move(locking);
    if (!current(r, start)) co_return true;
    RuntimeEntry* entry = entry_at(*table, key);
    if (!entry || !busy_target(*entry, start)) co_return false;
    const auto generation = entry->generation;
    const std::string execution_id = start.execution_id;
    auto parking = r.park_or_accept(std::move(table), key, generation, start);
    const std::size_t pending = co_await std::move(parking);
    if (pending > 0) {
      base::log::info(kRunnerTarget, "Deferred busy follow-up {} for tool-contract refresh after session {} completes (pending: {})",
                      execution_id, key, pending);
    }
    co_return true;
  }
  auto prompting = follow_up_content(r, start, services);
  auto content = co_await std::move(prompting);
  if (!content) co_return true;
  if (!current(r, start)) co_return true;
  if (is_empty_content(*content)) {
    base::log::warn(kRunnerTarget, "No content to queue for busy session {}", key);
    // The execution still gets its one terminal answer; without it the service would wait for
    // an execution that never runs.
    auto failing = r.fail_execution_once(start.execution_id, std::string(kEmptyFollowUp), "validation_error");
    co_await std::move(failing);
    co_return true;
  }
  HandOver h;
  h.variant = Variant::Busy;
  h.key = key;
  h.content = std::move(*content);
  h.has_content = true;
  auto handing = hand_over(std::move(runner), start, services, std::move(h), std::nullopt);
  co_return co_await std::move(handing);
}

// The reuse paths that checked the runtime's tool contract: the follow-up's content, then the
// hand-over. True: the start was taken (or ended on the way).
Task<bool> hand_over_signed(std::shared_ptr<CliRunner> runner, StartContext& start, const ReuseServices& services,
                            Variant variant, std::string key, std::string signature) {
  CliRunner& r = *runner;
  auto prompting = follow_up_content(r, start, services);
  auto content = co_await std::move(prompting);
  if (!content) co_return true;
  if (!current(r, start)) co_return true;
  HandOver h;
  h.variant = variant;
  h.key = std::move(key);
  h.has_content = !is_empty_content(*content);
  h.content = std::move(*content);
  h.signature = std::move(signature);
  auto handing = hand_over(std::move(runner), start, services, std::move(h), std::nullopt);
  co_return co_await std::move(handing);
}

Task<bool> queue_prewarm_key_follow_up(std::shared_ptr<CliRunner> runner, StartContext& start,
                                       const ReuseServices& services) {
  if (!resumes_session(start) || reuse_text(start.data, "prewarm_key").empty()) co_return false;
  CliRunner& r = *runner;
  auto resolving = refuse_ambiguous_native_session(r.runtime_registry(), start.cli_session_id);
  const std::string key = co_await std::move(resolving);
  std::optional<ServerEndpoint> server;
  {
    auto locking = r.runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = entry_at(*table, key);
    if (!entry || !prewarm_target(*entry, start)) co_return false;
    if (entry->transport && services.server_endpoint) server = services.server_endpoint(*entry->transport);
  }
  if (server) {
    auto probing = services.healthy(*server, kPrewarmHealthBudget);
    if (!co_await std::move(probing)) {
      base::log::warn(kRunnerTarget, "Discarding unresponsive prewarm server {} before prompt delivery", key);
      auto discarding = r.discard_prewarm_session(start.cli_session_id);
      co_await std::move(discarding);
      co_return false;
    }
  }
  auto signing = ask_signature(services, start.data);
  auto signature = co_await std::move(signing);
  if (!signature) {
    base::log::warn(kRunnerTarget, "Adapter signature failed for prewarm consume {}: {}", start.execution_id,
                    signature.error());
    co_return false;
  }
  auto handing = hand_over_signed(std::move(runner), start, services, Variant::Prewarm, key, std::move(*signature));
  co_return co_await std::move(handing);
}

Task<bool> queue_signature_follow_up(std::shared_ptr<CliRunner> runner, StartContext& start,
                                     const ReuseServices& services) {
  if (!resumes_session(start)) co_return false;
  CliRunner& r = *runner;
  auto finding = candidate_key(r, start, signature_target);
  const std::string key = co_await std::move(finding);
  if (key.empty()) co_return false;
  auto signing = ask_signature(services, start.data);
  auto signature = co_await std::move(signing);
  if (!signature) {
    base::log::warn(kRunnerTarget, "Adapter signature failed for {} (falling back to prepare): {}", start.execution_id,
                    signature.error());
    co_return false;
  }
  if (!current(r, start)) co_return true;
  {
    auto locking = r.runtime_registry().lock();
    auto table = co_await std::move(locking);
    RuntimeEntry* entry = entry_at(*table, key);
    if (!entry || !signature_target(*entry, start) || entry->mcp_hash != *signature) co_return false;
  }
  auto handing = hand_over_signed(std::move(runner), start, services, Variant::Signature, key, std::move(*signature));
  co_return co_await std::move(handing);
}

Task<bool> try_live_runtimes(std::shared_ptr<CliRunner> runner, StartContext& start, const ReuseServices& services) {
  if (start.is_prewarm) co_return false;
  auto busy = queue_busy_follow_up(runner, start, services);
  if (co_await std::move(busy)) {
    execution_trace::checkpoint(start.execution_id, "busy_reuse");
    co_return true;
  }
  auto warm = queue_prewarm_key_follow_up(runner, start, services);
  if (co_await std::move(warm)) {
    execution_trace::checkpoint(start.execution_id, "prewarm_key_reuse");
    co_return true;
  }
  auto same = queue_signature_follow_up(runner, start, services);
  if (co_await std::move(same)) {
    execution_trace::checkpoint(start.execution_id, "signature_reuse");
    co_return true;
  }
  co_return false;
}

Task<void> hand_off_prepared(std::shared_ptr<CliRunner> runner, RuntimeRegistry::Locked registry, std::string key,
                             bool idle, StartContext& start, Value content, bool has_content,
                             const ReuseServices& services, std::function<Task<void>()> release) {
  if (start.is_prewarm) {
    // A warm-up never takes a live runtime over: the runtime that is already there is the warm
    // one, announced as ready.
    std::string session_id;
    if (RuntimeEntry* entry = entry_at(*registry, key)) session_id = entry->cli_session_id;
    registry.guard.unlock();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(runner->clock().now() - start.started);
    auto announcing = runner->announce_prewarm_ready(start.data, session_id,
                                                     static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
    co_await std::move(announcing);
  } else {
    HandOver h;
    h.variant = Variant::Prepared;
    h.key = std::move(key);
    h.content = std::move(content);
    h.has_content = has_content;
    h.idle = idle;
    auto handing = hand_over(runner, start, services, std::move(h), std::move(registry));
    co_await std::move(handing);
  }
  if (release) {
    auto releasing = release();
    co_await std::move(releasing);
  }
}

}  // namespace app_lib::companion_core::cli_runner::live_reuse
