#pragma once
// Around an act's step report: the value notes (how values went in, where drags were dropped,
// what each field now holds, which tooltips showed) and the report for a tab that closed itself
// under the steps, naming the tab where work goes on.
//
// Thread contract: add_value_notes and write_page_events are pure; closed_tab_report is one
// operation's task and locks the tab notices and tab ids per call only.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/page_view.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::reports {

inline constexpr std::string_view kOpenerClosed =
    "The pop-up the steps ran in closed itself, as a sign-in does once it is done; work goes on in opener_tab, the "
    "tab that opened it.";
inline constexpr std::string_view kCurrentClosed =
    "The tab the steps ran in closed itself, as a sign-in pop-up does once it is done; current_tab is where work "
    "goes on.";

void add_value_notes(const nlohmann::json& results, nlohmann::json& answer);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> closed_tab_report(
    std::shared_ptr<hub::BrowserHub> hub, page_view::PageContext context, std::optional<std::int64_t> opener,
    std::shared_ptr<OperationContext> operation, nlohmann::json report, bool session_tab);

}  // namespace app_lib::companion_core::korvel_browser::reports
