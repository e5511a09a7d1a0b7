#pragma once
// The "act" operation: an agent's list of page steps checked, its upload files checked and sent
// ahead, the tab it names brought to the front for the steps (and the tab that was in front
// re-activated afterwards, whatever happened), and the page operation driver: a look before the
// steps (refusing steps numbered on a page version the agent never read), the steps in one
// request, a look after them (once more after a pause when a click seems to have done nothing),
// and the answer the agent reads from the two looks and the step results.
//
// Thread contract: every operation runs on its browser task and holds no lock across a wait; the
// process-wide records it reads and updates (tab notices, tab ids, view memory, front-tab notes)
// are locked per call.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/page_view.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::act {

using Reply = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kOnlySet = "only what the steps set, each checked as it went in";

// What an act reaches besides its context: the bridge's hub and the user's desktop (none: the
// browser is never brought forward).
struct ActServices {
  std::shared_ptr<hub::BrowserHub> hub;
  std::shared_ptr<platform::desktop::Desktop> desktop;
};

// ---- the act request ----
boost::asio::awaitable<Reply> run_act(ActServices services, std::shared_ptr<OperationContext> context,
                                      nlohmann::json params);
// A page operation's fresh context, on the tab noted for the owner key.
page_view::PageContext new_operation_state(const OperationContext& context);

// ---- the page operation driver ----
boost::asio::awaitable<Reply> drive_page_operation(ActServices services, page_view::PageContext context,
                                                   nlohmann::json steps, std::shared_ptr<OperationContext> operation,
                                                   bool session_tab);
std::vector<std::uint64_t> collect_step_refs(const nlohmann::json& steps);
bool may_open_tab(const nlohmann::json& steps);
// Equal numbering, and equal documents up to their first ":".
bool same_page(const page_view::PageView& a, const page_view::PageView& b);
bool document_was_seen(const std::optional<std::string>& owner_key, std::optional<std::int64_t> tab,
                       const std::string& document);
bool seen_other_document(const std::optional<std::string>& owner_key, std::optional<std::int64_t> tab,
                         const std::string& document);
// The reply standing for steps that were not sent because the page changed.
nlohmann::json page_changed_reply(const nlohmann::json& steps);
nlohmann::json step_report_with_count(const nlohmann::json& reply, const page_view::PageView& before,
                                      std::uint64_t count);

// ---- the act result ----
nlohmann::json scroll_position(const nlohmann::json& scrolled);
std::vector<page_view::FrameView> reloaded_frames(const page_view::PageView& before, const page_view::PageView& after);
bool browser_in_foreground(platform::desktop::Desktop& desktop, std::uint32_t pid);

}  // namespace app_lib::companion_core::korvel_browser::act
