#include "app_lib/companion_core/korvel_browser/reports.hpp"

#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"

namespace app_lib::companion_core::korvel_browser::reports {

namespace {

using nlohmann::json;

bool verified(const json& r) {
  if (!r.is_object()) return false;
  auto s = r.find("status");
  return s != r.end() && s->is_string() && *s == "verified";
}

const json* text_member(const json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

void add_value_notes(const json& results, json& answer) {
  if (!results.is_array() || !answer.is_object()) return;
  for (const auto& [via, key] : {std::pair{"value_setter", "set_directly"}, std::pair{"dropped", "dropped_on"}}) {
    json list = json::array();
    for (const json& r : results) {
      if (!verified(r)) continue;
      const json* v = text_member(r, "via");
      auto target = r.find("target");
      if (v && *v == via && target != r.end()) list.push_back(*target);
    }
    if (!list.empty()) answer[key] = std::move(list);
  }
  json set_to = json::array(), tooltips = json::array();
  for (const json& r : results) {
    if (!verified(r)) continue;
    const json* target = text_member(r, "target");
    if (const json* set = text_member(r, "set"); target && set)
      set_to.push_back(target->get<std::string>() + " = " + set->get<std::string>());
    if (const json* tip = text_member(r, "tooltip")) {
      std::string t = tabs::clean_agent_text(tip->get_ref<const std::string&>(), 120);
      if (target && !target->get_ref<const std::string&>().empty()) t = target->get<std::string>() + ": " + t;
      tooltips.push_back(std::move(t));
    }
  }
  if (!set_to.empty()) answer["set_to"] = std::move(set_to);
  if (!tooltips.empty()) answer["tooltips"] = std::move(tooltips);
}

boost::asio::awaitable<std::expected<json, std::string>> closed_tab_report(std::shared_ptr<hub::BrowserHub> hub,
                                                                         page_view::PageContext context,
                                                                         std::optional<std::int64_t> opener,
                                                                         std::shared_ptr<OperationContext> operation,
                                                                         json report, bool session_tab) {
  auto listing = tabs::tabs_field(hub, operation);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(list.error());
  std::optional<std::size_t> chosen;
  std::string_view text = kCurrentClosed;
  const char* entry_key = "current_tab";
  if (opener) {
    for (std::size_t i = 0; i < list->size(); ++i)
      if ((*list)[i].id == *opener) {
        chosen = i;
        text = kOpenerClosed;
        entry_key = "opener_tab";
        break;
      }
  }
  if (!chosen)
    for (std::size_t i = 0; i < list->size(); ++i)
      if ((*list)[i].active) {
        chosen = i;
        break;
      }
  report["closed"] = std::string(text);
  if (chosen) {
    json entries = tabs::agent_tab_entries(operation->owner_key, *list);
    if (entries.is_array() && *chosen < entries.size()) report[entry_key] = entries[*chosen];
    if (session_tab) {
      const auto& tab = (*list)[*chosen];
      operations::remember_session_tab(operation->owner_key, tab.id, tab.title, tab.url);
    }
  }
  operations::write_page_events(context, report);
  co_return report;
}

}  // namespace app_lib::companion_core::korvel_browser::reports
