#include "app_lib/desktop_update/desktop_update.hpp"

#include "base/json/record.hpp"

namespace app_lib::desktop_update {

constexpr auto json_record(const DesktopUpdateInfo*) {
  using T = DesktopUpdateInfo;
  namespace j = base::json;
  return j::record<T>("DesktopUpdateInfo", j::field<&T::version>("version"), j::field<&T::body>("body"),
                      j::field<&T::critical>("critical"));
}

bool manifest_is_critical(const base::json::Value& raw_json) {
  if (!raw_json.is_object()) return false;
  auto it = raw_json.find("critical");
  return it != raw_json.end() && it->is_boolean() && it->get<bool>();
}

DesktopUpdateInfo update_info(const Update& update) {
  return DesktopUpdateInfo{update.version, update.body, manifest_is_critical(update.raw_json)};
}

base::json::Ordered to_json(const DesktopUpdateInfo& info) { return base::json::to_json(info); }

std::string update_info_payload(const std::optional<DesktopUpdateInfo>& info) {
  if (!info) return "null";
  return base::json::to_text(*info);
}

std::uint64_t DesktopUpdate::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void DesktopUpdate::clear() {
  std::lock_guard lock(mutex_);
  offered_.reset();
  downloaded_.reset();
  ++generation_;
}

std::pair<std::optional<Update>, std::uint64_t> DesktopUpdate::take_offered() {
  std::lock_guard lock(mutex_);
  std::optional<Update> out = std::move(offered_);
  offered_.reset();
  return {std::move(out), generation_};
}

std::optional<DesktopUpdate::Downloaded> DesktopUpdate::take_downloaded() {
  std::lock_guard lock(mutex_);
  std::optional<Downloaded> out = std::move(downloaded_);
  downloaded_.reset();
  return out;
}

void DesktopUpdate::drop_offered(std::uint64_t seen_generation) {
  std::lock_guard lock(mutex_);
  if (generation_ == seen_generation) offered_.reset();
}

std::optional<Update> DesktopUpdate::offered() const {
  std::lock_guard lock(mutex_);
  return offered_;
}

std::optional<DesktopUpdate::Downloaded> DesktopUpdate::downloaded() const {
  std::lock_guard lock(mutex_);
  return downloaded_;
}

void keep_offered_update(DesktopUpdate& state, std::uint64_t seen_generation, Update update) {
  std::lock_guard lock(state.mutex_);
  if (state.generation_ != seen_generation) return;
  state.offered_ = std::move(update);
}

std::expected<void, std::string> check_preview_unchanged(DesktopUpdate& state, std::uint64_t seen_generation,
                                                         Update update, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(state.mutex_);
  if (state.generation_ != seen_generation) return std::unexpected(std::string(kPreviewChangedText));
  state.downloaded_.emplace(std::move(update), std::move(bytes));
  return {};
}

}  // namespace app_lib::desktop_update
