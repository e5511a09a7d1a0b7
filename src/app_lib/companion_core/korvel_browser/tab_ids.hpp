#pragma once
// The agents' own ids of browser tabs: "browser:" + a UUID per (owner key, extension tab), a
// snapshot id per page identity seen in that tab (its last eight), element ids
// "dom:{snapshot id}:{row id}"; and the reading of the ids agents send back.
//
// Thread contract: every function may be called from any thread; one mutex guards the registry
// for the whole of each call, and nothing is called out while it is held.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"

namespace app_lib::companion_core::korvel_browser::tab_ids {

inline constexpr std::size_t kMaxRecords = 1024;
inline constexpr std::size_t kMaxSnapshots = 8;

// A page's identity as a page view reads it.
struct PageIdentity {
  std::string document;
  std::string numbering;
};

// "{viewer}@{browser number}:profile:{id}" or "...:connection:{number}".
std::string owner_key(std::string_view viewer, std::uint32_t browser_number, const HostKey& host);

// Writes window_id, and with an identity snapshot_id and element ids, into the agent's reply.
void assign_tab_ids(const std::string& owner_key, std::int64_t tab, const std::string& title, const std::string& url,
                    const std::optional<PageIdentity>& identity, nlohmann::json& reply);
// The window id of a listed tab; a user's tab stays one until the agent has worked in it.
std::string window_id_for_tab(const std::string& owner_key, std::int64_t tab, const std::string& title,
                              const std::string& url, bool user_tab);
// The extension's tab of a window id under exactly this owner key.
std::optional<std::int64_t> tab_for_window_id(const std::string& owner_key, std::string_view window_id);
// The agent took over the user's tab: it is the agent's now (no record is made).
void mark_taken_over(const std::string& owner_key, std::int64_t tab);
// The user took the tab back from this owner key's agent (the extension said so).
void mark_taken_back(const std::string& owner_key, std::int64_t tab);
bool taken_back_by_user(const std::string& owner_key, std::int64_t tab);

void add_element_ids(nlohmann::json& value, const std::string& snapshot_id);
// No id (absent or null), the id, or "{name} must be an id from an earlier reply".
std::expected<std::optional<std::string>, std::string> read_id_param(const nlohmann::json* value, std::string_view name);
// Takes window_id and snapshot_id out of the params and answers the tab they name.
std::expected<std::optional<TabTarget>, std::string> resolve_tab_target(nlohmann::json& params,
                                                                        const std::optional<std::string>& viewer);
// False for addresses the extension cannot work in (not http(s), the extension stores).
bool page_reachable(std::string_view url);

// The documents (each up to its first ":") of the page identities last seen in the owner key's
// tab, newest first; empty without a record.
std::vector<std::string> seen_documents(const std::string& owner_key, std::int64_t tab);

void clear_tab_ids();  // for tests
std::size_t tab_record_count();

}  // namespace app_lib::companion_core::korvel_browser::tab_ids
