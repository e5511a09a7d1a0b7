// Commands of the web UI's file features.
#include "app_lib/dropped_files/dropped_files.hpp"
#include "app_lib/lib/commands/define.hpp"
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
  // The open dialog waits for the user on the blocking pool; the chosen files become grants.
  table.add(async(
      "pick_files",
      [](CallingWindow window, std::shared_ptr<dropped_files::DroppedFiles> grants, std::optional<lib::FileFilter> filter,
         bool multiple) -> std::expected<nlohmann::ordered_json, std::string> {
        auto picked = lib::pick_files(window.app, window.label, *grants, filter, multiple);
        if (!picked) return std::unexpected(std::move(picked.error()));
        return lib::serialize_picked_files(*picked);
      },
      Window{}, State<dropped_files::DroppedFiles>{"grants"}, Json<std::optional<lib::FileFilter>>{"filter", "FileFilter", nlohmann::json{{"name", "Images"}, {"extensions", {"png"}}}},
      Json<bool>{"multiple"}));
}

}  // namespace app_lib::lib::commands
