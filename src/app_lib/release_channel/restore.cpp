#include "app_lib/release_channel/restore.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::release_channel::restore {
namespace {

constexpr std::string_view kRestoreLog = "app_lib::release_channel::restore";
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
constexpr std::size_t kMaxSnapshotBytes = 64 * 1024 * 1024;

std::mutex g_mutex;
bool g_computed = false;
std::optional<PendingRestore> g_pending;

std::optional<PendingRestore> compute(const shell::App& app, Channel current) {
  auto folder = channel_storage_dir(app);
  if (!folder) return std::nullopt;
  auto text = base::fs::read_file(*folder / kMarkerFile, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = read_marker(*text);
  if (!marker || marker->channel != current) return std::nullopt;
  std::map<std::string, std::string> data;
  auto snapshot = base::fs::read_file(*folder / (std::string(channel_text(current)) + ".json"), kMaxSnapshotBytes);
  if (snapshot) {
    auto read = read_snapshot(*snapshot);
    if (!read) return std::nullopt;
    data = std::move(*read);
  } else if (snapshot.error().kind != base::fs::ReadFailure::Kind::NotFound) {
    return std::nullopt;
  }
  return PendingRestore{marker->id, launch_id(), std::move(data)};
}

}  // namespace

bool valid_marker_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<Marker> read_marker(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  auto note_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  auto doc = nlohmann::json::parse(text, note_keys, false);
  if (doc.is_discarded() || !doc.is_object() || repeated) return std::nullopt;
  auto channel = doc.find("channel");
  auto id = doc.find("id");
  if (channel == doc.end() || id == doc.end() || !channel->is_string() || !id->is_string()) return std::nullopt;
  auto parsed = parse_channel(channel->get_ref<const std::string&>());
  if (!parsed || !valid_marker_id(id->get_ref<const std::string&>())) return std::nullopt;
  return Marker{*parsed, id->get<std::string>()};
}

std::string marker_text(const Marker& marker) {
  nlohmann::ordered_json doc;
  doc["channel"] = channel_text(marker.channel);
  doc["id"] = marker.id;
  return doc.dump();
}

std::optional<std::map<std::string, std::string>> read_snapshot(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> data;
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
    data[key] = value.get<std::string>();
  }
  return data;
}

std::string snapshot_text(const std::map<std::string, std::string>& data) {
  nlohmann::json doc = nlohmann::json::object();  // std::map keys: ascending byte order
  for (const auto& [key, value] : data) doc[key] = value;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string& launch_id() {
  static const std::string id = [] {
    auto uuid = base::text::random_uuid();
    // Without the system's generator the id still has to be a fixed, well-formed text.
    return uuid ? uuid->canonical() : std::string("00000000-0000-4000-8000-000000000000");
  }();
  return id;
}

std::optional<PendingRestore> pending_restore(const shell::App& app, Channel current) {
  std::lock_guard lock(g_mutex);
  if (!g_computed) {
    g_pending = compute(app, current);
    g_computed = true;
  }
  return g_pending;
}

std::string restore_script(const PendingRestore& pending) {
  const auto literal = [](std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string script = "(function(){try{var s=window.localStorage,k=";
  script += literal(kStorageKey);
  script += ",id=";
  script += literal(pending.marker_id);
  script += ";if((s.getItem(k)||\"\").split(\" \")[0]===id)return;var e=";
  script += snapshot_text(pending.data);
  script += ";s.clear();Object.keys(e).forEach(function(n){s.setItem(n,e[n]);});s.setItem(k,id+\" \"+";
  script += literal(pending.launch_id);
  script += ");}catch(_){}})();";
  return script;
}

void finish_restore(const shell::App& app) {
  {
    std::lock_guard lock(g_mutex);
    g_pending.reset();
    g_computed = true;
  }
  auto folder = channel_storage_dir(app);
  if (!folder) return;
  std::error_code ec;
  std::filesystem::remove(*folder / kMarkerFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    base::log::warn(kRestoreLog, "release channel: could not end the storage restore: {}", ec.message());
}

void reset_cache_for_tests() {
  std::lock_guard lock(g_mutex);
  g_pending.reset();
  g_computed = false;
}

}  // namespace app_lib::release_channel::restore
