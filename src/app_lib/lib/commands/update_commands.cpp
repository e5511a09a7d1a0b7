// The web UI's update commands: check, fetch, download and install an application update, list
// the Preview versions and stay on one of them, and tell the installer that the program runs.
#include "app_lib/desktop_update/update_commands.hpp"
#include "app_lib/installer_handoff/receipt.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/release_channel/preview_version.hpp"

namespace app_lib::lib::commands {
namespace {

using Found = std::expected<std::optional<desktop_update::DesktopUpdateInfo>, std::string>;

shell::InvokeResult offer_answer(Found found) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return nlohmann::ordered_json(nullptr);
  return desktop_update::to_json(**found);
}

boost::asio::awaitable<shell::InvokeResult> check(shell::App app) {
  auto checking = desktop_update::desktop_update_check(std::move(app));
  co_return offer_answer(co_await std::move(checking));
}

boost::asio::awaitable<shell::InvokeResult> fetch(shell::App app) {
  auto fetching = desktop_update::desktop_update_fetch(std::move(app));
  co_return offer_answer(co_await std::move(fetching));
}

boost::asio::awaitable<shell::InvokeResult> handoff_ready(CallingWindow window, std::optional<nlohmann::json> rect,
                                                         bool reveal_panel) {
  std::optional<installer_handoff::RenderedRect> read;
  if (rect && !rect->is_null()) {
    auto r = installer_handoff::read_rendered_rect(*rect);
    if (!r) co_return std::unexpected(r.error());
    read = *r;
  }
  auto answering = installer_handoff::installer_handoff_ready(window.app, window.label, read, reveal_panel);
  auto answer = co_await std::move(answering);
  if (!answer) co_return std::unexpected(answer.error());
  co_return nlohmann::ordered_json(*answer);
}

bool handoff_pending(CallingWindow window, std::shared_ptr<installer_handoff::InstallerHandoff> state) {
  return installer_handoff::handoff_pending(window.app, window.label, *state);
}

}  // namespace

void register_update_commands(CommandTable& table) {
  namespace du = desktop_update;
  namespace pv = release_channel::preview_version;
  table.add(async("desktop_update_check", &check, AppHandle{}));
  table.add(async("desktop_update_fetch", &fetch, AppHandle{}));
  table.add(async("desktop_update_download", &du::desktop_update_download, AppHandle{}, Json<std::string>{"version"}));
  table.add(async("desktop_update_install", &du::desktop_update_install, AppHandle{}, Json<std::string>{"version"}));
  table.add(async("preview_versions", &pv::preview_versions, AppHandle{}));
  table.add(async("preview_version_pin", &pv::preview_version_pin, AppHandle{},
                  Json<std::optional<std::string>>{"version"}));
  table.add(async("installer_handoff_ready", &handoff_ready, Window{},
                  Json<std::optional<nlohmann::json>>{"surfaceRect", "RenderedRect"}, Json<bool>{"revealPanel"}));
  table.add(in_dispatcher("installer_handoff_pending", &handoff_pending, Window{},
                          State<installer_handoff::InstallerHandoff>{"state"}));
}

}  // namespace app_lib::lib::commands
