#pragma once
// Which native child made an MCP tool call of an agent. The program's MCP servers report either
// the Claude Code tool use they serve, whose owner the Claude stream reader records (waited for on
// the native workers' change signal), or the calling Codex thread, which is matched against the
// native children of the call's Codex runtimes, polling. Either way the wait is at most 2 s (a
// sub-agent may be recorded just after its first call).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/codex_transport/native_children.hpp"
#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::cli_runner::native_worker_calls {

using Value = nlohmann::json;
using codex_transport::native_children::NativeChildSnapshot;

inline constexpr std::string_view kTarget = "app_lib::companion_core::cli_runner::native_worker_calls";
inline constexpr std::string_view kOwnersTarget = "app_lib::companion_core::cli_runner::claude_tool_use_owners";

struct NativeWorkerAttribution {
  NativeChildSnapshot child;
  std::string runtime_key;
  IdentityGeneration runtime_instance;
};

struct Parent {};
struct NotFound {};
using CodexWorker = std::variant<Parent, NotFound, NativeChildSnapshot>;
CodexWorker find_codex_worker(const std::string& own_thread_id, std::vector<NativeChildSnapshot> snapshots,
                              const std::string& thread_id);

// Nothing when the call is the parent's own (or cannot be told). Never fails.
boost::asio::awaitable<std::optional<NativeWorkerAttribution>> attribute_tool_call(RuntimeRegistry& registry,
                                                                                    base::async::Clock& clock,
                                                                                    std::string reported_execution_id,
                                                                                    std::string mapped_execution_id,
                                                                                    Value body);

}  // namespace app_lib::companion_core::cli_runner::native_worker_calls
