#pragma once
// Browser tab identities and the browser connection report. Listing a browser's tabs mints one
// short-lived identity per tab (a random UUID) for the execution that asked; activating a tab
// resolves it again. An identity lives while fewer than 30 whole seconds have passed since its
// listing; a new listing of the same browser by the same execution replaces the earlier ones.
//
// Thread contract: a TabRegistry may be used from any thread; every listing and lookup holds its
// one lock for the whole operation, so listings interleave only between whole listings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::desktop_actions {

// Who asked: an execution id and an optional second id; equal when both parts are.
struct ExecutionOwner {
  std::string execution_id;
  std::optional<std::string> cli_session_id;
  bool operator==(const ExecutionOwner&) const = default;
};

struct ListedTab {
  std::string text;
  std::uint64_t reference = 0;
  bool operator==(const ListedTab&) const = default;
};
struct ListedBrowserWindow {
  std::uint32_t handle = 0;
  std::vector<ListedTab> tabs;
};
// One browser's tab strips as read, and the key of the browser they belong to.
struct BrowserTabListing {
  std::string browser_key;
  std::vector<ListedBrowserWindow> windows;
};

struct ResolvedTab {
  std::uint32_t window = 0;
  ListedTab tab;
  std::string browser_key;
  bool operator==(const ResolvedTab&) const = default;
};

class TabRegistry {
 public:
  static constexpr std::chrono::seconds kLifetime{30};
  static constexpr std::size_t kMaxEntries = 2048;

  TabRegistry();  // on the real clock
  explicit TabRegistry(const base::async::Clock& clock);

  // Purges expired entries and this owner's earlier identities of the browser, then mints one
  // identity per tab in order while the registry holds fewer than 2048, writing each as `tab_id`
  // into the tab's object of `listing_json` (an array with one element per window whose `tabs`
  // array holds one object per tab). Tabs past the capacity get no identity.
  void list_browser_tabs(const BrowserTabListing& listing, const ExecutionOwner& owner, nlohmann::json& listing_json);

  // "unknown browser tab identity; list tabs again", "browser tab identity belongs to another
  // execution", "browser tab identity expired; list tabs again". Resolving does not consume.
  base::json::Result<ResolvedTab> resolve_browser_tab_identity(std::string_view tab_id, const ExecutionOwner& owner) const;

  std::size_t size() const;

 private:
  struct Entry {
    ExecutionOwner owner;
    std::chrono::steady_clock::time_point minted_at;
    std::string browser_key;
    std::uint32_t window = 0;
    ListedTab tab;
  };
  const base::async::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

// The process-wide registry.
TabRegistry& tab_registry();

// "Google Chrome", "Microsoft Edge", "Brave Browser" (exact): the stored name; else none.
std::optional<std::string_view> browser_display_names(std::string_view name);
// "unsupported browser: <app> (Chrome, Edge, Brave only on this platform; ...)"
std::string unsupported_browser_error(std::string_view app);

// get_browser_connection's parameters: only a window id "browser:<uuid>"; the id unchanged, or
// "browser connection requires only window_id" / "browser connection requires an owned browser:
// window_id" / "invalid browser tab identity".
base::json::Result<std::string> check_browser_connection_params(const base::json::Value& params);
nlohmann::json browser_connection_status(const std::optional<std::string>& app, std::string_view window_id,
                                         std::string_view status, std::string_view reason,
                                         const std::optional<std::string>& remedy);
// The report this platform answers: unsupported, platform_unsupported, no app.
nlohmann::json unsupported_browser_connection(std::string_view window_id);

}  // namespace app_lib::companion_core::desktop_actions
