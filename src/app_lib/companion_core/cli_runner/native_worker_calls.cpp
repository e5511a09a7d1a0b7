#include "app_lib/companion_core/cli_runner/native_worker_calls.hpp"

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/cli_runner/claude_tool_use_owners.hpp"
#include "app_lib/companion_core/cli_runner/codex_transport/session.hpp"

namespace app_lib::companion_core::cli_runner::native_worker_calls {

namespace asio = boost::asio;
namespace nc = codex_transport::native_children;

namespace {

constexpr auto kBudget = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(25);

std::string text_member(const Value& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool belongs(const RuntimeEntry& entry, const std::string& reported, const std::string& mapped) {
  return entry.launch_execution_id == reported || entry.execution_id == mapped;
}

NativeChildSnapshot snapshot_of(claude_native_history::StoppedWorkerRecord record) {
  NativeChildSnapshot snapshot;
  snapshot.native_id = std::move(record.native_id);
  snapshot.parent_native_id = std::move(record.parent_native_id);
  snapshot.identity = std::move(record.parent_execution_id);
  snapshot.turn_id = std::move(record.native_run_id);
  snapshot.tool_use_id = std::move(record.tool_use_id);
  snapshot.provider = record.provider.empty() ? std::string("claude") : std::move(record.provider);
  if (!record.run_identity_source.empty()) snapshot.run_identity_source = std::move(record.run_identity_source);
  return snapshot;
}

// The tool use's owner among the call's Claude Code runtimes, waiting on the change signal
// while one of them does not know it yet.
asio::awaitable<std::optional<NativeWorkerAttribution>> claude_worker(RuntimeRegistry& registry,
                                                                       base::async::Clock& clock,
                                                                       const std::string& reported,
                                                                       const std::string& mapped,
                                                                       std::string tool_use_id) {
  namespace owners = claude_tool_use_owners;
  std::vector<std::pair<std::string, IdentityGeneration>> runtimes;
  {
    auto locking = registry.lock();
    auto table = co_await std::move(locking);
    for (auto& [key, entry] : table->entries)
      if (entry.transport && entry.transport->kind() == TransportKind::ClaudeStream && belongs(entry, reported, mapped))
        runtimes.emplace_back(key, entry.generation);
  }
  if (runtimes.empty()) co_return std::nullopt;
  auto& signal = native_worker_signal();
  std::uint64_t seen = signal.version();  // before the first look, so no change is missed
  const auto deadline = clock.now() + kBudget;
  for (;;) {
    bool pending = false;
    for (const auto& [key, generation] : runtimes) {
      auto answer = owners::owner_snapshot(generation, tool_use_id);
      switch (answer.kind) {
        case owners::OwnerKind::Untracked: break;
        case owners::OwnerKind::MainAgent: co_return std::nullopt;
        case owners::OwnerKind::Pending: pending = true; break;
        case owners::OwnerKind::Worker:
          co_return NativeWorkerAttribution{snapshot_of(std::move(*answer.worker)), key, generation};
      }
    }
    if (!pending) co_return std::nullopt;
    auto waiting = base::async::with_deadline(clock, deadline, signal.changed_since(seen));
    auto moved = co_await std::move(waiting);
    if (!moved) {
      base::log::info(kOwnersTarget, "Korvel MCP tool use {} has no streamed worker owner; keeping the parent path",
                      tool_use_id);
      co_return std::nullopt;
    }
    seen = signal.version();
  }
}

}  // namespace

CodexWorker find_codex_worker(const std::string& own_thread_id, std::vector<NativeChildSnapshot> snapshots,
                              const std::string& thread_id) {
  if (thread_id == own_thread_id) return Parent{};
  for (auto& snapshot : snapshots)
    if (snapshot.native_id == thread_id) return std::move(snapshot);
  return NotFound{};
}

asio::awaitable<std::optional<NativeWorkerAttribution>> attribute_tool_call(RuntimeRegistry& registry,
                                                                             base::async::Clock& clock,
                                                                             std::string reported, std::string mapped,
                                                                             Value body) {
  if (std::string tool_use = text_member(body, "tool_use_id"); !tool_use.empty()) {
    auto finding = claude_worker(registry, clock, reported, mapped, std::move(tool_use));
    co_return co_await std::move(finding);
  }
  const std::string thread = text_member(body, "codex_thread_id");
  if (thread.empty()) co_return std::nullopt;
  const auto deadline = clock.now() + kBudget;
  for (;;) {
    bool seen = false;
    {
      auto locking = registry.lock();
      auto table = co_await std::move(locking);
      for (auto& [key, entry] : table->entries) {
        auto* codex = dynamic_cast<codex_transport::CodexTransport*>(entry.transport.get());
        if (!codex || !codex->shared()->native_children || !belongs(entry, reported, mapped)) continue;
        auto found = find_codex_worker(codex->thread_id(), nc::snapshot_children(*codex->shared()->native_children), thread);
        if (std::holds_alternative<Parent>(found)) co_return std::nullopt;
        if (auto* child = std::get_if<NativeChildSnapshot>(&found))
          co_return NativeWorkerAttribution{std::move(*child), key, entry.generation};
        seen = true;
      }
    }
    if (!seen) co_return std::nullopt;
    if (clock.now() + kPoll > deadline) {
      base::log::info(kTarget, "Korvel MCP call from Codex thread {} has no tracked worker; keeping the parent path", thread);
      co_return std::nullopt;
    }
    auto sleeping = clock.sleep_for(kPoll);
    co_await std::move(sleeping);
  }
}

}  // namespace app_lib::companion_core::cli_runner::native_worker_calls
