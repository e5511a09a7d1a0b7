// focus_context, file_item_risk, get_browser_tabs, activate_browser_tab, media_status and media_control: the
// gates and checks in the order each action takes them; every read of another application (its
// accessibility tree, its tab strip, its media session) runs on the blocking pool.
#include "app_lib/companion_core/desktop_actions/actions_context.hpp"

#include <chrono>

#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/path_params.hpp"
#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/companion_core/desktop_media_control.hpp"
#include "app_lib/companion_core/desktop_media_smtc_windows.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/desktop_browser_tabs_windows.hpp"
#include "app_lib/desktop_focus_context/focus_context.hpp"
#include "app_lib/desktop_focus_context_windows.hpp"
#include "app_lib/desktop_paths/path_kind.hpp"
#include "base/async/clock.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
namespace media = desktop_media_smtc_windows;
namespace tabs_windows = desktop_browser_tabs_windows;
using desktop_native::NativeResult;

namespace {

constexpr std::string_view kMediaLogTarget = "app_lib::companion_core::desktop_media_control";
constexpr std::string_view kMediaWorkerFailed = "media session worker failed: ";
constexpr auto kFocusReadLimit = 1500ms;
constexpr std::string_view kFocusWorkerFailed = "focus read worker failed: ";
constexpr std::string_view kFocusReadTimedOut = "the accessibility read timed out";
constexpr auto kSettleWindow = 2500ms;
constexpr auto kSettlePause = 200ms;

ActionResult context_error(std::string text) { return std::unexpected(std::move(text)); }

std::optional<ExecutionOwner> tab_owner(const Call& call) {
  if (!call.owner) return std::nullopt;
  return ExecutionOwner{call.owner->execution_id, call.owner->cli_session_id};
}

const std::shared_ptr<cursor_control::CursorControlState>& context_cursor(const Call& call) {
  return call.services.cursor ? call.services.cursor : cursor_control::process_state();
}

// Runs an accessibility read on the blocking pool under the focus read's limit. A read that
// outlives it finishes on its worker; its answer is dropped.
template <class T>
awaitable<NativeResult<T>> focus_read(const Call& call, base::async::Clock& clock, std::function<NativeResult<T>()> job) {
  auto reading = desktop_native::run_blocking<T>(std::move(job), kFocusWorkerFailed, call.runtime);
  auto timed = co_await base::async::with_timeout(clock, kFocusReadLimit, std::move(reading));
  if (!timed) co_return std::unexpected(std::string(kFocusReadTimedOut));
  co_return std::move(*timed);
}

awaitable<ActionResult> focus_context(const Call& call, base::async::Clock& clock) {
  if (auto refused = read_access_denied(call.app)) co_return context_error(std::move(*refused));
  auto params = parse_focus_context_params(call.request.params);
  if (!params) co_return context_error(std::move(params.error()));
  std::function<NativeResult<desktop_focus_context::FocusContext>()> job = [desktop = call.desktop, id = params->window_id] {
    return desktop_focus_context_windows::read_focus_context(*desktop, id);
  };
  auto read = co_await focus_read(call, clock, std::move(job));
  if (!read) co_return context_error(std::move(read.error()));
  co_return desktop_focus_context::focus_context(*read);
}

using KindFactory = std::function<desktop_paths::KindContext()>;

// The window's file manager view, and the risk of the named item or else of the selected ones.
awaitable<ActionResult> file_item_risk(const Call& call, base::async::Clock& clock, KindFactory kinds) {
  if (auto refused = read_access_denied(call.app)) co_return context_error(std::move(*refused));
  auto params = parse_file_item_params(call.request.params);
  if (!params) co_return context_error(file_item_params_error("file_item_risk", params.error()));
  std::function<NativeResult<json>()> job = [desktop = call.desktop, params = *params, kinds = std::move(kinds)]() -> NativeResult<json> {
    auto view = desktop_focus_context_windows::read_explorer_view(*desktop, params.window_id, !params.name);
    if (!view) return std::unexpected(std::move(view.error()));
    std::optional<desktop_paths::KindContext> context;
    desktop_focus_context::DescribePath describe = [&](std::string_view folder, std::string_view name) {
      if (!context) context = kinds ? kinds() : desktop_paths::system_kind_context();
      return desktop_paths::item_risk(folder, name, *context);
    };
    return desktop_focus_context::file_manager_view(*view, params.name, describe);
  };
  co_return co_await focus_read(call, clock, std::move(job));
}

awaitable<ActionResult> get_browser_tabs(const Call& call, TabRegistry& registry) {
  auto params = parse_get_browser_tabs_params(call.request.params);
  if (!params) co_return context_error(std::move(params.error()));
  if (params->window_title) co_return context_error("window_title requires app Arc on macOS");
  if (auto refused = input_access_denied(call.app)) co_return context_error(std::move(*refused));
  auto names = desktop_browser_tabs::browser_names(params->app, std::nullopt);
  if (!names) co_return context_error(std::move(names.error()));
  std::function<NativeResult<std::vector<tabs_windows::AppTabListing>>()> job = [desktop = call.desktop, names = *names] {
    return tabs_windows::list_tabs(*desktop, names);
  };
  auto listings = co_await blocking<std::vector<tabs_windows::AppTabListing>>(call, std::move(job));
  if (!listings) co_return context_error(std::move(listings.error()));
  co_return desktop_browser_tabs::browser_tabs_answer(*names, *listings, tab_owner(call), registry);
}

awaitable<ActionResult> activate_browser_tab(const Call& call, const TabRegistry& registry) {
  const auto owner = tab_owner(call);
  if (!owner) co_return context_error("execution_id is required for browser tab activation");
  auto params = parse_activate_tab_params(call.request.params);
  if (!params) co_return context_error(std::move(params.error()));
  if (auto refused = input_access_denied(call.app)) co_return context_error(std::move(*refused));
  auto cursor = context_cursor(call);
  if (auto paused = cursor->check_execution_not_paused(owner->execution_id); !paused)
    co_return context_error(std::move(paused.error()));
  auto resolved = registry.resolve_browser_tab_identity(params->tab_id, *owner);
  if (!resolved) co_return context_error(std::move(resolved.error()));
  tabs_windows::TabActivation input{resolved->tab.text, owner->execution_id, params->tab_id,
                                    resolved->browser_key, resolved->tab.reference, resolved->window};
  // The pause is checked again on the worker, after the switch and before the window is raised.
  tabs_windows::PausedCheck paused = [cursor](const std::string& execution) -> std::optional<std::string> {
    if (auto go_on = cursor->check_execution_not_paused(execution); !go_on) return std::move(go_on.error());
    return std::nullopt;
  };
  std::function<NativeResult<json>()> job = [desktop = call.desktop, input = std::move(input), paused = std::move(paused)] {
    return tabs_windows::activate_tab(*desktop, input, paused);
  };
  co_return co_await blocking<json>(call, std::move(job));
}

using MediaFactory = std::function<media::MediaServices()>;

awaitable<ActionResult> media_status(const Call& call, MediaFactory services) {
  auto params = parse_media_status_params(call.request.params);
  if (!params) co_return context_error(std::move(params.error()));
  auto adapter = media_adapter_for(params->bundle_id);
  if (!adapter) co_return context_error(std::move(adapter.error()));
  std::function<NativeResult<media::PlayerStatus>()> job = [services = std::move(services), player = media::player_of(*adapter)] {
    return media::read_player_status(services(), player);
  };
  auto status = co_await blocking<media::PlayerStatus>(call, std::move(job), kMediaWorkerFailed);
  if (!status) co_return context_error(std::move(status.error()));
  std::optional<desktop_media_control::MediaSessionState> state;
  if (auto* read = std::get_if<desktop_media_control::MediaSessionState>(&*status)) state = std::move(*read);
  co_return desktop_media_control::media_state(*adapter, state);
}

awaitable<ActionResult> media_control(const Call& call, MediaFactory services, base::async::Clock& clock) {
  auto params = parse_media_control_params(call.request.params);
  if (!params) co_return context_error(std::move(params.error()));
  auto adapter = media_adapter_for(params->bundle_id);
  if (!adapter) co_return context_error(std::move(adapter.error()));
  if (auto checked = check_media_control(*params, adapter->uri_scheme); !checked) co_return context_error(std::move(checked.error()));
  auto command = desktop_media_control::media_control(*adapter, *params);
  if (!command) co_return context_error(std::move(command.error()));
  const media::MediaPlayer player = media::player_of(*adapter);

  // The settle window opens before the command is sent: the sender's time counts against it.
  const auto started = clock.now();
  std::function<NativeResult<media::MediaCommandOutcome>()> send = [services, player, command = *command] {
    return media::send_media_command(services(), player, command);
  };
  auto outcome = co_await blocking<media::MediaCommandOutcome>(call, std::move(send), kMediaWorkerFailed);
  if (!outcome) co_return context_error(std::move(outcome.error()));

  desktop_media_control::MediaSessionState current = outcome->after;
  bool settled = false;
  while (!outcome->navigation_only) {
    if (desktop_media_control::media_effect_seen(outcome->before, current, *command)) {
      settled = true;
      break;
    }
    if (clock.now() - started >= kSettleWindow) break;
    co_await clock.sleep_for(kSettlePause);
    std::function<NativeResult<desktop_media_control::MediaSessionState>()> reread = [services, player] {
      return media::read_player_state(services(), player);
    };
    auto again = co_await blocking<desktop_media_control::MediaSessionState>(call, std::move(reread), kMediaWorkerFailed);
    if (!again) {
      base::log::warn(kMediaLogTarget, "media_control_settle_read_failed command={} error={}",
                      desktop_media_control::command_word(*command), again.error());
      break;
    }
    current = std::move(*again);
    current.sound_volume.reset();  // a re-read carries no volume
  }
  co_return desktop_media_control::media_result(*adapter, *command, current, settled, outcome->uri_played,
                                                outcome->navigation_only);
}

}  // namespace

awaitable<std::optional<ActionResult>> context_action(const Call& call, ContextServices services) {
  const std::string& action = call.request.action;
  base::async::Clock& clock = services.clock ? *services.clock : base::async::real_clock();
  TabRegistry& registry = services.tabs ? *services.tabs : tab_registry();
  MediaFactory media_services = services.media ? services.media : MediaFactory(&media::MediaServices::system);
  if (action == "focus_context") co_return co_await focus_context(call, clock);
  if (action == "file_item_risk") co_return co_await file_item_risk(call, clock, std::move(services.kinds));
  if (action == "get_browser_tabs") co_return co_await get_browser_tabs(call, registry);
  if (action == "activate_browser_tab") co_return co_await activate_browser_tab(call, registry);
  if (action == "media_status") co_return co_await media_status(call, std::move(media_services));
  if (action == "media_control") co_return co_await media_control(call, std::move(media_services), clock);
  co_return std::nullopt;
}

}  // namespace app_lib::companion_core::desktop_actions
