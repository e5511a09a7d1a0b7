#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"

#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/net/url.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::korvel_browser::tab_ids {

namespace {

using json = nlohmann::json;

struct TabRecord {
  std::string owner_key;
  std::int64_t tab = 0;
  std::string title;
  std::string url;
  std::deque<std::pair<std::string, std::string>> snapshots;  // (identity key, snapshot id), newest first
  base::async::Clock::TimePoint last_used{};
  bool user_tab = false;
  bool worked_in = false;
  bool taken_back = false;
};

struct OwnerTab {
  std::string owner;
  std::int64_t tab;
  bool operator==(const OwnerTab&) const = default;
};
struct OwnerTabHash {
  std::size_t operator()(const OwnerTab& k) const {
    return std::hash<std::string>()(k.owner) ^ (std::hash<std::int64_t>()(k.tab) * 0x9e3779b97f4a7c15ull);
  }
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, TabRecord> records;
  std::unordered_map<OwnerTab, std::string, OwnerTabHash> by_tab;
  std::unordered_map<std::string, std::string> by_snapshot;
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr std::string_view kWindowPrefix = "browser:";

std::string new_uuid() {
  auto id = base::text::random_uuid();
  if (!id) throw std::runtime_error("the system's random generator failed");
  return id->canonical();
}

// Registry locked.
std::string ensure_tab_record(Registry& r, const std::string& owner, std::int64_t tab, const std::string& title,
                              const std::string& url) {
  const auto now = base::async::real_clock().now();
  if (auto it = r.by_tab.find({owner, tab}); it != r.by_tab.end()) {
    TabRecord& rec = r.records.at(it->second);
    if (!url.empty()) {
      rec.title = title;
      rec.url = url;
    }
    rec.last_used = now;
    return it->second;
  }
  if (r.records.size() >= kMaxRecords) {
    auto oldest = r.records.begin();
    for (auto it = r.records.begin(); it != r.records.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    r.by_tab.erase({oldest->second.owner_key, oldest->second.tab});
    for (const auto& [key, snapshot] : oldest->second.snapshots) r.by_snapshot.erase(snapshot);
    r.records.erase(oldest);
  }
  std::string uuid = new_uuid();
  r.by_tab[{owner, tab}] = uuid;
  r.records[uuid] = TabRecord{owner, tab, title, url, {}, now, false, false};
  return uuid;
}

struct ParsedOwner {
  std::string viewer;
  std::uint32_t browser_number = 0;
  HostKey host;
};

template <class T>
std::optional<T> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<ParsedOwner> parse_owner(std::string_view key) {
  const auto at = key.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  ParsedOwner out;
  out.viewer = std::string(key.substr(0, at));
  std::string_view rest = key.substr(at + 1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = decimal<std::uint32_t>(rest.substr(0, colon));
  if (!number) return std::nullopt;
  out.browser_number = *number;
  rest = rest.substr(colon + 1);
  if (rest.starts_with("profile:")) {
    out.host = std::string(rest.substr(8));
  } else if (rest.starts_with("connection:")) {
    auto connection = decimal<std::uint64_t>(rest.substr(11));
    if (!connection) return std::nullopt;
    out.host = *connection;
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string owner_key(std::string_view viewer, std::uint32_t browser_number, const HostKey& host) {
  if (const auto* profile = std::get_if<std::string>(&host))
    return fmt::format("{}@{}:profile:{}", viewer, browser_number, *profile);
  return fmt::format("{}@{}:connection:{}", viewer, browser_number, std::get<std::uint64_t>(host));
}

void add_element_ids(json& value, const std::string& snapshot_id) {
  if (value.is_array()) {
    for (auto& item : value) add_element_ids(item, snapshot_id);
    return;
  }
  if (!value.is_object()) return;
  auto role = value.find("role");
  auto id = value.find("id");
  if (role != value.end() && role->is_string() && role->get_ref<const std::string&>().size() >= 2 &&
      role->get_ref<const std::string&>().starts_with("AX") && id != value.end() &&
      (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
    value["element_id"] = fmt::format("dom:{}:{}", snapshot_id, id->get<std::uint64_t>());
  }
  for (auto& [key, member] : value.items()) add_element_ids(member, snapshot_id);
}

void assign_tab_ids(const std::string& owner, std::int64_t tab, const std::string& title, const std::string& url,
                    const std::optional<PageIdentity>& identity, json& reply) {
  std::string uuid;
  std::optional<std::string> snapshot;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    uuid = ensure_tab_record(r, owner, tab, title, url);
    TabRecord& rec = r.records.at(uuid);
    rec.user_tab = false;
    rec.worked_in = true;
    if (identity) {
      const std::string key = identity->document.substr(0, identity->document.find(':')) + "\n" + identity->numbering;
      auto found = std::find_if(rec.snapshots.begin(), rec.snapshots.end(), [&](const auto& s) { return s.first == key; });
      if (found != rec.snapshots.end()) {
        auto entry = *found;
        rec.snapshots.erase(found);
        rec.snapshots.push_front(std::move(entry));
      } else {
        std::string id = new_uuid();
        rec.snapshots.emplace_front(key, id);
        r.by_snapshot[id] = uuid;
        if (rec.snapshots.size() > kMaxSnapshots) {
          r.by_snapshot.erase(rec.snapshots.back().second);
          rec.snapshots.pop_back();
        }
      }
      snapshot = rec.snapshots.front().second;
    }
  }
  if (!reply.is_object()) return;
  reply["window_id"] = std::string(kWindowPrefix) + uuid;
  if (snapshot) {
    for (auto& [key, member] : reply.items()) add_element_ids(member, *snapshot);
    reply["snapshot_id"] = *snapshot;
  }
}

std::string window_id_for_tab(const std::string& owner, std::int64_t tab, const std::string& title,
                              const std::string& url, bool user_tab) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string uuid = ensure_tab_record(r, owner, tab, title, url);
  TabRecord& rec = r.records.at(uuid);
  const bool worked = rec.worked_in;
  rec.worked_in = worked || !user_tab;
  rec.user_tab = user_tab && !worked;
  return std::string(kWindowPrefix) + uuid;
}

std::optional<std::int64_t> tab_for_window_id(const std::string& owner, std::string_view window_id) {
  if (!window_id.starts_with(kWindowPrefix)) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.records.find(std::string(window_id.substr(kWindowPrefix.size())));
  if (it == r.records.end() || it->second.owner_key != owner) return std::nullopt;
  return it->second.tab;
}

void mark_taken_over(const std::string& owner, std::int64_t tab) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_tab.find({owner, tab});
  if (it == r.by_tab.end()) return;
  TabRecord& rec = r.records.at(it->second);
  rec.user_tab = false;
  rec.worked_in = true;
}

void mark_taken_back(const std::string& owner, std::int64_t tab) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_tab.find({owner, tab});
  if (it == r.by_tab.end()) return;
  r.records.at(it->second).taken_back = true;
}

bool taken_back_by_user(const std::string& owner, std::int64_t tab) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_tab.find({owner, tab});
  if (it == r.by_tab.end()) return false;
  return r.records.at(it->second).taken_back;
}

std::expected<std::optional<std::string>, std::string> read_id_param(const json* value, std::string_view name) {
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (value->is_string() && !value->get_ref<const std::string&>().empty())
    return std::optional<std::string>(value->get<std::string>());
  return std::unexpected(fmt::format("{} must be an id from an earlier reply", name));
}

std::expected<std::optional<TabTarget>, std::string> resolve_tab_target(json& params,
                                                                        const std::optional<std::string>& viewer) {
  if (!params.is_object()) return std::optional<TabTarget>{};
  std::optional<json> window_value, snapshot_value;
  if (auto it = params.find("window_id"); it != params.end()) {
    window_value = std::move(*it);
    params.erase(it);
  }
  if (auto it = params.find("snapshot_id"); it != params.end()) {
    snapshot_value = std::move(*it);
    params.erase(it);
  }
  auto window = read_id_param(window_value ? &*window_value : nullptr, "window_id");
  if (!window) return std::unexpected(window.error());
  auto snapshot = read_id_param(snapshot_value ? &*snapshot_value : nullptr, "snapshot_id");
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*window && !*snapshot) return std::optional<TabTarget>{};
  if (!viewer) return std::unexpected(std::string("window_id and snapshot_id need the agent session's viewer"));
  if (*window && !(*window)->starts_with(kWindowPrefix))
    return std::unexpected(std::string("window_id must be a browser: tab id"));
  constexpr std::string_view kUnknownTab = "unknown browser tab id: it is from another path or too old; list the tabs again";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<std::string> uuid;
  if (*window) {
    uuid = (*window)->substr(kWindowPrefix.size());
    if (!r.records.contains(*uuid)) return std::unexpected(std::string(kUnknownTab));
  }
  if (*snapshot) {
    auto it = r.by_snapshot.find(**snapshot);
    if (it == r.by_snapshot.end()) return std::unexpected(std::string("unknown snapshot_id: read the page again"));
    if (uuid && *uuid != it->second) return std::unexpected(std::string("window_id and snapshot_id name different tabs"));
    uuid = it->second;
  }
  const TabRecord& rec = r.records.at(*uuid);
  auto owner = parse_owner(rec.owner_key);
  if (!owner) return std::unexpected(std::string(kUnknownTab));
  if (owner->viewer != *viewer) return std::unexpected(std::string("this browser tab id belongs to another agent session"));
  return std::optional<TabTarget>(TabTarget{owner->host, owner->browser_number, rec.tab, rec.title, rec.url, rec.user_tab});
}

bool page_reachable(std::string_view url) {
  auto parsed = base::net::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  const std::string path = parsed->target.substr(0, parsed->target.find('?'));
  auto under = [&](std::string_view prefix) { return path == prefix || path.starts_with(std::string(prefix) + "/"); };
  if (parsed->host == "chromewebstore.google.com") return false;
  if (parsed->host == "chrome.google.com" && under("/webstore")) return false;
  if (parsed->host == "microsoftedge.microsoft.com" && under("/addons")) return false;
  return true;
}

std::vector<std::string> seen_documents(const std::string& owner, std::int64_t tab) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  auto it = r.by_tab.find({owner, tab});
  if (it == r.by_tab.end()) return out;
  for (const auto& [key, snapshot] : r.records.at(it->second).snapshots) out.push_back(key.substr(0, key.find('\n')));
  return out;
}

void clear_tab_ids() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.records.clear();
  r.by_tab.clear();
  r.by_snapshot.clear();
}

std::size_t tab_record_count() {
  std::lock_guard lock(registry().mutex);
  return registry().records.size();
}

}  // namespace app_lib::companion_core::korvel_browser::tab_ids
