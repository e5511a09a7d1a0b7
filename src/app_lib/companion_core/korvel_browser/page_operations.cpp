#include "app_lib/companion_core/korvel_browser/page_operations.hpp"

#include "app_lib/companion_core/korvel_browser/act.hpp"
#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/front.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/page_changes.hpp"
#include "app_lib/companion_core/korvel_browser/session_tab.hpp"

namespace app_lib::companion_core::korvel_browser {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

std::shared_ptr<hub::BrowserHub> hub_of(const OperationContext& context) {
  return context.hub ? context.hub : hub::BrowserHub::instance();
}

// The given desktop, else the program's (opened on first use).
std::shared_ptr<platform::desktop::Desktop> desktop_of(const std::shared_ptr<platform::desktop::Desktop>& given) {
  return given ? given : platform::desktop::system_desktop();
}

}  // namespace

void install_page_operations(std::shared_ptr<platform::desktop::Desktop> desktop) {
  PageServices services;
  services.act = [desktop](json params, std::shared_ptr<OperationContext> context) -> awaitable<PageServices::Reply> {
    auto acting = act::run_act({hub_of(*context), desktop_of(desktop)}, context, std::move(params));
    co_return co_await std::move(acting);
  };
  services.take_users_tab = [](std::shared_ptr<OperationContext> context,
                               std::int64_t tab) -> awaitable<std::expected<void, std::string>> {
    auto taking = front::take_users_tab(hub_of(*context), context, tab);
    co_return co_await std::move(taking);
  };
  services.bring_forward = [desktop](std::shared_ptr<OperationContext> context, std::int64_t tab) -> awaitable<json> {
    json answer = json::object();
    auto bringing = front::bring_browser_forward(hub_of(*context), desktop_of(desktop), tab, context, "", answer);
    co_await std::move(bringing);
    co_return answer;
  };
  services.record_last_view = [](const std::string& viewer, std::int64_t tab, const json& page) {
    if (auto view = page_view::parse_page(page)) page_changes::remember_view(viewer, tab, *view);
  };
  services.has_last_view = [](const std::string& viewer, std::int64_t tab, const std::string& url) {
    return page_changes::has_remembered_view(viewer, tab, url);
  };
  services.since_last_view = [](const std::string& viewer, std::int64_t tab, const json& page) -> std::optional<json> {
    auto view = page_view::parse_page(page);
    if (!view) return std::nullopt;
    return page_changes::since_last_view(viewer, tab, *view);
  };
  services.changed_since_last_look = [](const std::string& viewer, std::int64_t tab, const std::string& stamp) {
    return act::seen_other_document(viewer, tab, stamp);
  };
  set_page_services(std::move(services));

  session_tab::WindowOperation dispatch = [](std::string action, std::shared_ptr<OperationContext> context,
                                             json params) -> awaitable<std::expected<json, std::string>> {
    auto running = run_browser_operation(std::move(action), std::move(context), std::move(params));
    co_return co_await std::move(running);
  };
  install_operation_runner(std::make_shared<session_tab::SessionTabRunner>(hub::BrowserHub::instance(), std::move(dispatch)));
}

}  // namespace app_lib::companion_core::korvel_browser
