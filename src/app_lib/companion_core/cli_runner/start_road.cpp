#include "app_lib/companion_core/cli_runner/start_road.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/process/job.hpp"
#include "base/process/pipe.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/cli_runner/agent_child.hpp"
#include "app_lib/companion_core/cli_runner/agent_launch.hpp"
#include "app_lib/companion_core/cli_runner/cli_prefix.hpp"
#include "app_lib/companion_core/cli_runner/frames.hpp"
#include "app_lib/companion_core/cli_runner/process_windows.hpp"
#include "app_lib/companion_core/cli_runner/server_endpoints.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/execution_identity.hpp"
#include "app_lib/companion_core/image_content/builder.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"
#include "app_lib/companion_core/execution_trace.hpp"

namespace app_lib::companion_core::cli_runner::start_road {

namespace {

namespace asio = boost::asio;
using adapter_bridge::PreparedExecution;
using agent_launch::LaunchKind;

constexpr std::string_view kPrewarmFailed = "companion.prewarm.failed";

// --- small readers of the start data ---

std::string road_text(const Value& data, std::string_view key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> road_opt_text(const Value& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool road_true(const Value& data, std::string_view key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

Value road_value_or_null(const Value& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? Value(nullptr) : *it;
}

std::optional<TransportKind> kind_of_adapter(std::string_view adapter_type) {
  if (adapter_type == "claude_cli") return TransportKind::ClaudeStream;
  if (adapter_type == "codex_cli") return TransportKind::CodexAppServer;
  if (adapter_type == "opencode_cli") return TransportKind::OpenCodeServer;
  return std::nullopt;
}

// A duration as a decimal number in the largest unit that fits (s, ms, µs, ns), trailing zeros
// of the fraction dropped: "1.5s", "12.000345ms", "800ns".
std::string duration_debug(std::chrono::nanoseconds d) {
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    if (total < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(total / unit.size);
    if (unit.digits > 0 && total % unit.size != 0) {
      std::string frac = fmt::format("{:0{}}", total % unit.size, unit.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + std::string(unit.name);
  }
  return "0ns";
}

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The start data a runtime keeps: without the prompt message and inline image payloads.
Value kept_metadata(const Value& data) {
  if (!data.is_object()) return Value::object();
  Value out = data;
  out.erase("message");
  if (auto it = out.find("images"); it != out.end() && it->is_array()) {
    for (auto& image : *it) {
      if (!image.is_object()) continue;
      for (const char* key : {"data_url", "dataUrl", "base64", "data"}) image.erase(key);
    }
  }
  return out;
}

void set_metadata_session(Value& data, const std::string& session_id, bool resume_fallback) {
  if (!data.is_object()) return;
  data["cli_session_id"] = session_id;
  if (resume_fallback) data["_korvel_resume_fallback"] = true;
}

// --- frames ---

Value accepted_frame(const StartContext& start, const std::string& session_id, std::optional<bool> resume_fallback) {
  Value data = {{"execution_id", start.execution_id},
                {"agent_key", start.agent_key},
                {"cli_session_id", session_id},
                {"project_id", start.project_id}};
  if (resume_fallback) data["resume_fallback"] = *resume_fallback;
  return Value{{"type", "execution.accepted"}, {"data", std::move(data)}};
}

// execution.failed without an error kind (bridge failures, ports, unready servers).
Value failed_without_kind(const std::string& execution_id, std::string error) {
  return Value{{"type", "execution.failed"}, {"data", {{"execution_id", execution_id}, {"error", std::move(error)}}}};
}

// The run of a start until it is handed over: released exactly once.
class HeldRun {
 public:
  HeldRun(std::shared_ptr<const StartRoadOptions> options, PreparedRun run)
      : options_(std::move(options)), run_(std::move(run)) {}
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  ~HeldRun() {
    // Only an unexpected way out leaves it here; it is still given back.
    if (!run_) return;
    auto release = options_->release;
    base::async::spawn(base::async::default_runtime().executor(), release(std::move(*run_)), kRunnerTarget);
  }
  const PreparedExecution& prepared() const { return run_->prepared; }
  Task<void> release() {
    if (!run_) co_return;
    PreparedRun run = std::move(*run_);
    run_.reset();
    auto releasing = options_->release(std::move(run));
    co_await std::move(releasing);
  }
  PreparedRun take() {
    PreparedRun run = std::move(*run_);
    run_.reset();
    return run;
  }

 private:
  std::shared_ptr<const StartRoadOptions> options_;
  std::optional<PreparedRun> run_;
};

// --- the road, one object per start ---

class Road {
 public:
  Road(std::shared_ptr<CliRunner> runner, StartContext& start, std::shared_ptr<const StartRoadOptions> options)
      : runner_(std::move(runner)), start_(start), o_(std::move(options)), id_(start.execution_id) {}

  Task<void> run();

 private:
  bool current() const { return start_.claim && runner_->is_current_start_claim(*start_.claim); }
  base::async::Clock& clock() const { return runner_->clock(); }
  Task<void> send(Value frame) {
    auto sending = runner_->send(std::move(frame));
    co_await std::move(sending);
  }
  Task<void> send_terminal(Value frame) {
    auto sending = runner_->send_terminal(id_, std::move(frame));
    co_await std::move(sending);
  }
  Task<void> refuse(std::string kind, std::string error) {
    auto refusing = runner_->refuse_start(start_, std::move(kind), std::move(error));
    co_await std::move(refusing);
  }
  // A refusal before the launch: the refusal, then the prepared run given back; always false.
  Task<bool> refuse_and_release(std::string kind, std::string error) {
    auto refusing = refuse(std::move(kind), std::move(error));
    co_await std::move(refusing);
    auto releasing = release_run();
    co_await std::move(releasing);
    co_return false;
  }
  // Kill, then release (the launch's teardown once a child exists).
  Task<void> teardown() {
    if (child_) {
      auto killing = child_->kill_process_tree();
      co_await std::move(killing);
    }
    if (held_) {
      auto releasing = held_->release();
      co_await std::move(releasing);
    }
  }
  Task<void> release_run() {
    if (!held_) co_return;
    auto releasing = held_->release();
    co_await std::move(releasing);
  }
  // A launch failure: checkpoint and trace first, then the log line (by the caller), then the
  // frame of an ordinary start, then the teardown.
  Task<void> fail_launch(Value frame) {
    if (!start_.is_prewarm) {
      auto sending = send_terminal(std::move(frame));
      co_await std::move(sending);
    }
    auto tearing = teardown();
    co_await std::move(tearing);
  }
  void mark(std::string_view name) { execution_trace::checkpoint(id_, name); }
  void mark_failed(std::string_view name) {
    execution_trace::checkpoint(id_, name);
    execution_trace::finish(id_, "failed");
  }

  // Warm-resume check, warm-up events, dedupe and the prewarm key reservation; whether the start
  // goes on.
  Task<bool> prewarm_gate();
  Task<bool> prepare();
  // Hands the start over, refuses it or leaves `inherited_` for a refreshed runtime; whether
  // the fresh start goes on.
  Task<bool> decide_live_runtime();
  Task<bool> admit();
  Task<bool> launch();
  Task<bool> connect_codex();
  Task<bool> connect_opencode();
  Task<bool> connect_stdio();
  Task<bool> rebind_after_fallback();
  Task<bool> deliver_first_prompt();
  Task<void> register_runtime();
  Task<void> refuse_unbuilt();

  std::shared_ptr<CliRunner> runner_;
  StartContext& start_;
  std::shared_ptr<const StartRoadOptions> o_;
  const std::string id_;

  Value content_;
  bool has_prompt_ = false;
  std::optional<KeyMark> prewarm_mark_;
  std::optional<HeldRun> held_;
  std::optional<CapacityReservation> inherited_;
  runtime_registry::StorageIdentity identity_;
  std::optional<CapacityReservation> reservation_;
  LaunchKind kind_ = LaunchKind::Stdio;
  std::uint16_t port_ = 0;
  std::vector<std::string> argv_;
  std::shared_ptr<AgentChild> child_;
  std::unique_ptr<base::process::PipeReader> stdout_;
  std::shared_ptr<base::process::PipeWriter> stdin_;
  Value init_result_;
  SessionEvents events_;
  std::shared_ptr<RuntimeTransport> session_;
  std::string session_id_;
  bool resume_fallback_ = false;
};

Task<void> Road::refuse_unbuilt() {
  const std::string kind = start_.adapter_type.empty() ? std::string("unknown") : start_.adapter_type;
  base::log::warn(kRunnerTarget, "No transport for adapter {} (execution {})", kind, id_);
  auto refusing = refuse("spawn_failed", "This Korvel build cannot start " + kind + " agents yet, so the agent did not start.");
  co_await std::move(refusing);
}

Task<void> Road::run() {
  if (auto kind = kind_of_adapter(start_.adapter_type); kind && !o_->transports.built(*kind)) {
    auto refusing = refuse_unbuilt();
    co_await std::move(refusing);
    co_return;
  }
  auto gating = prewarm_gate();
  if (!co_await std::move(gating)) co_return;
  if (!start_.is_prewarm) {
    auto reusing = live_reuse::try_live_runtimes(runner_, start_, o_->reuse);
    if (co_await std::move(reusing)) co_return;
  }
  auto preparing = prepare();
  if (!co_await std::move(preparing)) co_return;
  auto deciding = decide_live_runtime();
  if (!co_await std::move(deciding)) co_return;
  auto admitting = admit();
  if (!co_await std::move(admitting)) co_return;
  auto launching = launch();
  if (!co_await std::move(launching)) co_return;
  bool connected = false;
  if (kind_ == LaunchKind::CodexAppServer) {
    auto connecting = connect_codex();
    connected = co_await std::move(connecting);
  } else if (kind_ == LaunchKind::OpenCodeServer) {
    auto connecting = connect_opencode();
    connected = co_await std::move(connecting);
  } else {
    auto connecting = connect_stdio();
    connected = co_await std::move(connecting);
  }
  if (!connected) co_return;
  auto delivering = deliver_first_prompt();
  if (!co_await std::move(delivering)) co_return;
  auto registering = register_runtime();
  co_await std::move(registering);
}

Task<bool> Road::prewarm_gate() {
  const Value& data = start_.data;
  if (start_.is_prewarm && road_true(data, "prewarm_resume")) {
    RuntimeRegistry& registry = runner_->runtime_registry();
    auto resolving = runtime_registry::resolve_storage_key(registry, data, start_.cli_session_id);
    const std::string key = co_await std::move(resolving);
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    auto it = key.empty() ? table->entries.end() : table->entries.find(key);
    // The session's runtime is warm already.
    if (it != table->entries.end() && (!it->second.child || it->second.child->alive())) co_return false;
  }
  if (start_.is_prewarm) {
    trace_session_latency("companion.prewarm.started", Value{{"execution_id", id_},
                                                             {"adapter_type", start_.adapter_type},
                                                             {"project_id", start_.project_id},
                                                             {"agent_key", start_.agent_key},
                                                             {"model", road_value_or_null(data, "model")},
                                                             {"startup_profile", road_value_or_null(data, "startup_profile")}});
  }
  base::log::info(kRunnerTarget, "start_execution: {} agent={} project={} session={}", id_, start_.agent_key,
                  start_.project_id, start_.cli_session_id);
  if (!start_.is_prewarm) co_return true;
  const std::string prewarm_key = road_text(data, "prewarm_key");
  if (prewarm_key.empty()) co_return true;
  auto finding = runner_->find_live_prewarm_runtime(prewarm_key);
  auto found = co_await std::move(finding);
  if (found) {
    trace_session_latency("companion.prewarm.deduped", Value{{"execution_id", id_},
                                                             {"adapter_type", start_.adapter_type},
                                                             {"prewarm_key", prewarm_key},
                                                             {"cli_session_id", found->cli_session_id},
                                                             {"project_id", start_.project_id},
                                                             {"agent_key", start_.agent_key}});
    const auto elapsed = std::max<std::int64_t>(whole_ms(clock().now() - start_.started), 0);
    auto announcing = runner_->announce_prewarm_ready(mark_metadata_ready(data, found->metadata),
                                                      found->cli_session_id, static_cast<std::uint64_t>(elapsed));
    co_await std::move(announcing);
    co_return false;
  }
  auto reserved = runner_->reserve_prewarm_key(prewarm_key);
  if (reserved) prewarm_mark_.emplace(std::move(*reserved));
  if (!prewarm_mark_) {
    trace_session_latency(lifecycle::kPrewarmSkipped,
                          Value{{"reason", "inflight_duplicate"}, {"execution_id", id_}, {"adapter_type", start_.adapter_type}});
    co_return false;
  }
  co_return true;
}

// Prompt content and preparation.
Task<bool> Road::prepare() {
  auto prompting = o_->prompt_content(*runner_, start_);
  auto content = co_await std::move(prompting);
  if (!content) co_return false;
  content_ = std::move(*content);
  has_prompt_ = !is_empty_content(content_);

  Value context = adapter_context(start_, *o_);
  const auto prepare_instant = clock().now();
  mark("adapter_prepare_started");
  auto preparing = o_->prepare(std::move(context));
  auto prepared = co_await std::move(preparing);
  const bool still = current();
  if (!prepared) {
    if (!still) co_return false;
    mark_failed("adapter_prepare_failed");
    base::log::error(kRunnerTarget, "Adapter bridge failed for {}: {}", id_, prepared.error());
    if (start_.is_prewarm) {
      trace_session_latency(kPrewarmFailed, Value{{"execution_id", id_},
                                                  {"adapter_type", start_.adapter_type},
                                                  {"elapsed_ms", whole_ms(clock().now() - start_.started)},
                                                  {"error", prepared.error()}});
    } else {
      auto sending = send_terminal(failed_without_kind(id_, prepared.error()));
      co_await std::move(sending);
    }
    co_return false;
  }
  held_.emplace(o_, std::move(*prepared));
  if (!still) {
    base::log::info(kRunnerTarget, "Discarding cancelled prepared start {}", id_);
    auto releasing = release_run();
    co_await std::move(releasing);
    co_return false;
  }
  base::log::info(kRunnerTarget, "prepare_execution took {} for {}", duration_debug(clock().now() - prepare_instant),
                  id_);
  mark("adapter_prepare_completed");
  co_return true;
}

Task<bool> Road::decide_live_runtime() {
  RuntimeRegistry& registry = runner_->runtime_registry();
  auto resolving = runtime_registry::resolve_storage_key(registry, start_.data, start_.cli_session_id);
  const std::string key = co_await std::move(resolving);
  auto locking = registry.lock();
  auto table = co_await std::move(locking);
  auto it = key.empty() ? table->entries.end() : table->entries.find(key);
  const bool found = it != table->entries.end();
  base::log::info(kRunnerTarget, "session lookup: key={}, found={}, active_sessions={}", key, found,
                  table->entries.size());
  if (!found) co_return true;
  RuntimeEntry& entry = it->second;

  if (entry.close) {
    const auto reason = entry.close->reason;
    const bool waits = reason == SessionCloseReason::Dormancy || reason == SessionCloseReason::CompactionRecovery ||
                       reason == SessionCloseReason::Checkpoint;
    if (waits && !start_.is_prewarm) {
      // Parked behind the closing runtime; prepared again when it is dispatched.
      const auto generation = entry.generation;
      auto parking = runner_->park_or_accept(std::move(table), key, generation, start_);
      co_await std::move(parking);
      auto releasing = release_run();
      co_await std::move(releasing);
      co_return false;
    }
    table.guard.unlock();
    auto refusing = refuse_and_release("runtime_closing", "Runtime is already closing");
    co_return co_await std::move(refusing);
  }

  enum class Found { Same, Exited, NewContract, OtherContext };
  Found found_as = Found::OtherContext;
  if (entry.child && entry.child->state() == ChildState::Exited) {
    found_as = Found::Exited;
  } else {
    const bool same_context =
        entry.project_id == start_.project_id && entry.agent_key == start_.agent_key &&
        (json_values_match(entry.metadata, start_.data) ||
         (entry.is_prewarm() && config_matches_allowing_new_session(entry.metadata, start_.data)));
    if (same_context) found_as = entry.mcp_hash == held_->prepared().mcp_hash ? Found::Same : Found::NewContract;
  }

  if (found_as == Found::OtherContext) {
    const auto keys = differing_config_keys(entry.metadata, start_.data);
    std::string listed;
    for (const auto& k : keys) listed += (listed.empty() ? "\"" : ", \"") + k + "\"";
    base::log::warn(kRunnerTarget, "Session {} identity collision (context mismatch keys=[{}]); preserving live runtime",
                    key, listed);
    table.guard.unlock();
    auto refusing = refuse_and_release("runtime_identity_collision", "Runtime storage identity is already active with different context");
    co_return co_await std::move(refusing);
  }
  if (found_as == Found::Same) {
    const bool idle = entry.idle;
    PreparedRun run = held_->take();
    held_.reset();
    auto handing = o_->hand_off(runner_, std::move(table), key, idle, start_, content_, has_prompt_, std::move(run));
    co_await std::move(handing);
    co_return false;
  }
  if (found_as == Found::NewContract) {
    auto active = entry.metadata.is_object() ? entry.metadata.find("_native_subagents_active") : entry.metadata.end();
    const bool natives = entry.metadata.is_object() && active != entry.metadata.end() && active->is_number_integer() &&
                         active->get<std::int64_t>() > 0;
    if (natives) {
      table.guard.unlock();
      auto refusing = refuse_and_release("native_children_active",
                             "Wait for native subagents to finish before refreshing this runtime's tools");
      co_return co_await std::move(refusing);
    }
    base::log::info(kRunnerTarget, "Session {} MCP/tool contract changed; restarting runtime and resuming native thread {}",
                    key, start_.cli_session_id);
  }
  auto reserved = runtime_registry::reserve_refresh(registry, *table, key, entry.generation);
  table.guard.unlock();
  if (!reserved) {
    auto refusing = refuse_and_release("runtime_refresh_race", reserved.error());
    co_return co_await std::move(refusing);
  }
  inherited_.emplace(std::move(reserved->second));
  const auto reason = found_as == Found::Exited ? SessionCloseReason::ProcessExit : SessionCloseReason::RuntimeStop;
  auto retiring = runner_->retire_runtime_entry(std::move(reserved->first), reason);
  co_await std::move(retiring);
  co_return true;
}

Task<bool> Road::admit() {
  if (inherited_) {
    identity_ = runtime_registry::storage_identity_of(start_.data, start_.cli_session_id);
    reservation_.emplace(std::move(*inherited_));
    inherited_.reset();
  } else {
    auto admitting = runner_->admit_capacity(start_);
    auto admission = co_await std::move(admitting);
    if (!admission.reservation) {
      auto releasing = release_run();
      co_await std::move(releasing);
      co_return false;
    }
    identity_ = std::move(admission.identity);
    reservation_.emplace(std::move(*admission.reservation));
  }
  const PreparedExecution& prepared = held_->prepared();
  if (prepared.args.empty()) {
    base::log::error(kRunnerTarget, "Adapter returned empty args for {}", id_);
    if (!start_.is_prewarm) {
      auto refusing = refuse("validation_error", "Adapter returned empty args");
      co_await std::move(refusing);
    }
    auto releasing = release_run();
    co_await std::move(releasing);
    co_return false;
  }
  // A few checks and one small file: done in place, since a trip to a blocking thread and back
  // costs the start two thread switches.
  const auto bound = o_->bind_identity(prepared, start_.data);
  if (!bound) {
    base::log::error(kRunnerTarget, "Exact identity bind failed before spawning {}: {}", id_, bound.error());
    auto refusing = refuse_and_release("identity_binding_failed", std::string(kIdentityUnavailable) + ": " + bound.error());
    co_return co_await std::move(refusing);
  }
  const bool server = agent_launch::prepared_adapter_mode_is_server(prepared);
  if (!server && start_.is_prewarm && start_.adapter_type != "claude_cli") {
    base::log::info(kRunnerTarget, "Skipping prewarm for subprocess adapter {}", start_.adapter_type);
    auto refusing = refuse_and_release("subprocess_adapter", "");
    co_return co_await std::move(refusing);
  }
  kind_ = agent_launch::launch_kind_of(server, start_.adapter_type);
  if (!o_->transports.built(agent_launch::transport_kind_of(kind_))) {
    auto refusing = refuse_unbuilt();
    co_await std::move(refusing);
    auto releasing = release_run();
    co_await std::move(releasing);
    co_return false;
  }
  co_return true;
}

Task<bool> Road::launch() {
  const PreparedExecution& prepared = held_->prepared();
  if (kind_ != LaunchKind::Stdio) {
    auto port = server_endpoints::find_free_local_port();
    if (!port) {
      base::log::error(kRunnerTarget, "No free port for {}: {}", id_, port.error());
      auto failing = fail_launch(failed_without_kind(id_, "No free port: " + port.error()));
      co_await std::move(failing);
      co_return false;
    }
    port_ = *port;
  }
  argv_ = agent_launch::launch_arguments(prepared.args, kind_, port_);
  const auto command = agent_launch::build_agent_command(argv_, prepared);
  auto spawned = base::process::spawn(command);
  if (!spawned) {
    mark_failed("cli_spawn_failed");
    base::log::error(kRunnerTarget, "Failed to spawn CLI for {}: {} (binary: {}, cwd: {})", id_, spawned.error(),
                     argv_.empty() ? std::string("<none>") : argv_.front(),
                     prepared.cwd ? *prepared.cwd : std::string("<inherited>"));
    auto failing = fail_launch(lifecycle::build_execution_failed_frame(
                                                 id_, "Failed to spawn CLI: " + spawned.error(), "spawn_failed"));
    co_await std::move(failing);
    co_return false;
  }
  process_windows::spawn_in_job(*spawned, base::process::kJobKillOnClose);
  child_ = std::make_shared<AgentChild>(std::move(*spawned));
  mark("cli_spawned");
  cli_prefix::record_prompt_prefix(identity_.key, id_, prepared);
  if (!current()) {
    base::log::info(kRunnerTarget, "Killing cancelled spawned start {}", id_);
    auto tearing = teardown();
    co_await std::move(tearing);
    co_return false;
  }
  // The run's credentials never reach the log through the agent's diagnostics.
  std::vector<std::string> secrets;
  for (const char* name : {"KORVEL_API_KEY", "OPENCODE_SERVER_PASSWORD"}) {
    if (auto it = prepared.env.find(name); it != prepared.env.end() && !it->second.empty())
      secrets.push_back(it->second);
  }
  auto ex = co_await asio::this_coro::executor;
  const std::string prefix = kind_ == LaunchKind::Stdio ? "[cli stderr] " : "[server stderr] ";
  if (kind_ == LaunchKind::Stdio) {
    stdout_ = child_->take_stdout();
    if (auto in = child_->take_stdin()) stdin_ = std::shared_ptr<base::process::PipeWriter>(std::move(in));
  }
  if (auto err = child_->take_stderr())
    base::async::spawn(ex, drain_agent_stderr(std::move(err), prefix, std::move(secrets)), kRunnerTarget);
  co_return true;
}

Task<void> send_starting_status(CliRunner& runner, const std::string& execution_id, const std::string& agent_key) {
  auto sending = runner.send(build_running_status_frame(execution_id, agent_key));
  co_await std::move(sending);
  execution_trace::checkpoint(execution_id, "execution_starting_status");
}

Task<bool> Road::connect_codex() {
  const PreparedExecution& prepared = held_->prepared();
  if (!start_.is_prewarm) {
    auto sending = send_starting_status(*runner_, id_, start_.agent_key);
    co_await std::move(sending);
  }
  auto waiting = server_endpoints::wait_for_listener(port_, child_->pid(), o_->codex_ready_budget, clock());
  auto ready = co_await std::move(waiting);
  if (!ready) {
    mark_failed("server_ready_failed");
    base::log::error(kRunnerTarget, "Codex server not ready for {}: {}", id_, ready.error());
    auto failing = fail_launch(failed_without_kind(id_, "Codex startup failed: " + ready.error()));
    co_await std::move(failing);
    co_return false;
  }
  mark("server_ready");
  const Value& context = prepared.context;
  CodexThreadRequest request;
  request.port = port_;
  request.url = fmt::format("ws://127.0.0.1:{}", port_);
  request.system_prompt_append = road_opt_text(context, "system_prompt_append");
  request.model = road_opt_text(context, "model");
  if (road_true(context, "resume") || road_true(context, "is_followup_to_active_runtime"))
    request.resume_thread_id = start_.cli_session_id;
  request.resume_or_followup =
      road_true(start_.data, "prewarm_resume") || road_true(start_.data, "is_followup_to_active_runtime");
  request.cwd = prepared.cwd;
  auto ex = co_await asio::this_coro::executor;
  events_ = base::async::make_unbounded_channel<Value>(ex);
  request.events = events_;
  auto starting = o_->transports.start_codex_thread(std::move(request));
  auto thread = co_await std::move(starting);
  if (!thread) {
    mark_failed("transport_connect_failed");
    base::log::error(kRunnerTarget, "Codex connect failed for {}: {}", id_, thread.error());
    auto failing = fail_launch(failed_without_kind(id_, "Codex connect failed: " + thread.error()));
    co_await std::move(failing);
    co_return false;
  }
  mark("transport_connected");
  session_ = thread->session;
  if (!current()) {
    auto tearing = teardown();
    co_await std::move(tearing);
    co_return false;
  }
  if (start_.data.is_object()) start_.data["runtime_ready"] = true;
  if (session_) {
    auto home = prepared.env.find("CODEX_HOME");
    o_->transports.set_transcript_path(
        *session_, home == prepared.env.end() ? std::nullopt : std::optional<std::string>(home->second));
  }
  session_id_ = thread->session_id;
  resume_fallback_ = thread->resume_fallback;
  set_metadata_session(start_.data, session_id_, resume_fallback_);
  auto rebinding = rebind_after_fallback();
  co_return co_await std::move(rebinding);
}

Task<bool> Road::connect_opencode() {
  const PreparedExecution& prepared = held_->prepared();
  if (!start_.is_prewarm) {
    auto sending = send_starting_status(*runner_, id_, start_.agent_key);
    co_await std::move(sending);
  }
  const server_endpoints::Env env(prepared.env.begin(), prepared.env.end());
  const auto endpoint = server_endpoints::opencode_endpoint(port_, env);
  auto waiting =
      server_endpoints::wait_server_ready(endpoint, port_, child_->pid(), o_->opencode_ready_budget, clock());
  auto ready = co_await std::move(waiting);
  if (!ready) {
    mark_failed("server_ready_failed");
    base::log::error(kRunnerTarget, "Server not ready for {}: {}", id_, ready.error());
    auto failing = fail_launch(failed_without_kind(id_, "Server startup failed: " + ready.error()));
    co_await std::move(failing);
    co_return false;
  }
  mark("server_ready");
  const std::string resume = road_true(prepared.context, "resume") ? start_.cli_session_id : std::string();
  const bool prewarm_resume = road_true(start_.data, "prewarm_resume");
  auto creating = o_->transports.create_or_resume_session(endpoint, resume, prewarm_resume);
  auto created = co_await std::move(creating);
  if (!created) {
    mark_failed("transport_connect_failed");
    base::log::error(kRunnerTarget, "Session create failed for {}: {}", id_, created.error());
    auto failing = fail_launch(failed_without_kind(id_, "Session create failed: " + created.error()));
    co_await std::move(failing);
    co_return false;
  }
  mark("transport_connected");
  session_ = created->session;
  session_id_ = created->session_id;
  resume_fallback_ = created->resume_fallback;
  if (start_.data.is_object()) start_.data["runtime_ready"] = true;
  auto ex = co_await asio::this_coro::executor;
  events_ = base::async::make_unbounded_channel<Value>(ex);
  if (session_) o_->transports.replace_event_stream(*session_, events_);
  set_metadata_session(start_.data, session_id_, resume_fallback_);
  auto rebinding = rebind_after_fallback();
  if (!co_await std::move(rebinding)) co_return false;
  if (!current()) {
    auto tearing = teardown();
    co_await std::move(tearing);
    co_return false;
  }
  co_return true;
}

Task<bool> Road::rebind_after_fallback() {
  if (!resume_fallback_) co_return true;
  const PreparedExecution& prepared = held_->prepared();
  Value copy = prepared.context;
  if (copy.is_object()) copy["cli_session_id"] = session_id_;
  auto bind = o_->bind_identity;
  auto binding = base::async::run_blocking([bind, &prepared, copy] { return bind(prepared, copy); });
  auto bound = co_await std::move(binding);
  if (bound) co_return true;
  base::log::error(kRunnerTarget, "Resume fallback identity rebind failed for {}: {}", id_, bound.error());
  // The one launch failure that a warm-up reports too.
  auto sending = send_terminal(lifecycle::build_execution_failed_frame(id_, std::string(kIdentityUnavailable),
                                                                       "identity_binding_failed"));
  co_await std::move(sending);
  auto tearing = teardown();
  co_await std::move(tearing);
  co_return false;
}

Task<bool> Road::connect_stdio() {
  session_id_ = start_.cli_session_id;
  if (!(start_.is_prewarm && start_.adapter_type == "claude_cli")) co_return true;
  const PreparedExecution& prepared = held_->prepared();
  auto names = server_endpoints::read_claude_mcp_server_names(prepared.mcp_config_path);
  std::string failure;
  if (!stdout_ || !stdin_) {
    failure = names ? std::string("Claude initialization pipes unavailable") : names.error();
  } else if (!names) {
    failure = names.error();
  } else {
    auto initializing = o_->transports.claude_initialize(o_->claude_init_budget, *stdout_, *stdin_, std::move(*names));
    auto initialized = co_await std::move(initializing);
    if (initialized) {
      init_result_ = std::move(*initialized);
      if (start_.data.is_object()) start_.data["runtime_ready"] = true;
      co_return true;
    }
    failure = initialized.error();
  }
  trace_session_latency(kPrewarmFailed, Value{{"execution_id", id_},
                                              {"adapter_type", start_.adapter_type},
                                              {"reason", "initialization_failed"},
                                              {"error", failure}});
  auto tearing = teardown();
  co_await std::move(tearing);
  co_return false;
}

// Acceptance (or the warm-up's announcement) and the first prompt, in the order of the kind.
Task<bool> Road::deliver_first_prompt() {
  const bool server = kind_ != LaunchKind::Stdio;
  if (!server) {
    if (!current()) {
      auto tearing = teardown();
      co_await std::move(tearing);
      co_return false;
    }
  }
  if (start_.is_prewarm) {
    if (server) {
      auto announcing = o_->announce_prewarm_ready(*runner_, start_, session_id_);
      co_await std::move(announcing);
    }
  } else {
    auto accepting = send(accepted_frame(start_, session_id_, server ? std::optional<bool>(resume_fallback_) : std::nullopt));
    co_await std::move(accepting);
    mark("execution_accepted");
  }
  if (!current()) {
    auto tearing = teardown();
    co_await std::move(tearing);
    co_return false;
  }
  if (!has_prompt_) co_return true;

  std::expected<void, std::string> delivered;
  std::string_view warning;
  // The delivery report's place is held before the agent has the prompt, so the answer's frames
  // cannot reach the service ahead of it.
  OutboundSlot report = runner_->reserve_outbound(id_);
  if (kind_ == LaunchKind::CodexAppServer) {
    warning = "Failed to send initial Codex prompt for {}: {}";
    auto delivering = o_->transports.deliver_codex_turn_start(*session_, content_);
    delivered = co_await std::move(delivering);
  } else if (kind_ == LaunchKind::OpenCodeServer) {
    warning = "Failed to send initial prompt for {}: {}";
    auto delivering = o_->transports.deliver_prompt(*session_, content_);
    delivered = co_await std::move(delivering);
  } else if (!stdin_) {
    delivered = std::unexpected(std::string("stdin is unavailable"));
  } else {
    warning = "Failed to write initial prompt for {}: {}";
    auto delivering = o_->transports.send_user_turn(*stdin_, content_);
    delivered = co_await std::move(delivering);
  }
  if (!delivered) {
    report.drop();
    if (!warning.empty()) {
      mark_failed("prompt_send_failed");
      base::log::warn(kRunnerTarget, fmt::runtime(warning), id_, delivered.error());
    }
    auto failing = fail_launch(lifecycle::build_execution_failed_frame(
                                                 id_, "Failed to send initial prompt: " + delivered.error(),
                                                 "transport_error"));
    co_await std::move(failing);
    co_return false;
  }
  mark("prompt_sent");
  if (!start_.is_prewarm) report.fill(runner_->prompt_deliveries().record(start_.data, id_, session_id_));
  report.drop();
  auto flushing = runner_->flush();
  co_await std::move(flushing);
  co_return true;
}

Task<void> Road::register_runtime() {
  const auto now = clock().now();
  RuntimeEntry entry;
  entry.identity = build_runtime_identity(start_.data, id_);
  entry.key = identity_.key;
  entry.set_generation(IdentityGeneration::random());
  entry.runtime_storage_key = identity_.runtime_storage_key;
  entry.runtime_session_id = identity_.runtime_session_id;
  entry.execution_id = id_;
  entry.launch_execution_id = id_;
  entry.cli_session_id = session_id_;
  entry.agent_key = start_.agent_key;
  entry.project_id = start_.project_id;
  entry.adapter_type = start_.adapter_type;
  entry.project_agent_id = start_.project_agent_id;
  if (auto key = road_opt_text(start_.data, "prewarm_key"); key && !key->empty()) entry.prewarm_key = *key;
  entry.mcp_hash = held_->prepared().mcp_hash;
  // Kept on the entry: later executions rebind its identity record, and a warm-up's close purges
  // the storage it names.
  entry.prepared = held_->prepared();
  entry.metadata = kept_metadata(start_.data);
  entry.child = child_;
  entry.transport = kind_ == LaunchKind::Stdio ? o_->transports.claude_transport(stdin_) : session_;
  auto run = std::make_shared<PreparedRun>(held_->take());
  held_.reset();
  entry.release_storage = [options = o_, run]() -> Task<void> {
    auto releasing = options->release(std::move(*run));
    co_await std::move(releasing);
  };
  entry.created = entry.last_activity = entry.turn_started = now;
  if (start_.timeout_seconds) entry.turn_limit = std::chrono::seconds(*start_.timeout_seconds);
  entry.idle = !has_prompt_;

  const IdentityGeneration registered = entry.generation;
  std::optional<RuntimeEntry> back;
  if (!current()) {
    back = std::move(entry);
  } else {
    auto registry = runner_->registry_handle();
    auto locking = registry->lock();
    auto table = co_await std::move(locking);
    std::optional<std::string> requested;
    if (kind_ != LaunchKind::Stdio && !start_.cli_session_id.empty()) requested = start_.cli_session_id;
    back = runtime_registry::commit_pending_entry(*registry, *table, std::move(entry), *reservation_, requested);
    if (back) {
      table.guard.unlock();
      base::log::error(kRunnerTarget, "Refusing colliding runtime identity");
      auto refusing = refuse("identity_collision", "Runtime registration identity collision");
      co_await std::move(refusing);
    }
  }
  if (back) {
    // Never registered: no turn of it ran, so nothing more is reported for its execution.
    back->idle = true;
    back->queue.clear();
    auto retiring = runner_->retire_runtime_entry(std::move(*back), SessionCloseReason::RuntimeStop);
    co_await std::move(retiring);
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  // The reader is told its entry's generation: a runtime that replaces this one under the same
  // key before the reader first looks must not be taken for its own.
  ReaderStart reader{runner_, identity_.key, session_id_, id_, registered};
  if (kind_ == LaunchKind::Stdio) {
    if (start_.is_prewarm) {
      auto announcing = o_->announce_prewarm_ready(*runner_, start_, start_.cli_session_id);
      co_await std::move(announcing);
    }
    base::async::spawn(ex, o_->transports.run_stdout_reader(std::move(reader), std::move(stdout_), init_result_),
                       kRunnerTarget);
  } else if (kind_ == LaunchKind::CodexAppServer) {
    base::async::spawn(ex, o_->transports.run_codex_session_reader(std::move(reader), events_, session_), kRunnerTarget);
  } else {
    base::async::spawn(ex, o_->transports.run_server_session_reader(std::move(reader), events_, session_),
                       kRunnerTarget);
  }
  base::log::info(kRunnerTarget, "Execution {} started (agent={}, session={}, cli={}, model={}, mode={})", id_,
                  start_.agent_key, start_.cli_session_id,
                  argv_.empty() ? std::string("unknown") : agent_launch::last_path_segment(argv_.front()),
                  road_opt_text(start_.data, "model").value_or("unknown"), agent_launch::mode_text(kind_));
}

// --- defaults of the neighbouring steps ---

Task<std::expected<PreparedRun, std::string>> default_prepare(std::shared_ptr<adapter_bridge::CompanionResources> resources,
                                                              Value context) {
  if (!resources) co_return std::unexpected(std::string("adapter bridge is not configured"));
  auto preparing = adapter_bridge::prepare(std::move(context), *resources);
  co_return co_await std::move(preparing);
}

Task<void> default_release(std::shared_ptr<adapter_bridge::CompanionResources> resources, PreparedRun run) {
  if (!resources) co_return;
  auto releasing = adapter_bridge_storage::release_runtime_storage(*resources, run);
  co_await std::move(releasing);
}

Task<void> default_hand_off(std::shared_ptr<CliRunner> runner, RuntimeRegistry::Locked registry, std::string key,
                            bool idle, StartContext& start, Value content, bool has_content, PreparedRun run,
                            std::shared_ptr<const StartRoadOptions> options) {
  auto held = std::make_shared<PreparedRun>(std::move(run));
  std::function<Task<void>()> release = [options, held]() -> Task<void> {
    auto releasing = options->release(std::move(*held));
    co_await std::move(releasing);
  };
  auto handing = live_reuse::hand_off_prepared(std::move(runner), std::move(registry), std::move(key), idle, start,
                                               std::move(content), has_content, options->reuse, std::move(release));
  co_await std::move(handing);
}

Task<std::expected<Value, std::string>> default_attachment_content(std::string api_url, std::string token,
                                                                   std::string prompt, Value images) {
  auto building = image_content::build_attachment_content(image_content::program_services(), std::move(api_url),
                                                          std::move(token), std::move(prompt), std::move(images));
  co_return co_await std::move(building);
}

// The browsers' open tabs in front of the prompt, from the process's hub, in the lane the user
// chose (the lane setting is a file read, done on the blocking pool).
Task<std::string> default_open_tabs(std::string prompt, const Value& data) {
  if (prompt.empty() || !korvel_browser::tabs::tabs_wanted(data)) co_return prompt;
  auto reading = base::async::run_blocking(
      [] { return korvel_browser::settings::read_lane_settings() == korvel_browser::settings::Lane::korvel; });
  const bool korvel_lane = co_await std::move(reading);
  auto describing = korvel_browser::tabs::describe_open_tabs(korvel_browser::hub::BrowserHub::instance(),
                                                             std::move(prompt), data, korvel_lane);
  co_return co_await std::move(describing);
}

Task<std::expected<std::string, std::string>> default_signature(std::shared_ptr<adapter_bridge::CompanionResources> resources,
                                                                Value data) {
  if (!resources) co_return std::unexpected(std::string("adapter bridge is not configured"));
  auto signing = adapter_bridge::signature(std::move(data), *resources);
  co_return co_await std::move(signing);
}

// The warm runtime's readiness is a latency record; the service learns of it from
// runtime.prewarmed alone (not sent for a warm-up that resumes a session).
Task<void> default_announce(CliRunner& runner, const StartContext& start, std::string session_id) {
  const auto elapsed = runner.clock().now() - start.started;
  trace_session_latency("companion.prewarm.ready", Value{{"cli_session_id", session_id},
                                                        {"elapsed_ms", whole_ms(elapsed)},
                                                        {"project_id", road_value_or_null(start.data, "project_id")},
                                                        {"agent_key", road_value_or_null(start.data, "agent_key")},
                                                        {"adapter_type", road_value_or_null(start.data, "adapter_type")},
                                                        {"model", road_value_or_null(start.data, "model")},
                                                        {"startup_profile", road_value_or_null(start.data, "startup_profile")}});
  if (road_true(start.data, "prewarm_resume")) co_return;
  auto receipt = runner.send(prewarm_receipt::build_prewarmed_frame(start.data, session_id));
  co_await std::move(receipt);
}

std::shared_ptr<const StartRoadOptions> with_defaults(StartRoadOptions options) {
  options.transports = TransportServices::with_defaults(std::move(options.transports));
  auto resources = options.resources;
  if (!options.prepare)
    options.prepare = [resources](Value context) { return default_prepare(resources, std::move(context)); };
  if (!options.release) options.release = [resources](PreparedRun run) { return default_release(resources, std::move(run)); };
  if (!options.bind_identity) {
    options.bind_identity = [](const PreparedExecution& prepared, const Value& data) {
      const execution_identity::Env env(prepared.env.begin(), prepared.env.end());
      return execution_identity::bind_execution_identity(env, prepared.context, data);
    };
  }
  if (!options.open_tabs) options.open_tabs = default_open_tabs;
  if (!options.voice_inputs) options.voice_inputs = [] { return VoiceNoteInputs{}; };
  if (!options.attachment_content) options.attachment_content = default_attachment_content;
  if (!options.announce_prewarm_ready) options.announce_prewarm_ready = default_announce;
  if (!options.reuse.signature)
    options.reuse.signature = [resources](Value data) { return default_signature(resources, std::move(data)); };
  auto shared = std::make_shared<StartRoadOptions>(std::move(options));
  std::weak_ptr<const StartRoadOptions> weak = shared;
  if (!shared->prompt_content) {
    shared->prompt_content = [weak](CliRunner& runner, StartContext& start) {
      return compose_prompt_content(runner, start, weak.lock());
    };
  }
  if (!shared->reuse.prompt_content) shared->reuse.prompt_content = shared->prompt_content;
  shared->reuse = live_reuse::ReuseServices::with_defaults(std::move(shared->reuse));
  if (!shared->hand_off) {
    shared->hand_off = [weak](std::shared_ptr<CliRunner> runner, RuntimeRegistry::Locked registry, std::string key,
                              bool idle, StartContext& start, Value content, bool has_content, PreparedRun run) {
      return default_hand_off(std::move(runner), std::move(registry), std::move(key), idle, start, std::move(content),
                              has_content, std::move(run), weak.lock());
    };
  }
  return shared;
}

}  // namespace

Value adapter_context(const StartContext& start, const StartRoadOptions& options) {
  Value context = start.data;
  if (!context.is_object()) return context;
  if (auto model = road_opt_text(start.data, "model"); model && options.model_image_input) {
    if (auto image = options.model_image_input(start.adapter_type, *model)) context["model_image_input"] = *image;
  }
  if (!start.is_prewarm && start.adapter_type == "claude_cli" && !road_true(context, "prewarm_resume") &&
      road_true(context, "resume") && !road_text(context, "prewarm_key").empty())
    context["resume"] = false;
  return context;
}

Task<std::optional<Value>> compose_prompt_content(CliRunner& runner, StartContext& start,
                                                  std::shared_ptr<const StartRoadOptions> options) {
  std::string prompt = compose_prompt_with_history(start.data);
  if (options && options->open_tabs) {
    auto describing = options->open_tabs(std::move(prompt), start.data);
    prompt = co_await std::move(describing);
  }
  const VoiceNoteInputs inputs = options && options->voice_inputs ? options->voice_inputs() : VoiceNoteInputs{};
  prompt = voice_language_note(std::move(prompt), start.data, inputs);
  Value images = start.data.is_object() && start.data.contains("images") ? start.data["images"] : Value();
  CliRunner::AttachmentBuilder build;
  if (options && options->attachment_content) {
    build = [options, api = start.api_url, token = start.account_token, prompt = std::move(prompt),
             images = std::move(images)]() { return options->attachment_content(api, token, prompt, images); };
  }
  auto preparing = runner.prepare_attachments(std::move(build), start.execution_id);
  co_return co_await std::move(preparing);
}

Task<void> run_start(std::shared_ptr<CliRunner> runner, StartContext& start,
                     std::shared_ptr<const StartRoadOptions> options) {
  Road road(std::move(runner), start, std::move(options));
  auto running = road.run();
  co_await std::move(running);
}

std::map<std::string, StartLauncher> launchers(StartRoadOptions options) {
  auto shared = with_defaults(std::move(options));
  StartLauncher launcher = [shared](std::shared_ptr<CliRunner> runner, StartContext& start) {
    return run_start(std::move(runner), start, shared);
  };
  return {{"claude_cli", launcher}, {"codex_cli", launcher}, {"opencode_cli", launcher}};
}

}  // namespace app_lib::companion_core::cli_runner::start_road
