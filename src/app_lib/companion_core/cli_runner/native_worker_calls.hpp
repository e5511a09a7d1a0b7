#pragma once
// Which native child made an MCP tool call of an agent: the program's MCP servers report the
// calling Codex thread, which is matched against the native children of the call's Codex
// runtimes, polling for up to 2 s (a child may be registered just after its first call).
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
