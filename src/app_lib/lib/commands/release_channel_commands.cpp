// The web UI's release channel commands: switch to the other channel, report the storage restored.
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/release_channel/channel_switch.hpp"
#include "app_lib/release_channel/restore.hpp"

namespace app_lib::release_channel {
constexpr auto json_choices(const Channel*) { return base::json::choices("production", "preview", "local"); }
}  // namespace app_lib::release_channel

namespace app_lib::lib::commands {
namespace {

namespace rc = app_lib::release_channel;

std::expected<void, std::string> switch_channel(CallingWindow window, rc::Channel channel,
                                                rc::channel_switch::Storage storage) {
  return rc::channel_switch::switch_channel(window.app, window.label, channel, storage);
}

}  // namespace

void register_release_channel_commands(CommandTable& table) {
  table.add(sync("release_channel_switch", &switch_channel, Window{}, Json<rc::Channel>{"channel", "Channel"},
                 Json<rc::channel_switch::Storage>{"storage", "object of strings"}));
  table.add(sync("release_channel_restored", [](shell::App app) { rc::restore::finish_restore(app); }, AppHandle{}));
}

}  // namespace app_lib::lib::commands
