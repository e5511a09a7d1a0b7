// Linked-file commands: files handed to a window linked into the account's frames, and read back
// through their links.
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/linked_files/commands.hpp"

namespace app_lib::lib::commands {

namespace {

namespace lfc = linked_files_commands;
using linked_files::LinkedFiles;
using dropped_files::DroppedFiles;

}  // namespace

void register_linked_file_commands(CommandTable& table) {
  table.add(async(
      "link_granted_files",
      [](CallingWindow window, std::shared_ptr<DroppedFiles> grants, std::shared_ptr<LinkedFiles> links,
         std::string account_id, std::vector<std::string> paths) {
        return lfc::link_granted_files(lfc::Context{grants.get(), links.get(), {}, {}}, window.label, account_id,
                                       paths);
      },
      Window{}, State<DroppedFiles>{"grants"}, State<LinkedFiles>{"links"}, Json<std::string>{"accountId"},
      Json<std::vector<std::string>>{"paths"}));
  table.add(async(
      "bind_linked_file",
      [](std::shared_ptr<LinkedFiles> links, std::string account_id, std::string link_id, std::string frame_id) {
        return lfc::bind_linked_file(*links, account_id, link_id, frame_id);
      },
      State<LinkedFiles>{"links"}, Json<std::string>{"accountId"}, Json<std::string>{"linkId"},
      Json<std::string>{"frameId"}));
  // The page receives the bytes themselves, not JSON text.
  table.add(async(
      "read_linked_pdf",
      [](std::shared_ptr<LinkedFiles> links, std::string account_id, std::string link_id,
         std::string frame_id) -> std::expected<nlohmann::ordered_json, std::string> {
        auto bytes = lfc::read_pdf(*links, account_id, link_id, frame_id);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return nlohmann::ordered_json::binary(std::move(*bytes));
      },
      State<LinkedFiles>{"links"}, Json<std::string>{"accountId"}, Json<std::string>{"linkId"},
      Json<std::string>{"frameId"}));
  table.add(async(
      "relink_local_file",
      [](CallingWindow window, std::shared_ptr<DroppedFiles> grants, std::shared_ptr<LinkedFiles> links,
         std::string account_id, std::string link_id, std::string frame_id,
         std::string path) -> std::expected<nlohmann::ordered_json, std::string> {
        auto linked = lfc::relink_local_file(lfc::Context{grants.get(), links.get(), {}, {}}, window.label, account_id,
                                             link_id, frame_id, path);
        if (!linked) return std::unexpected(std::move(linked.error()));
        return write_linked_file(*linked);
      },
      Window{}, State<DroppedFiles>{"grants"}, State<LinkedFiles>{"links"}, Json<std::string>{"accountId"},
      Json<std::string>{"linkId"}, Json<std::string>{"frameId"}, Json<std::string>{"path"}));
}

}  // namespace app_lib::lib::commands
