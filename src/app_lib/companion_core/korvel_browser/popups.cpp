#include "app_lib/companion_core/korvel_browser/popups.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::korvel_browser {

namespace {

std::mutex app_mutex;
std::unique_ptr<shell::App> app_handle;

std::uint64_t system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}
std::atomic<std::uint64_t (*)()> clock_fn{&system_seconds};
std::atomic<std::uint64_t> last_hint{0};

void emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(app_mutex);
  if (app_handle) (void)app_handle->emit(event, payload);
}

bool has_app() {
  std::lock_guard lock(app_mutex);
  return app_handle != nullptr;
}

}  // namespace

void remember_app_handle(const shell::App& app) {
  std::lock_guard lock(app_mutex);
  if (!app_handle) app_handle = std::make_unique<shell::App>(app);
}

namespace popups {

namespace {

struct Record {
  bool close = false;
  std::uint32_t version = 0;
};
struct Hint {
  std::uint64_t hinted_at = 0;
  std::uint32_t shown = 0;
  std::uint32_t version = 0;
};
constexpr auto json_record(const Record*) {
  namespace j = base::json;
  return j::record<Record>("Record", j::field<&Record::close>("close"), j::field<&Record::version>("version"))
      .deny_unknown_fields();
}
constexpr auto json_record(const Hint*) {
  namespace j = base::json;
  return j::record<Hint>("HintRecord", j::field<&Hint::hinted_at>("hinted_at"), j::field<&Hint::shown>("shown"),
                         j::field<&Hint::version>("version"))
      .deny_unknown_fields();
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

void set_clock_for_tests(std::uint64_t (*now_seconds)()) { clock_fn = now_seconds; }

bool valid_site(const nlohmann::json& site) {
  if (!site.is_string()) return false;
  const auto& text = site.get_ref<const std::string&>();
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool read_close_popups() {
  auto dir = settings::app_data_dir();
  if (!dir) return false;
  auto text = base::fs::read_file(*dir / kPopupsFile, 1 << 20);
  if (!text) return false;
  auto record = base::json::read_text<Record>(*text);
  return record && record->version == 1 && record->close;
}

std::expected<void, std::string> write_close_popups(bool on) {
  auto dir = settings::ensure_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  nlohmann::ordered_json record;
  record["close"] = on;
  record["version"] = 1;
  if (auto written = settings::write_settings_file(*dir / kPopupsFile, record); !written) return written;
  base::log::info(kLogTarget, "korvel browser: closing cookie banners and pop-ups turned {}", on ? "on" : "off");
  emit("korvel://browser-close-popups-changed", on);
  return {};
}

std::optional<HintRecord> read_popups_hint(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  auto record = base::json::read_text<Hint>(*text);
  if (!record || record->version != 1) return std::nullopt;
  return HintRecord{record->hinted_at, record->shown};
}

bool popups_hint_due(std::uint64_t now_seconds) {
  auto dir = settings::app_data_dir();
  if (!dir) return false;
  auto record = read_popups_hint(*dir / kHintFile);
  if (!record) return true;
  if (record->shown > 2) return false;
  const std::uint64_t since = now_seconds > record->hinted_at ? now_seconds - record->hinted_at : 0;
  return since >= 259'200;
}

nlohmann::json popup_policy(nlohmann::json params) {
  if (!params.is_object()) return params;
  if (read_close_popups()) {
    params["popups"] = true;
  } else if (popups_hint_due(clock_fn.load()())) {
    params["spot_popups"] = true;
  }
  return params;
}

std::expected<void, std::string> mark_popup_hint_shown() {
  auto dir = settings::app_data_dir();
  if (!dir) return std::unexpected(std::string(settings::kDirUnknown));
  const std::uint64_t now = clock_fn.load()();
  auto previous = read_popups_hint(*dir / kHintFile);
  std::uint32_t shown = 1;
  if (previous)
    shown = previous->shown == std::numeric_limits<std::uint32_t>::max() ? previous->shown : previous->shown + 1;
  nlohmann::ordered_json record;
  record["hinted_at"] = now;
  record["shown"] = shown;
  record["version"] = 1;
  return settings::write_settings_file(*dir / kHintFile, record);
}

void on_popup_seen(const nlohmann::json& report) {
  const nlohmann::json* site = nullptr;
  if (report.is_object())
    if (auto it = report.find("site"); it != report.end()) site = &*it;
  if (site == nullptr || !valid_site(*site)) {
    base::log::warn(kLogTarget, "korvel browser: a pop-up sighting that was not one ignored");
    return;
  }
  const std::uint64_t now = clock_fn.load()();
  if (read_close_popups()) return;
  if (!popups_hint_due(now)) return;
  std::uint64_t last = last_hint.load();
  const std::uint64_t since = now > last ? now - last : 0;
  if (since < kHintSpacingSeconds) return;
  if (!last_hint.compare_exchange_strong(last, now)) return;
  if (!has_app()) return;
  base::log::info(kLogTarget, "korvel browser: asked the app to tell the user closing cookie banners and pop-ups is there");
  nlohmann::ordered_json payload;
  payload["site"] = lower_ascii(site->get<std::string>());
  emit("korvel://browser-popup-hint", payload);
}

void on_popup_cleared(const nlohmann::json& report) {
  const nlohmann::json* how = nullptr;
  const nlohmann::json* site = nullptr;
  if (report.is_object()) {
    if (auto it = report.find("how"); it != report.end()) how = &*it;
    if (auto it = report.find("site"); it != report.end()) site = &*it;
  }
  const bool how_ok = how != nullptr && how->is_string() &&
                      (*how == "hidden" || *how == "closed" || *how == "refused");
  if (!how_ok || site == nullptr || !valid_site(*site)) {
    base::log::warn(kLogTarget, "korvel browser: a pop-up notice that was not one ignored");
    return;
  }
  nlohmann::ordered_json payload;
  payload["how"] = how->get<std::string>();
  payload["site"] = lower_ascii(site->get<std::string>());
  base::log::info(kLogTarget, "korvel browser: {} on a page", how->get<std::string>());
  emit("korvel://browser-popup-closed", payload);
}

}  // namespace popups
}  // namespace app_lib::companion_core::korvel_browser
