#pragma once
// The road of an admitted execution start that needs a fresh agent: the prompt content, the
// preparation through the adapter bridge (a fresh agent token each time), the decision against a
// live runtime of the same storage identity, capacity and exact identity binding, the launch of
// the agent program in its launch kind, the transport connection, acceptance, the first prompt
// and the registration of the runtime, after which the kind's session reader carries the turn.
//
// The runner admits the start (claims, guards, the per-storage-key lock, head-of-line parking)
// and hands it to the launcher of its `adapter_type`; `launchers` gives one for each of the
// three kinds, all running this one road. Every stop on the way releases what the start holds:
// the prepared run's storage (with its agent token), the capacity reservation and the child.
//
// Threading: run_start runs on the start's own task; it holds no plain mutex across an await
// and the registry lock only for lookups, the decision and the registration.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/adapter_bridge.hpp"
#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/live_reuse.hpp"
#include "app_lib/companion_core/cli_runner/start_data.hpp"
#include "app_lib/companion_core/cli_runner/transport_services.hpp"

namespace app_lib::companion_core::cli_runner::start_road {

template <class T>
using Task = boost::asio::awaitable<T>;
using adapter_bridge::PreparedRun;

// A live runtime of the start's storage identity with the same context and tool contract: the
// registry guard (still held), its key, whether it was idle, the start, its prompt content and
// its prepared run. The hand-off answers the start itself and releases the guard and the
// prepared run's storage.
using HandOff = std::function<Task<void>(std::shared_ptr<CliRunner> runner, RuntimeRegistry::Locked registry,
                                         std::string key, bool idle, StartContext& start, Value content,
                                         bool has_content, PreparedRun run)>;

struct StartRoadOptions {
  // The companion's resources: the default preparation and release go through them.
  std::shared_ptr<adapter_bridge::CompanionResources> resources;
  // The transports' operations; members left empty fail honestly (see transport_services.hpp).
  TransportServices transports;

  // --- steps owned by neighbouring modules (tests replace them) ---
  // The run's preparation; default: adapter_bridge::prepare with `resources`.
  std::function<Task<std::expected<PreparedRun, std::string>>(Value context)> prepare;
  // Gives back what one prepared run added; default: adapter_bridge_storage's release.
  std::function<Task<void>(PreparedRun run)> release;
  // Binds the run's identity file to the start data; default: execution_identity's.
  std::function<std::expected<void, std::string>(const adapter_bridge::PreparedExecution& prepared,
                                                 const Value& data)>
      bind_identity;
  // The prompt content of a start (text or content blocks), or nothing when the step has failed
  // the execution itself. Default: the prompt with its history, the open-tabs context, the
  // reply-voice notes, then the attachments step (see below).
  std::function<Task<std::optional<Value>>(CliRunner& runner, StartContext& start)> prompt_content;
  // The browser's open-tabs context added to a prompt; default: the tabs of the process's browser
  // hub in the chosen lane (korvel_browser::tabs::describe_open_tabs).
  std::function<Task<std::string>(std::string prompt, const Value& data)> open_tabs;
  // What the reply-voice notes read; default: nothing installed, replies not read aloud.
  std::function<VoiceNoteInputs()> voice_inputs;
  // The prompt content of a prompt text with the start's `images` (service address, account
  // token, prompt, images); the failure text otherwise. Default: image_content's attachment
  // builder with the program's services.
  std::function<Task<std::expected<Value, std::string>>(std::string api_url, std::string account_token,
                                                        std::string prompt, Value images)>
      attachment_content;
  // Reuse of live runtimes (signature, steering, health probe); the prompt step above and the
  // bridge's signature fill the members left empty.
  live_reuse::ReuseServices reuse;
  // Whether the catalogue says the start's model accepts images; default: not known.
  std::function<std::optional<bool>(const std::string& adapter_type, const std::string& model)> model_image_input;
  // The hand-off to a live runtime of the same context; default: live_reuse::hand_off_prepared.
  HandOff hand_off;
  // Announces a warm runtime: the latency record companion.prewarm.ready, then runtime.prewarmed
  // unless the warm-up resumes a session.
  std::function<Task<void>(CliRunner& runner, const StartContext& start, std::string session_id)> announce_prewarm_ready;

  std::chrono::seconds codex_ready_budget{45};
  std::chrono::seconds opencode_ready_budget{6};
  std::chrono::seconds claude_init_budget{45};
};

// One launcher per agent kind (`claude_cli`, `codex_cli`, `opencode_cli`), all on this road.
std::map<std::string, StartLauncher> launchers(StartRoadOptions options);

// The road itself (the launchers call it).
Task<void> run_start(std::shared_ptr<CliRunner> runner, StartContext& start,
                     std::shared_ptr<const StartRoadOptions> options);

// The adapter context of a start: a copy of its data with `model_image_input` when the catalogue
// knows it, and `resume` turned off for a Claude start that would otherwise resume a session a
// warm runtime was prepared for.
Value adapter_context(const StartContext& start, const StartRoadOptions& options);

// The default prompt step (see StartRoadOptions::prompt_content) with the options' hooks.
Task<std::optional<Value>> compose_prompt_content(CliRunner& runner, StartContext& start,
                                                  std::shared_ptr<const StartRoadOptions> options);

}  // namespace app_lib::companion_core::cli_runner::start_road
