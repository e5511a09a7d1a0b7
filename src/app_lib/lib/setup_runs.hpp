#pragma once
// Runtime setup runs (installs, updates and sign-ins of agent programs running in the
// background): the process-wide registry of live runs by agent and login, the id rule, the two
// cancel commands and the payload of "korvel://runtime-setup-run".
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "base/json/fwd.hpp"

namespace base::async {
class Event;
}

namespace app_lib::lib {

inline constexpr std::string_view kInvalidSetupSessionIdText = "invalid setup session id";
inline constexpr std::size_t kMaxSetupSessionIdLength = 128;

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_setup_session_id(std::string_view id);
// The same as a check that fails with "invalid setup session id".
std::expected<void, std::string> check_setup_session_id(std::string_view id);

// Ends every wait on a run once the run is over. One sender per run, owned by the run; any
// number of receivers. Nothing is sent: dropping (or resetting) the sender ends the waits.
class RunDoneSender {
 public:
  RunDoneSender();
  RunDoneSender(RunDoneSender&&) noexcept = default;
  RunDoneSender& operator=(RunDoneSender&& other) noexcept;
  ~RunDoneSender();
  // Ends the waits now (as dropping does).
  void reset();
  struct Receiver {
    std::shared_ptr<base::async::Event> ended;
    bool has_ended() const;
  };
  Receiver receiver() const;

 private:
  std::shared_ptr<base::async::Event> ended_;
};
using RunDoneReceiver = RunDoneSender::Receiver;

// Runs are keyed by the agent as the web UI names it and the added login, if any: two runs for
// the same pair cannot live side by side.
struct SetupRunKey {
  std::string runtime;
  std::optional<std::string> login_id;
  auto operator<=>(const SetupRunKey&) const = default;
};

struct SetupRunEntry {
  std::string run_id;
  std::optional<std::string> sign_in_url;
  companion_core::one_shot_cli::process::CancelSignal cancel;
  RunDoneReceiver done;
};

// The table of live runs, under one lock that is held only for map work (never across a wait,
// an event or a child operation). Safe from any thread. Entries are removed only by the run
// that owns them (matching run id), so a replaced run never removes its successor.
class SetupRunRegistry {
 public:
  // Puts the entry under its key. When the key held an older run, fires that run's cancel
  // signal and hands back its done receiver.
  std::optional<RunDoneReceiver> register_run(SetupRunKey key, SetupRunEntry entry);
  // Removes the key's entry while it still carries `run_id`; true when it did.
  bool forget_run(const SetupRunKey& key, std::string_view run_id);
  // Stores `url` (when given) on the entry of `run_id`; then whether the entry holds an address,
  // or none when there is no such run.
  std::optional<bool> store_sign_in_url(std::string_view run_id, std::optional<std::string> url);
  // The address stored for `run_id`; none for an unknown run or when none was seen.
  std::optional<std::string> sign_in_url(std::string_view run_id) const;
  // Fires the cancel signal of `run_id`; false when there is no such run.
  bool cancel_run(std::string_view run_id);
  // Fires every run's cancel signal and returns their done receivers.
  std::vector<RunDoneReceiver> cancel_all();
  // The same for the runs of one added login.
  std::vector<RunDoneReceiver> cancel_login(std::string_view login_id);
  bool contains(std::string_view run_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<SetupRunKey, SetupRunEntry> runs_;
};

// The process-wide registry, created on first use.
SetupRunRegistry& setup_run_registry();

// Body of "runtime_setup_run_cancel": checks the id, then fires the cancel of that run, if
// registered (an unknown id is not an error). Does not wait.
std::expected<void, std::string> cancel_setup_run(SetupRunRegistry& registry, std::string_view run_id);
std::expected<void, std::string> cancel_setup_run(std::string_view run_id);
// Body of "runtime_setup_run_cancel_all": fires every registered run's cancel.
void cancel_all_setup_runs(SetupRunRegistry& registry);
void cancel_all_setup_runs();

// ---- "korvel://runtime-setup-run" ----

inline constexpr std::string_view kRuntimeSetupRunEvent = "korvel://runtime-setup-run";

enum class SetupRunState : std::uint8_t { running, awaiting_browser };
enum class SetupRunOutcome : std::uint8_t { succeeded, failed, timed_out, cancelled };
enum class SetupFailureReason : std::uint8_t { network, permission, port_in_use, installer_busy, unknown };

struct SetupRunProgress {
  std::string run_id;
  SetupRunState state = SetupRunState::running;
  bool sign_in_page = false;
  bool operator==(const SetupRunProgress&) const = default;
};

struct SetupRunFinished {
  std::string run_id;
  SetupRunOutcome outcome = SetupRunOutcome::succeeded;
  std::optional<SetupFailureReason> reason;
  std::optional<std::int32_t> exit_code;
  bool operator==(const SetupRunFinished&) const = default;
};

using RuntimeSetupRunEvent = std::variant<SetupRunProgress, SetupRunFinished>;

// {"type":"progress","run_id","state","sign_in_page"} or
// {"type":"finished","run_id","outcome","reason" (null when none),"exit_code" (null when none)}.
base::json::Ordered serialize_setup_run_event(const RuntimeSetupRunEvent& event);
// The reason's name, or null.
base::json::Ordered serialize_setup_failure_reason(const std::optional<SetupFailureReason>& reason);

}  // namespace app_lib::lib
