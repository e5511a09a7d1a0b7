#pragma once
// The adapter bridge client. The bridge (a Node program in the resources folder) turns an
// execution's context into the agent's command line, environment and tool configuration
// ("prepare") or computes only the identity of that tool configuration ("signature").
//
// One persistent bridge child per companion ("--stdio-server"), started on first use, takes one
// JSON request line at a time under the slot lock and answers one line. When an exchange fails
// for any reason but an error the bridge itself reports, the child is stopped and the bridge runs
// once for that request ("--prepare" / "--signature", input on stdin, answer on stdout).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/fwd.hpp"
#include "app_lib/companion_core/adapter_bridge_records.hpp"
#include "app_lib/companion_core/adapter_bridge_resources.hpp"

namespace base::process {
class Child;
class PipeReader;
class PipeWriter;
}  // namespace base::process

namespace app_lib::companion_core::adapter_bridge {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::adapter_bridge";
inline constexpr std::string_view kBridgeScript = "mcp-servers/adapter-bridge/dist/index.js";
inline constexpr std::string_view kStdioServerFlag = "--stdio-server";

// The fixed handoff prompt for compacting an agent's conversation (338 characters).
extern const std::string_view kCompactionPrompt;

// The persistent child: the process (its own process group), its standard input and a line
// reader over its standard output. Its standard error belongs to the logging task.
class AdapterBridgeProcess {
 public:
  AdapterBridgeProcess(std::unique_ptr<base::process::Child> child, std::unique_ptr<base::process::PipeWriter> in,
                       std::unique_ptr<base::process::PipeReader> out);
  ~AdapterBridgeProcess();  // ends the process group and reaps it
  base::process::Child& child() { return *child_; }
  base::process::PipeWriter& in() { return *in_; }
  base::process::PipeReader& out() { return *out_; }
  int pid() const;
  // Ends the process group, waits for it and drops the pipes.
  void kill_tree();

 private:
  std::unique_ptr<base::process::Child> child_;
  std::unique_ptr<base::process::PipeWriter> in_;
  std::unique_ptr<base::process::PipeReader> out_;
};

// The outcome of a failed persistent attempt; `reported_by_bridge` (the bridge answered ok false)
// alone decides that no one-shot run follows.
struct BridgeCallError {
  std::string text;
  bool reported_by_bridge = false;
};

// The result record of a method.
using BridgeResult = std::variant<PreparedExecution, PreparedSignature>;

// `params` of every request: {"context": <context>, "config": {api_url, api_token,
// event_receiver_port, event_token, skills_dir, mcp_servers_dir, compaction_prompt,
// default_browser, browser_lane, screen_recordings_directory}} in that order. Cannot fail.
boost::asio::awaitable<base::json::Ordered> build_bridge_params(base::json::Value context, std::string api_token,
                                                                const CompanionResources& resources);

// One request: the persistent attempt, then (unless the bridge reported the error) the one-shot
// run. `method` is "prepare" or "signature"; the record is the method's.
boost::asio::awaitable<std::expected<BridgeResult, std::string>> call_bridge(CompanionResources& resources,
                                                                             std::string method,
                                                                             base::json::Value context,
                                                                             std::string api_token);

// The persistent attempt alone (the first half of call_bridge).
boost::asio::awaitable<std::expected<BridgeResult, BridgeCallError>> call_persistent(CompanionResources& resources,
                                                                                     const std::string& method,
                                                                                     const base::json::Value& context,
                                                                                     const std::string& api_token);
// The one-shot run alone (the fallback half of call_bridge).
boost::asio::awaitable<std::expected<BridgeResult, std::string>> call_one_shot(CompanionResources& resources,
                                                                               const std::string& method,
                                                                               const base::json::Value& context,
                                                                               const std::string& api_token);

// Starts a persistent child ("--stdio-server", all streams piped) and its stderr logging task on
// the caller's executor. Errors: "spawn bridge: {}", "bridge stdio unavailable".
boost::asio::awaitable<std::expected<std::unique_ptr<AdapterBridgeProcess>, std::string>> spawn_adapter_bridge(
    CompanionResources& resources);

// Empties the slot, then ends the old child's process group (after releasing the lock). An empty
// slot makes it a no-op. Cannot fail.
boost::asio::awaitable<void> stop_bridge(CompanionResources& resources);

// Drains a persistent child's standard error: every line that is not blank is logged at debug
// as "[adapter bridge] {line}". Ends at the end of the stream or the first read error.
// `redact` (when given) rewrites each line before it is logged.
boost::asio::awaitable<void> log_bridge_stderr(std::unique_ptr<base::process::PipeReader> err,
                                               std::function<std::string(std::string)> redact = {});

// The process id of the persistent child in the slot, when there is one and the slot is free.
std::optional<int> bridge_pid(CompanionResources& resources);

// A prepared run: the bridge's record and the id of the agent token minted for it (the token
// itself is not kept).
struct PreparedRun {
  PreparedExecution prepared;
  std::string agent_token_id;
};

// The preparation of an execution start: the CLI login step, a fresh agent token, the bridge's
// "prepare" with that token as api_token; on a bridge failure the token is revoked in the
// background and the bridge's text returned.
boost::asio::awaitable<std::expected<PreparedRun, std::string>> prepare(base::json::Value context,
                                                                        CompanionResources& resources);

// The identity of the tool configuration a fresh preparation would produce (`mcp_hash`), asked
// with the companion's account token; mints nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> signature(base::json::Value context,
                                                                          CompanionResources& resources);

// The CLI login step with the resources' hook (or its default).
std::expected<base::json::Value, std::string> bind_login_config_dir(const CompanionResources& resources,
                                                                    base::json::Value context);

}  // namespace app_lib::companion_core::adapter_bridge
