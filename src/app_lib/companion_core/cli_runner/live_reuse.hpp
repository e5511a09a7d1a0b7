#pragma once
// Reuse of live agent runtimes by an execution start: before anything is prepared, a start that
// resumes an agent session is offered to the runtime that already runs it (a busy runtime takes it
// as a follow-up or parks it until its turn ends; a warm runtime started for the start's prewarm
// key is consumed; a runtime with the same tool configuration takes it, busy or idle); after
// preparation, a live runtime of the same storage identity, context and tool contract takes it
// in place of a new agent (the prepared-session hand-off).
//
// Every hand-over answers the start once (`execution.accepted`, then the delivered prompt, a
// queued or running status), and every terminal frame goes through the execution's terminal
// claim, so no execution is reported twice. Frames decided under the registry lock are only
// queued on the runner's outbound queue while the lock is held and written after it is released;
// a prompt that starts a new turn is delivered after the runtime has been bound and marked busy
// under the lock, outside it, so no agent input or network write ever waits under that lock.
//
// Threading: each operation runs on the start's own task; it holds the registry lock only for
// its checks and the hand-over's bookkeeping, and never across the adapter bridge, the health
// probe or the prompt composition, after each of which it checks the runtime again.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace app_lib::companion_core::cli_runner::live_reuse {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::chrono::milliseconds kPrewarmHealthBudget{500};
inline constexpr std::string_view kEmptyFollowUp = "The follow-up had no text or images to send to the agent.";

// A follow-up steered into a running turn: completes it (awaits the agent's acknowledgement and
// reports the follow-up's outcome itself). Awaited after the registry lock is released.
using PendingSteer = std::function<Task<void>()>;

struct ReuseServices {
  // The tool-configuration identity (`mcp_hash`) a fresh preparation of the data would give.
  std::function<Task<std::expected<std::string, std::string>>(Value data)> signature;
  // The prompt content of a start (composition and attachments); nothing when that step has
  // already failed the execution.
  std::function<Task<std::optional<Value>>(CliRunner& runner, StartContext& start)> prompt_content;
  // Where a warm runtime's local server answers (under the registry lock); none for a runtime
  // without one. Default: the OpenCode server handle's address.
  std::function<std::optional<ServerEndpoint>(const RuntimeTransport& transport)> server_endpoint;
  // Whether GET {base}/health answers 2xx within the budget. Default: one request.
  std::function<Task<bool>(ServerEndpoint endpoint, std::chrono::milliseconds budget)> healthy;
  // Offers a follow-up to the running turn of a busy runtime (under the registry lock): the
  // pending steer, or nothing when the turn cannot take it (the follow-up is then queued).
  // Default: a Codex runtime's running turn takes it with "turn/steer"; other kinds never.
  std::function<Task<std::optional<PendingSteer>>(CliRunner& runner, RuntimeEntry& entry,
                                                  const std::string& execution_id, const Value& content,
                                                  const Value& data)>
      send_turn_steer;

  // Members left empty take their defaults (signature fails honestly without one).
  static ReuseServices with_defaults(ReuseServices given);
};

// The three reuse paths in their order (busy, prewarm key, signature) for a start that is not a
// warm-up; true when one took the start (it has answered the start itself).
Task<bool> try_live_runtimes(std::shared_ptr<CliRunner> runner, StartContext& start, const ReuseServices& services);

Task<bool> queue_busy_follow_up(std::shared_ptr<CliRunner> runner, StartContext& start, const ReuseServices& services);
Task<bool> queue_prewarm_key_follow_up(std::shared_ptr<CliRunner> runner, StartContext& start,
                                       const ReuseServices& services);
Task<bool> queue_signature_follow_up(std::shared_ptr<CliRunner> runner, StartContext& start,
                                     const ReuseServices& services);

// The prepared-session hand-off: the live runtime under `key` (registry lock held, `idle` as
// the decision read it) takes the start; `release` gives the prepared run's storage back and is
// awaited on every way out.
Task<void> hand_off_prepared(std::shared_ptr<CliRunner> runner, RuntimeRegistry::Locked registry, std::string key,
                             bool idle, StartContext& start, Value content, bool has_content,
                             const ReuseServices& services, std::function<Task<void>()> release);

}  // namespace app_lib::companion_core::cli_runner::live_reuse
