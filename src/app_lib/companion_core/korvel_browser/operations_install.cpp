// Where the bridge's operations meet the browser operations' own pieces: the act steps, the view
// memory, taking over and bringing forward a tab, and the session tab that runs every operation.
#include "app_lib/companion_core/korvel_browser/act.hpp"
#include "app_lib/companion_core/korvel_browser/front.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/page_changes.hpp"
#include "app_lib/companion_core/korvel_browser/session_tab.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::operations {

namespace {

using nlohmann::json;

std::optional<page_view::PageView> page_of(const json& page) {
  auto parsed = page_view::parse_page(page);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void install_browser_operations(std::shared_ptr<hub::BrowserHub> hub) {
  PageServices s;
  s.act = [hub](json params, std::shared_ptr<OperationContext> context) {
    return act::run_act(act::ActServices{hub, platform::desktop::system_desktop()}, std::move(context),
                        std::move(params));
  };
  s.take_users_tab = [hub](std::shared_ptr<OperationContext> context, std::int64_t tab) {
    return front::take_users_tab(hub, std::move(context), tab);
  };
  s.bring_forward = [hub](std::shared_ptr<OperationContext> context,
                          std::int64_t tab) -> boost::asio::awaitable<json> {
    json answer = json::object();
    auto bringing = front::bring_browser_forward(hub, platform::desktop::system_desktop(), tab, std::move(context), "",
                                                 answer);
    co_await std::move(bringing);
    co_return answer;
  };
  s.record_last_view = [](const std::string& viewer, std::int64_t tab, const json& page) {
    if (auto view = page_of(page)) page_changes::remember_view(viewer, tab, *view);
  };
  s.has_last_view = [](const std::string& viewer, std::int64_t tab, const std::string& url) {
    return page_changes::has_remembered_view(viewer, tab, url);
  };
  s.since_last_view = [](const std::string& viewer, std::int64_t tab, const json& page) -> std::optional<json> {
    auto view = page_of(page);
    if (!view) return std::nullopt;
    return page_changes::since_last_view(viewer, tab, *view);
  };
  s.changed_since_last_look = [](const std::string& viewer, std::int64_t tab, const std::string& stamp) {
    return act::seen_other_document(viewer, tab, stamp);
  };
  set_page_services(std::move(s));
  install_operation_runner(std::make_shared<session_tab::SessionTabRunner>(
      hub, [](std::string action, std::shared_ptr<OperationContext> context, json params) {
        return run_browser_operation(std::move(action), std::move(context), std::move(params));
      }));
}

}  // namespace app_lib::companion_core::korvel_browser::operations
