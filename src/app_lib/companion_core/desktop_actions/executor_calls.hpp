#pragma once
// Inside the executor: one call's context and the work of each action family. Included by the
// executor's own units only.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/desktop_native/native_runner.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::desktop_actions {

// What an action is given; every member outlives the action's awaits (the frame holds them).
struct Call {
  const DesktopRequest& request;
  const std::optional<ActionOwner>& owner;
  const shell::App* app;  // null: no application (consent reads as not given)
  const ExecutorServices& services;
  std::shared_ptr<platform::desktop::Desktop> desktop;
  base::async::Runtime& runtime;
  const std::shared_ptr<event_receiver::EventReceiverState>& state;
};

// A value that a job computes on the blocking pool; `prefix` and the job's failure otherwise.
template <class T>
boost::asio::awaitable<desktop_native::NativeResult<T>> blocking(const Call& call, std::function<desktop_native::NativeResult<T>()> job,
                                                                 std::string_view prefix = desktop_native::kWindowCallFailed) {
  co_return co_await desktop_native::run_blocking<T>(std::move(job), prefix, call.runtime);
}

// An ordered record turned into an object whose members are in ascending byte order.
nlohmann::json sorted(const nlohmann::ordered_json& value);

// ---- the desktop: state, windows, the browser address, apps, settings, permissions ----
boost::asio::awaitable<ActionResult> get_state(const Call& call);
boost::asio::awaitable<ActionResult> get_windows(const Call& call);
boost::asio::awaitable<ActionResult> get_cursor(const Call& call);
boost::asio::awaitable<ActionResult> get_screens(const Call& call);
boost::asio::awaitable<ActionResult> get_prompt_screens(const Call& call);
boost::asio::awaitable<ActionResult> focus_window(const Call& call);
boost::asio::awaitable<ActionResult> minimize_window(const Call& call);
boost::asio::awaitable<ActionResult> set_window_frame(const Call& call);
boost::asio::awaitable<ActionResult> arrange_window(const Call& call);
boost::asio::awaitable<ActionResult> move_window_to_screen(const Call& call);
boost::asio::awaitable<ActionResult> open_url(const Call& call);
boost::asio::awaitable<ActionResult> find_apps(const Call& call);
boost::asio::awaitable<ActionResult> open_app(const Call& call);
boost::asio::awaitable<ActionResult> app_windows(const Call& call);
boost::asio::awaitable<ActionResult> get_permission_status(const Call& call);
boost::asio::awaitable<ActionResult> system_settings_open_pane(const Call& call);

// ---- files and paths ----
boost::asio::awaitable<ActionResult> open_path(const Call& call);
boost::asio::awaitable<ActionResult> reveal_path(const Call& call);
boost::asio::awaitable<ActionResult> search_files(const Call& call);
boost::asio::awaitable<ActionResult> rename_path(const Call& call);
boost::asio::awaitable<ActionResult> move_path(const Call& call);

// ---- the stages before the dispatch: Korvel pages, the browser link, outcome routing ----
boost::asio::awaitable<ActionResult> open_korvel_page(const Call& call);
boost::asio::awaitable<ActionResult> setup_browser_extension(const Call& call);
boost::asio::awaitable<ActionResult> cancel_browser_extension_setup(const Call& call);
boost::asio::awaitable<ActionResult> get_browser_connection(const Call& call);
boost::asio::awaitable<ActionResult> get_outcome_capabilities(const Call& call);
boost::asio::awaitable<ActionResult> route_outcome(const Call& call);
// The native reads stage (get_field_text, select_text): none when the action is not its own.
boost::asio::awaitable<std::optional<ActionResult>> native_reads(const Call& call);

// ---- semantic reading (the frame checked the read consent and the owner) ----
boost::asio::awaitable<ActionResult> get_ui_tree(const Call& call);
boost::asio::awaitable<ActionResult> find_ui_element(const Call& call);
boost::asio::awaitable<ActionResult> find_ui_elements(const Call& call);
boost::asio::awaitable<ActionResult> search_ui_elements(const Call& call);

// ---- keys ----
boost::asio::awaitable<ActionResult> press_key(const Call& call);

// ---- the pointer ----
boost::asio::awaitable<ActionResult> click_point(const Call& call);
boost::asio::awaitable<ActionResult> hover_point(const Call& call);
boost::asio::awaitable<ActionResult> scroll_at(const Call& call);
boost::asio::awaitable<ActionResult> drag_path(const Call& call);
// A foreground scroll_at aimed at a snapshot element: the element scrolled through the
// application (none when it would not scroll that way), and the element's live rectangle for a
// pointer action aimed at it. Each needs the execution and the control consent.
boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> scroll_semantic_target(const Call& call);
boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>> live_target_rect(const Call& call);

// ---- reading, capture, input and media ----
boost::asio::awaitable<ActionResult> reading_action(const Call& call);

}  // namespace app_lib::companion_core::desktop_actions
