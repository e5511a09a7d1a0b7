#pragma once
// The desktop action executor: the one entry through which an agent's desktop action acts on the
// user's computer, reached from the receiver's /desktop route and from cursor control (which adds
// the cancel flag of the foreground action it runs). A call holds the desktop mutation mark for a
// mutating action, builds the owner, takes the special actions before the name dispatch, applies
// the dispatched action's gates (consent, owner) in their order, runs the action and finishes the
// answer: outcome fields and interaction metrics on success, one counted failure on error.
//
// Thread contract: `execute` may run on any worker of the runtime, any number of calls at once;
// the executor keeps no state of its own and takes no lock. Native work that can block runs on
// the runtime's blocking pool. A call dropped by its caller at an await still releases its
// mutation mark once and counts its pending interaction as a failure; native work already running
// goes on alone and its answer is dropped.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/desktop_paths/open_reveal.hpp"

namespace base::async {
class Clock;
class Runtime;
}
namespace platform::desktop {
class Desktop;
}
namespace shell {
class App;
}
namespace app_lib::cursor_control {
class CursorControlState;
}
namespace app_lib::desktop_paths {
class PendingPathApprovals;
}
namespace app_lib::companion_core::desktop_semantic_registry {
class SemanticSnapshotRegistry;
}
namespace app_lib::companion_core::desktop_semantics_tree_read {
struct ReadIdentity;
}

namespace app_lib::companion_core::desktop_actions {

using event_receiver::DesktopRequest;
using ActionResult = std::expected<nlohmann::json, std::string>;

// The execution that owns an action: present only when the request has an execution_id.
struct ActionOwner {
  std::string execution_id;
  std::optional<std::string> cli_session_id;
};

inline constexpr std::string_view kNeedsOwner = "This Korvel action requires its execution owner.";
inline constexpr std::string_view kInvalidOwner = "Invalid Korvel action owner.";
inline constexpr std::string_view kInspectionNeedsExecution = "execution_id is required for semantic UI inspection";
inline constexpr std::string_view kActionsNeedExecution = "execution_id is required for semantic UI actions";
inline constexpr std::string_view kKeyboardUnavailable =
    "desktop keyboard input is not available on this platform in this version";
inline constexpr std::string_view kUnknownAction = "unknown desktop action: ";
inline constexpr std::string_view kScreenshotServiceMissing = "screenshot service is not available";

// The request's execution_id when it reads as a UUID (any standard textual form).
std::expected<std::string, std::string> check_action_owner(const DesktopRequest& request);
// The request's execution_id, else a string execution_id member of params.
std::optional<std::string> execution_id_field(const DesktopRequest& request);

// The three consent refusals: none when the stored decision grants control, else the refusal
// (its first sentence, one space, the instruction where the switch is). No application reads as
// no decision.
std::optional<std::string> screen_access_denied(const shell::App* app);
std::optional<std::string> read_access_denied(const shell::App* app);
std::optional<std::string> input_access_denied(const shell::App* app);

// What the executor works with besides the request; every member has the program's default when
// left empty, so tests replace only what they fake.
struct ExecutorServices {
  std::shared_ptr<platform::desktop::Desktop> desktop;  // the system desktop
  base::async::Runtime* runtime = nullptr;              // the default runtime
  base::async::Clock* clock = nullptr;  // the time limits of the reads under a point; the real clock
  desktop_semantic_registry::SemanticSnapshotRegistry* registry = nullptr;  // the process registry
  std::shared_ptr<cursor_control::CursorControlState> cursor;              // the process state
  desktop_paths::PendingPathApprovals* approvals = nullptr;                // the process list
  desktop_paths::Launcher launcher;  // xdg-open and the file manager; the system launcher
  // Observers of the interaction samples of dispatched non-foreground actions (a success with its
  // elapsed time, a failure counted once) in place of the interaction metrics; none: the metrics.
  std::function<void(std::string_view action, const nlohmann::json& result, std::chrono::milliseconds elapsed)>
      record_interaction;
  std::function<void(std::string_view action)> record_failure;
  // The semantic window reader behind get_ui_tree (it runs on the blocking pool); none: the
  // semantic reads answer that they are not available.
  std::function<std::expected<nlohmann::json, std::string>(const InspectUiTreeParams&, const desktop_semantics_tree_read::ReadIdentity&,
                                                            ReadPurpose)>
      window_reader;
};

class Executor final : public event_receiver::DesktopActions {
 public:
  explicit Executor(ExecutorServices services = {});
  boost::asio::awaitable<ActionResult> execute_desktop_action(
      DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) override;
  boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> paste_through_application(
      DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) override;
  boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> scroll_through_application(
      DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) override;
  boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>> semantic_target_rect(
      DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) override;

  const ExecutorServices& services() const { return services_; }

 private:
  ExecutorServices services_;
};

// One call against an application handle (the receiver state is made around it).
boost::asio::awaitable<ActionResult> execute_desktop_action(const Executor& executor, DesktopRequest request,
                                                            std::optional<shell::App> app);

// Installs the program's executor for /desktop and cursor control.
void install_program_executor();

}  // namespace app_lib::companion_core::desktop_actions
