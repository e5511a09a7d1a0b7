// The file and path actions: opening (with the user's approval for risky kinds), revealing,
// searching, renaming and moving local paths.
#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/path_params.hpp"
#include "app_lib/desktop_paths/open_reveal.hpp"
#include "app_lib/desktop_paths/path_kind.hpp"
#include "app_lib/desktop_paths/require_approval.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::string_view kPathCallFailed = "desktop path call failed: ";

desktop_paths::Launcher launcher_of(const Call& call) {
  return call.services.launcher ? call.services.launcher : desktop_paths::system_launcher();
}

}  // namespace

awaitable<ActionResult> open_path(const Call& call) {
  auto params = parse_open_path_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto path = validate_absolute_path(params->path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto* approvals = call.services.approvals ? call.services.approvals : &desktop_paths::pending_path_approvals();
  std::function<desktop_native::NativeResult<desktop_paths::HandlerApp>()> job =
      [approvals, owner = call.request.execution_id.value_or(std::string()), token = params->approval_token,
       path = *path, launcher = launcher_of(call)]() {
        return desktop_paths::open_path_task(*approvals, owner, token, path, desktop_paths::system_kind_context(), launcher);
      };
  auto opened = co_await blocking<desktop_paths::HandlerApp>(call, std::move(job), kPathCallFailed);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return desktop_paths::opened_path_result(*path, *opened);
}

awaitable<ActionResult> reveal_path(const Call& call) {
  auto params = parse_path_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto path = reveal_path_target(*params);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::function<desktop_native::NativeResult<desktop_paths::HandlerApp>()> job = [path = *path,
                                                                                   launcher = launcher_of(call)]() {
    return desktop_paths::reveal_path_task(path, desktop_paths::system_kind_context(), launcher);
  };
  auto shown = co_await blocking<desktop_paths::HandlerApp>(call, std::move(job), kPathCallFailed);
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return desktop_paths::opened_path_result(*path, *shown);
}

// The scan and the file operations read and change the disk directly; they run on the blocking
// pool so that a slow disk holds no worker of the runtime.
awaitable<ActionResult> search_files(const Call& call) {
  auto params = parse_search_files_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::function<desktop_native::NativeResult<json>()> job = [p = *params]() { return search_files_action(p); };
  co_return co_await blocking<json>(call, std::move(job), kPathCallFailed);
}

awaitable<ActionResult> rename_path(const Call& call) {
  auto params = parse_rename_path_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::function<desktop_native::NativeResult<json>()> job = [p = *params]() { return desktop_actions::rename_path(p); };
  co_return co_await blocking<json>(call, std::move(job), kPathCallFailed);
}

awaitable<ActionResult> move_path(const Call& call) {
  auto params = parse_move_path_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  std::function<desktop_native::NativeResult<json>()> job = [p = *params]() { return desktop_actions::move_path(p); };
  co_return co_await blocking<json>(call, std::move(job), kPathCallFailed);
}

}  // namespace app_lib::companion_core::desktop_actions
