#include "app_lib/companion_core/korvel_browser/settings.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::korvel_browser::settings {

namespace fs = std::filesystem;

constexpr auto json_choices(const Lane*) { return base::json::choices("yours", "korvel"); }
KORVEL_JSON_HOOKS(Lane)

namespace {

struct Record {
  Lane lane = Lane::yours;
  std::uint32_t version = 0;
};
struct SwitchRecord {
  bool enabled = false;
  std::uint32_t version = 0;
};
struct DisconnectedRecord {
  std::vector<BrowserId> browsers;
  std::uint32_t version = 0;
};

constexpr auto json_record(const Record*) {
  namespace j = base::json;
  return j::record<Record>("Record", j::field<&Record::lane>("lane"), j::field<&Record::version>("version"))
      .deny_unknown_fields();
}
constexpr auto json_record(const SwitchRecord*) {
  namespace j = base::json;
  return j::record<SwitchRecord>("SwitchRecord", j::field<&SwitchRecord::enabled>("enabled"),
                                 j::field<&SwitchRecord::version>("version"))
      .deny_unknown_fields();
}
constexpr auto json_record(const DisconnectedRecord*) {
  namespace j = base::json;
  return j::record<DisconnectedRecord>("DisconnectedRecord", j::field<&DisconnectedRecord::browsers>("browsers"),
                                       j::field<&DisconnectedRecord::version>("version"))
      .deny_unknown_fields();
}

std::mutex dir_mutex;
std::optional<fs::path> dir_value;

std::set<BrowserId> widened(BrowserId id) {
  switch (id) {
    case BrowserId::chrome:
      return {BrowserId::chrome, BrowserId::chrome_beta, BrowserId::chrome_dev, BrowserId::chrome_canary};
    case BrowserId::edge:
      return {BrowserId::edge, BrowserId::edge_beta, BrowserId::edge_dev, BrowserId::edge_canary};
    case BrowserId::brave:
      return {BrowserId::brave, BrowserId::brave_beta, BrowserId::brave_nightly};
    default:
      return {id};
  }
}

}  // namespace

std::string_view text_form(Lane lane) { return lane == Lane::korvel ? "korvel" : "yours"; }
std::string_view display_form(Lane lane) { return lane == Lane::korvel ? "Korvel" : "Yours"; }

std::set<BrowserId> all_browsers() {
  std::set<BrowserId> all;
  for (int i = 0; i <= static_cast<int>(BrowserId::dia); ++i) all.insert(static_cast<BrowserId>(i));
  return all;
}

bool remember_app_data_dir_path(const fs::path& dir) {
  std::lock_guard lock(dir_mutex);
  if (dir_value) return false;
  dir_value = dir;
  return true;
}

std::optional<fs::path> app_data_dir() {
  std::lock_guard lock(dir_mutex);
  return dir_value;
}

void remember_app_data_dir(const shell::App& app) {
  if (app_data_dir()) return;
  auto dir = platform::known_folders().app_local_data_dir(app.config().identifier);
  if (!dir) {
    base::log::warn(kLogTarget, "korvel browser: no local app data directory: {}", dir.error());
    return;
  }
  remember_app_data_dir_path(*dir);
}

std::expected<fs::path, std::string> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(std::string(kDirUnknown));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("create app data dir: " + ec.message());
  return *dir;
}

std::string render_settings(const nlohmann::ordered_json& record) { return record.dump(2); }

std::expected<void, std::string> write_settings_file(const fs::path& target, const nlohmann::ordered_json& record) {
  std::string text;
  try {
    text = render_settings(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  static std::atomic<std::uint64_t> counter{0};
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path temporary =
      folder / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  auto write_failure = [&](int error) {
    ::unlink(temporary.c_str());
    return std::unexpected("write korvel browser setting: " + base::fs::system_error_text(error));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("write korvel browser setting: " + base::fs::system_error_text(errno));
  if (!base::fs::write_all(fd, text) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return write_failure(error);
  }
  if (::close(fd) != 0) return write_failure(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("save korvel browser setting: " + base::fs::system_error_text(error));
  }
  // The new name must survive a crash too.
  if (auto synced = base::fs::sync_folder(folder); !synced)
    base::log::warn(kLogTarget, "korvel browser: flush {}: {}", folder.string(), synced.error());
  return {};
}

Lane read_lane_settings() {
  auto dir = app_data_dir();
  if (!dir) return Lane::yours;
  auto text = base::fs::read_file(*dir / kLaneFile, 1 << 20);
  if (!text) return Lane::yours;
  if (auto record = base::json::read_text<Record>(*text)) return record->version == 2 ? record->lane : Lane::yours;
  if (auto old = base::json::read_text<SwitchRecord>(*text))
    return old->version == 1 && old->enabled ? Lane::korvel : Lane::yours;
  return Lane::yours;
}

std::expected<void, std::string> write_lane_settings(Lane lane) {
  auto dir = ensure_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  nlohmann::ordered_json record;
  record["lane"] = text_form(lane);
  record["version"] = 2;
  if (auto written = write_settings_file(*dir / kLaneFile, record); !written) return written;
  base::log::info(kLogTarget, "korvel browser: lane set to {}", display_form(lane));
  return {};
}

std::set<BrowserId> load_disconnected_file(const fs::path& path) {
  auto text = base::fs::read_file(path, 1 << 20);
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::NotFound) return {};
    if (text.error().kind == base::fs::ReadFailure::Kind::Io) {
      base::log::warn(kLogTarget, "korvel browser: disconnected extensions unreadable, all kept out: {}",
                      text.error().message);
      return all_browsers();
    }
  }
  std::optional<DisconnectedRecord> record;
  if (text) {
    if (auto read = base::json::read_text<DisconnectedRecord>(*text)) record = std::move(*read);
  }
  if (!record || (record->version != 1 && record->version != 2)) {
    base::log::warn(kLogTarget, "korvel browser: disconnected extensions malformed, all kept out");
    return all_browsers();
  }
  std::set<BrowserId> out;
  for (BrowserId id : record->browsers) {
    if (record->version == 1) {
      out.merge(widened(id));
    } else {
      out.insert(id);
    }
  }
  return out;
}

std::set<BrowserId> read_disconnected_extensions() {
  auto dir = app_data_dir();
  if (!dir) return {};
  return load_disconnected_file(*dir / kDisconnectedFile);
}

std::expected<std::set<BrowserId>, std::string> write_disconnected_extensions(BrowserId browser, bool disconnected) {
  auto dir = ensure_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / kDisconnectedFile;
  std::set<BrowserId> set = load_disconnected_file(path);
  if (disconnected) {
    set.insert(browser);
  } else {
    set.erase(browser);
  }
  nlohmann::ordered_json record;
  record["browsers"] = nlohmann::ordered_json::array();
  for (BrowserId id : set) record["browsers"].push_back(korvel_browser::text_form(id));
  record["version"] = 2;
  if (auto written = write_settings_file(path, record); !written) return std::unexpected(written.error());
  base::log::info(kLogTarget, "korvel browser: extension in {} disconnected={}", log_form(browser),
                  disconnected ? "true" : "false");
  return set;
}

}  // namespace app_lib::companion_core::korvel_browser::settings
