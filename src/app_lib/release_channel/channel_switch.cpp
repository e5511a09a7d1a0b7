#include "app_lib/release_channel/channel_switch.hpp"

#include "app_lib/release_channel/restore.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/text/uuid.hpp"
#include "shell/app.hpp"
#include "shell/key_value_store.hpp"

namespace app_lib::release_channel::channel_switch {
namespace {

constexpr std::string_view kSwitchLog = "app_lib::release_channel::switch";

std::expected<void, std::string> write_creating_folder(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return base::fs::write_file_atomically(target, text);
}

}  // namespace

std::expected<void, std::string> save_channel_data(const std::filesystem::path& folder, Channel current,
                                                   Channel target, const Storage& storage,
                                                   std::string_view marker_id) {
  auto snapshot = folder / (std::string(channel_text(current)) + ".json");
  if (auto written = write_creating_folder(snapshot, restore::snapshot_text(storage)); !written)
    return std::unexpected("Could not save this channel's data: " + written.error());
  auto marker = restore::marker_text({target, std::string(marker_id)});
  if (auto written = write_creating_folder(folder / restore::kMarkerFile, marker); !written)
    return std::unexpected("Could not prepare the channel switch: " + written.error());
  return {};
}

std::expected<void, std::string> switch_from(shell::App app, std::string_view calling_label, Channel current,
                                             Channel target, const Storage& storage) {
  if (target == Channel::Local || current == Channel::Local || target == current)
    return std::unexpected(std::string(kCannotSwitch));
  auto folder = channel_storage_dir(app);
  if (!folder) return std::unexpected(folder.error());
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected("Could not prepare the channel switch: " + base::fs::system_error_text(uuid.error()));
  if (auto saved = save_channel_data(*folder, current, target, storage, uuid->canonical()); !saved) return saved;

  auto path = store_path(app);
  if (!path) return std::unexpected(path.error());
  auto store = shell::key_value_stores(app).open(*path);
  if (!store) return std::unexpected(store.error());
  auto& s = **store;
  const auto pinned = s.get("preview_version");
  s.set("channel", std::string(channel_text(target)));
  s.remove("preview_version");
  if (auto saved = s.save(); !saved) {
    s.set("channel", std::string(channel_text(current)));
    if (pinned) s.set("preview_version", *pinned);
    return std::unexpected("Could not keep the new channel: " + saved.error());
  }

  for (const std::string& label : app.window_labels()) {
    if (label == calling_label) continue;
    if (!app.close_window(label))
      base::log::warn(kSwitchLog, "release channel: could not close window {}: {}", label, "the window is gone");
  }
  base::log::info(kSwitchLog, "release channel: switching {} -> {}, restarting", channel_text(current),
                  channel_text(target));
  app.restart();
  return {};
}

std::expected<void, std::string> switch_channel(shell::App app, std::string_view calling_label, Channel target,
                                                const Storage& storage) {
  const Channel current = current_channel(app);
  return switch_from(std::move(app), calling_label, current, target, storage);
}

}  // namespace app_lib::release_channel::channel_switch
