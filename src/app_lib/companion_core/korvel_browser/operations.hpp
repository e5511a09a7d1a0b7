#pragma once
// The agents' browser operations the bridge carries out in the task's session tab: the dispatch
// by name, the conventions every operation shares (its tab state, `tab_id` on each request, the
// replies read back, the finishing steps), the rewriting of failures for the agent, the "tabs"
// operation and the page reads ("snapshot", "read", "screenshot"); the session tab memory's
// operations and the lost-tab messages.
//
// Thread contract: every function may be called from any task; the session tab memory and the
// tab id registry are locked for one step at a time, never across a request.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/page_view.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"

namespace app_lib::companion_core::korvel_browser::operations {

using Reply = std::expected<nlohmann::json, std::string>;
// The tab state of one operation: its tab, the dialogs and downloads reported on the way, the
// new-window mark and the page last seen.
using TabState = page_view::PageContext;

inline constexpr std::string_view kInternalPage =
    "The current tab is a browser page Korvel cannot work in; open a web page in it (desktop_interact open:{url}), "
    "or switch tabs.";
inline constexpr std::string_view kMinimized =
    "The browser window is minimized, so there is no picture to take. Read the page with look what:'text' or "
    "what:'tree' instead; if a picture is really needed, ask the user before restoring the window.";
inline constexpr std::string_view kMainPart =
    "the page's main content, without its menus; look scope:'all' reads all of it";

// ---- conventions ----
TabState new_tab_state(const OperationContext& context);
nlohmann::json with_tab_id(const TabState& state, nlohmann::json params);
boost::asio::awaitable<Reply> send(std::shared_ptr<OperationContext> context, std::string action,
                                   nlohmann::json params);
// Agent ids for the tab ids in the result, then the page events.
void finish(const OperationContext& context, const TabState& state, nlohmann::json& result);
std::string rewrite_failure(const std::optional<std::string>& viewer, std::string text);

// ---- the session tab memory ----
void remember_session_tab(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab, std::string title,
                          std::string url);
void forget_closed_tabs(const std::optional<std::string>& viewer, const std::vector<std::int64_t>& closed);
void forget_session_tab(const std::optional<std::string>& viewer);
bool is_lost_tab_error(std::string_view text);
std::string lost_tab_message(const std::optional<std::string>& viewer, std::string_view text);
// Adds the state's dialogs and downloads, their texts cleaned, to the result.
void write_page_events(const TabState& state, nlohmann::json& result);

// ---- "tabs" ----
std::expected<tabs::TabRecord, std::string> resolve_tab(const std::vector<tabs::TabRecord>& list,
                                                        const nlohmann::json& designation,
                                                        const std::optional<std::string>& viewer);
boost::asio::awaitable<Reply> tabs_operation(nlohmann::json params, std::shared_ptr<OperationContext> context);

// ---- pictures and reads ----
boost::asio::awaitable<Reply> snapshot_operation(nlohmann::json params, std::shared_ptr<OperationContext> context);
boost::asio::awaitable<Reply> read_operation(nlohmann::json params, std::shared_ptr<OperationContext> context);
boost::asio::awaitable<Reply> screenshot_operation(nlohmann::json params, std::shared_ptr<OperationContext> context);

// Asks the extension to hand one of the user's tabs over (through the page services, or the
// plain request).
boost::asio::awaitable<std::expected<void, std::string>> take_users_tab(std::shared_ptr<OperationContext> context,
                                                                        std::int64_t tab);
// Brings the browser forward through the page services (or the plain requests).
boost::asio::awaitable<nlohmann::json> bring_forward(std::shared_ptr<OperationContext> context, std::int64_t tab);

}  // namespace app_lib::companion_core::korvel_browser::operations
