// Commands of the web UI's file features.
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/files_clipboard.hpp"

namespace app_lib::lib::commands {

void register_file_commands(CommandTable& table) {
  // The save dialog and the write block: both run on the blocking pool.
  table.add(async(
      "save_file",
      [](CallingWindow window, RawRequest request) {
        return lib::save_file(window.app, window.label, request.body, request.headers);
      },
      Window{}, Request{}));
}

}  // namespace app_lib::lib::commands
