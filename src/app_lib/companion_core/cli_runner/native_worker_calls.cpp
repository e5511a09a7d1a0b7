#include "app_lib/companion_core/cli_runner/native_worker_calls.hpp"

#include "base/async/clock.hpp"
#include "base/log.hpp"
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
  // A Claude Code tool use is attributed by the Claude transport's own records; this build
  // attributes Codex threads only, and a call naming a tool use is the parent's.
  if (!text_member(body, "tool_use_id").empty()) co_return std::nullopt;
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
