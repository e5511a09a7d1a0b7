#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace {

constexpr std::string_view kOwnedPrefix = "browser:";
constexpr std::array<std::string_view, 3> kTabBrowsers = {"Google Chrome", "Microsoft Edge", "Brave Browser"};

}  // namespace

TabRegistry::TabRegistry() : TabRegistry(base::async::real_clock()) {}
TabRegistry::TabRegistry(const base::async::Clock& clock) : clock_(&clock) {}

void TabRegistry::list_browser_tabs(const BrowserTabListing& listing, const ExecutionOwner& owner,
                                    nlohmann::json& listing_json) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return now - e.minted_at >= kLifetime || (e.owner == owner && e.browser_key == listing.browser_key);
  });
  for (std::size_t w = 0; w < listing.windows.size(); ++w) {
    const ListedBrowserWindow& window = listing.windows[w];
    for (std::size_t t = 0; t < window.tabs.size(); ++t) {
      if (entries_.size() >= kMaxEntries) return;
      auto uuid = base::text::random_uuid();
      if (!uuid) return;  // no secure randomness: the rest stay without identity
      std::string id = uuid->canonical();
      entries_.insert_or_assign(id, Entry{owner, now, listing.browser_key, window.handle, window.tabs[t]});
      if (listing_json.is_array() && w < listing_json.size()) {
        nlohmann::json& tabs = listing_json[w]["tabs"];
        if (tabs.is_array() && t < tabs.size() && tabs[t].is_object()) tabs[t]["tab_id"] = std::move(id);
      }
    }
  }
}

base::json::Result<ResolvedTab> TabRegistry::resolve_browser_tab_identity(std::string_view tab_id, const ExecutionOwner& owner) const {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tab_id);
  if (it == entries_.end()) return std::unexpected(std::string("unknown browser tab identity; list tabs again"));
  const Entry& e = it->second;
  if (!(e.owner == owner)) return std::unexpected(std::string("browser tab identity belongs to another execution"));
  if (now - e.minted_at >= kLifetime) return std::unexpected(std::string("browser tab identity expired; list tabs again"));
  return ResolvedTab{e.window, e.tab, e.browser_key};
}

std::size_t TabRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TabRegistry& tab_registry() {
  static TabRegistry registry;
  return registry;
}

std::optional<std::string_view> browser_display_names(std::string_view name) {
  for (auto known : kTabBrowsers)
    if (known == name) return known;
  return std::nullopt;
}

std::string unsupported_browser_error(std::string_view app) {
  return fmt::format(
      "unsupported browser: {} (Chrome, Edge, Brave only on this platform; Safari has no Windows build, Arc and Dia "
      "tabs are not read on Windows, and Firefox exposes no tab list)",
      app);
}

base::json::Result<std::string> check_browser_connection_params(const base::json::Value& params) {
  auto holder = parse_window_params(params);
  if (!holder) return std::unexpected(std::string("browser connection requires only window_id"));
  const std::string& id = holder->window_id;
  if (id.size() < kOwnedPrefix.size() || !id.starts_with(kOwnedPrefix)) {
    return std::unexpected(std::string("browser connection requires an owned browser: window_id"));
  }
  if (!base::text::parse_uuid(std::string_view(id).substr(kOwnedPrefix.size()))) {
    return std::unexpected(std::string("invalid browser tab identity"));
  }
  return std::move(holder->window_id);
}

nlohmann::json browser_connection_status(const std::optional<std::string>& app, std::string_view window_id,
                                         std::string_view status, std::string_view reason,
                                         const std::optional<std::string>& remedy) {
  const bool ready = status == "ready";
  return nlohmann::json{
      {"status", status},
      {"reason", reason},
      {"remedy", remedy ? nlohmann::json(*remedy) : nlohmann::json(nullptr)},
      {"app", app ? nlohmann::json(*app) : nlohmann::json(nullptr)},
      {"window_id", window_id},
      {"lane", "browser_dom"},
      {"moves_system_cursor", false},
      {"no_input_dispatched", true},
      {"input_dispatched", false},
      {"capabilities",
       {{"scope", "owned_tab_document"},
        {"read", ready},
        {"act", ready},
        {"verification", "read_only_probe"},
        {"note", "Bridge availability only; each observation and action validates its own target and outcome."}}}};
}

nlohmann::json unsupported_browser_connection(std::string_view window_id) {
  return browser_connection_status(
      std::nullopt, window_id, "unsupported", "platform_unsupported",
      std::string("The owned-tab JavaScript bridge is available only on macOS. Use a fresh native UI observation on "
                  "supported platforms."));
}

}  // namespace app_lib::companion_core::desktop_actions
