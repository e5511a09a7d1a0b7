#pragma once
// What changed between two views of one page, and the view memory: the last page view shown to
// each agent in each tab (32 views, newest first), so a second look at the same document gives
// the agent the changes since its last view instead of the whole page.
//
// Thread contract: every function may be called from any thread; one mutex guards the memory for
// the whole of each call (since_last_view holds it while it compares), never across a wait.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/page_view.hpp"

namespace app_lib::companion_core::korvel_browser::page_changes {

inline constexpr std::size_t kMaxViews = 32;
inline constexpr std::size_t kMaxChangedRows = 60;

// The change record; none when more than 60 rows were added or changed. Rows among `quiet` count
// as changed only when their invalid, enabled or expanded marks changed.
std::optional<nlohmann::json> diff_page_views(const page_view::PageView& earlier, const page_view::PageView& later,
                                              const std::unordered_set<std::uint64_t>& quiet);

void remember_view(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab,
                   const page_view::PageView& view);
bool has_remembered_view(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab,
                         const std::string& url);
// The changes since the agent's last view of this very document (remembering the new view), or
// none: the caller then shows the whole page and remembers it.
std::optional<nlohmann::json> since_last_view(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab,
                                              const page_view::PageView& view);

void clear_view_memory();  // for tests

}  // namespace app_lib::companion_core::korvel_browser::page_changes
