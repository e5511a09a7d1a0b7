// Linked-file commands: files handed to a window linked into the account's frames, and read back
// through their links.
#include "app_lib/desktop_paths/open_reveal.hpp"
#include "app_lib/desktop_paths/path_kind.hpp"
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
  // A linked file opened with its default application, or shown in the file manager when it is
  // risky to open; and shown in the file manager on request.
  table.add(async(
      "open_local_file",
      [](std::shared_ptr<LinkedFiles> links, std::string account_id, std::string link_id,
         std::string frame_id) -> std::expected<nlohmann::ordered_json, std::string> {
        auto path = lfc::resolve_linked_path(*links, account_id, link_id, frame_id);
        if (!path) return std::unexpected(std::move(path.error()));
        auto opened = desktop_paths::open_local_file_task(*path, desktop_paths::system_kind_context(),
                                                          desktop_paths::system_launcher());
        if (!opened) return std::unexpected(std::move(opened.error()));
        return *opened ? "revealed" : "opened";
      },
      State<LinkedFiles>{"links"}, Json<std::string>{"accountId"}, Json<std::string>{"linkId"},
      Json<std::string>{"frameId"}));
  table.add(async(
      "reveal_local_file",
      [](std::shared_ptr<LinkedFiles> links, std::string account_id, std::string link_id,
         std::string frame_id) -> std::expected<nlohmann::ordered_json, std::string> {
        auto path = lfc::resolve_linked_path(*links, account_id, link_id, frame_id);
        if (!path) return std::unexpected(std::move(path.error()));
        auto shown = desktop_paths::reveal_local_file_task(*path, desktop_paths::system_kind_context(),
                                                           desktop_paths::system_launcher());
        if (!shown) return std::unexpected(std::move(shown.error()));
        return nlohmann::ordered_json(nullptr);
      },
      State<LinkedFiles>{"links"}, Json<std::string>{"accountId"}, Json<std::string>{"linkId"},
      Json<std::string>{"frameId"}));
}

}  // namespace app_lib::lib::commands
