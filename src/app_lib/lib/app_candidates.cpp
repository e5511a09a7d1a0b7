#include "app_lib/lib/app_candidates.hpp"

#include <nlohmann/json.hpp>

#include "app_lib/claude_app_process.hpp"
#include "base/json/text.hpp"

namespace app_lib::lib {

std::string app_candidates_text(const std::vector<const AppRecord*>& apps) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < apps.size() && i < kMaxAppCandidates; ++i) {
    const AppRecord& app = *apps[i];
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["name"] = app.name;
    const std::string bundle = app.bundle_id.value_or("");
    if (!bundle.empty()) c["bundle_id"] = bundle;
    if (!app.path.empty() && app.path != bundle) c["path"] = app.path;
    list.push_back(std::move(c));
  }
  return "app_candidates: " + list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::size_t, std::string> choose_app_by_name(const std::vector<AppRecord>& apps, std::string_view query,
                                                           const std::function<bool(std::size_t)>& running) {
  using claude_app_process::lower_unicode;
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const auto& app = apps[i];
    if (lower_unicode(app.name) == query || (app.bundle_id && lower_unicode(*app.bundle_id) == query))
      matches.push_back(i);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    const std::string first = apps[matches.front()].bundle_id.value_or("");
    bool one_package = !first.empty();
    for (std::size_t i : matches) one_package = one_package && apps[i].bundle_id.value_or("") == first;
    if (one_package) {
      for (std::size_t i : matches)
        if (running && running(i)) return i;
      return matches.front();
    }
    std::vector<const AppRecord*> listed;
    for (std::size_t i : matches) listed.push_back(&apps[i]);
    return std::unexpected(app_candidates_text(listed));
  }
  if (apps.empty()) return std::unexpected("no app found matching " + base::json::quote(query));
  std::vector<const AppRecord*> listed;
  for (const auto& app : apps) listed.push_back(&app);
  return std::unexpected(app_candidates_text(listed));
}

}  // namespace app_lib::lib
