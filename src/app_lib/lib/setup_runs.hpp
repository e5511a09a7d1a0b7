#pragma once
// Runtime setup runs (installs, updates and sign-ins of agent programs running in the
// background): the process-wide registry of live runs by setup session id, the id rule, the
// two cancel commands and the payload of "korvel://runtime-setup-run".
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// One live run, shared with the run's task.
struct SetupRunHandle {
  std::string run_id;
  std::optional<std::string> sign_in_page;  // waiting to be opened (kept by the run)
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::async::Event> wake;  // wakes the run's task when it waits
  // Marks the run cancelled and wakes it.
  void request_cancel() const;
};

// The registry: setup session id -> handle, under one lock. The run adds its handle when it
// starts and removes it when it ends; the cancel operations only mark and wake.
class SetupRunRegistry {
 public:
  // Adds or replaces the handle under its id.
  void insert(SetupRunHandle handle);
  void remove(const std::string& run_id);
  // Runs `f` on the handle of `run_id` under the registry's lock; false when there is none.
  bool with_run(const std::string& run_id, const std::function<void(SetupRunHandle&)>& f);
  // Runs `f` on every handle, in id order, under the registry's lock.
  void for_each(const std::function<void(SetupRunHandle&)>& f);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SetupRunHandle> runs_;
};

// The process-wide registry, created on first use.
SetupRunRegistry& setup_run_registry();
// A new handle for `run_id`: cancel flag false, a fresh wake-up signal.
SetupRunHandle new_setup_run_handle(std::string run_id);

// Body of "runtime_setup_run_cancel": checks the id, then marks and wakes the run of that id, if
// registered (an unknown id is not an error).
std::expected<void, std::string> cancel_setup_run(SetupRunRegistry& registry, std::string_view run_id);
std::expected<void, std::string> cancel_setup_run(std::string_view run_id);
// Body of "runtime_setup_run_cancel_all": marks and wakes every registered run.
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
