#include "app_lib/desktop_update/update_commands.hpp"

#include "app_lib/release_channel/preview_version.hpp"
#include "app_lib/release_channel/release_channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_update {
namespace {

using boost::asio::awaitable;
constexpr std::string_view kLog = "app_lib::desktop_update";

std::shared_ptr<DesktopUpdate> state_of(const shell::App& app) {
  if (auto s = app.try_state<DesktopUpdate>()) return s;
  static const auto process_state = std::make_shared<DesktopUpdate>();
  return process_state;
}

UpdateInstallSettings install_settings(const shell::App& app) {
  if (auto s = app.try_state<UpdateInstallSettings>()) return *s;
  return {};
}

// The found update's package, downloaded and verified, kept as downloaded unless the state was
// forgotten since `generation`.
awaitable<std::expected<void, std::string>> download_and_keep(const shell::App& app, DesktopUpdate& state,
                                                              std::uint64_t generation, const Update& update) {
  auto key = updater::configured_key(app);
  if (!key) co_return std::unexpected(key.error());
  auto downloading = updater::download(update, *key, install_settings(app).download_timeout);
  auto bytes = co_await std::move(downloading);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return check_preview_unchanged(state, generation, update, std::move(*bytes));
}

}  // namespace

void clear_slots(DesktopUpdate& state) { state.clear(); }

void forget_update(shell::App& app) {
  if (auto state = app.try_state<DesktopUpdate>()) clear_slots(*state);
  if (auto sent = app.emit(kForgottenEvent, nullptr); !sent)
    base::log::warn(kLog, "desktop update: could not tell the webviews: {}", sent.error());
}

bool pinned_version_rule(std::string_view pinned, std::string_view running, std::string_view candidate) {
  return candidate == pinned && candidate != running;
}

std::string pinned_feed_url(std::string_view base, std::string_view version, bool platform) {
  return std::string(base) + "preview/" + (platform ? std::string(release_channel::preview_version::kPlatformSegment) : "") +
         "feeds/" + std::string(version) + ".json";
}

awaitable<std::expected<std::optional<DesktopUpdateInfo>, std::string>> desktop_update_check(shell::App app) {
  auto state = state_of(app);
  const std::uint64_t generation = state->generation();
  auto checking = release_channel::preview_version::check_channel_update(app, true);
  auto found = co_await std::move(checking);
  if (!found) co_return std::unexpected(found.error());
  std::optional<DesktopUpdateInfo> info;
  if (*found) info = update_info(**found);
  if (*found)
    keep_offered_update(*state, generation, **found);
  else
    state->drop_offered(generation);
  co_return info;
}

awaitable<std::expected<std::optional<DesktopUpdateInfo>, std::string>> desktop_update_fetch(shell::App app) {
  auto state = state_of(app);
  const std::uint64_t generation = state->generation();
  auto checking = release_channel::preview_version::check_channel_update(app, true);
  auto found = co_await std::move(checking);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<DesktopUpdateInfo>{};
  auto keeping = download_and_keep(app, *state, generation, **found);
  if (auto kept = co_await std::move(keeping); !kept) co_return std::unexpected(kept.error());
  co_return std::optional<DesktopUpdateInfo>(update_info(**found));
}

awaitable<std::expected<void, std::string>> desktop_update_download(shell::App app, std::string version) {
  auto state = state_of(app);
  auto [found, generation] = state->take_offered();
  if (!found || found->version != version) co_return std::unexpected(std::string(kNoLongerAvailable));
  auto keeping = download_and_keep(app, *state, generation, *found);
  co_return co_await std::move(keeping);
}

awaitable<std::expected<void, std::string>> desktop_update_install(shell::App app, std::string version) {
  auto state = state_of(app);
  auto downloaded = state->take_downloaded();
  if (!downloaded || downloaded->first.version != version) co_return std::unexpected(std::string(kNotDownloaded));
  if (auto pin = release_channel::read_preview_version(app); pin && *pin != version)
    co_return std::unexpected(std::string(kNotPicked));
  auto key = updater::configured_key(app);
  if (!key) co_return std::unexpected(key.error());
  const UpdateInstallSettings settings = install_settings(app);
  auto installing = base::async::run_blocking(
      [&] { return updater::install(downloaded->first, downloaded->second, *key, settings.install); });
  auto installed = co_await std::move(installing);
  if (!installed) co_return installed;
  // The installer replaces this program once it has ended.
  base::log::info(kLog, "desktop update: installer of {} started, exiting", version);
  app.request_exit(0);
  co_return installed;
}

}  // namespace app_lib::desktop_update
