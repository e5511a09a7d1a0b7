// Runtime storage commands.
#include "app_lib/companion_core/runtime_storage_purge.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"

namespace app_lib::lib::commands {

namespace {

namespace purge = companion_core::runtime_storage_purge;

}  // namespace

void register_storage_commands(CommandTable& table) {
  // Each target's folder is removed on the blocking pool; the task awaits them in turn.
  table.add(async(
      "purge_chat_runtime_storage",
      [](std::vector<purge::RuntimeStorageTarget> targets) {
        return purge::purge_chat_runtime_storage(std::move(targets));
      },
      Json<std::vector<purge::RuntimeStorageTarget>>{"targets", "list of RuntimeStorageTarget"}));
}

}  // namespace app_lib::lib::commands
