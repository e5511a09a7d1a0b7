#pragma once
// What kind of thing a local path is, in a few fixed words ("a script", "a downloaded file", ...),
// or nothing for an ordinary document; and the check that lets an agent open a risky path only
// with an approval issued for exactly that path, file and request.
//
// The download mark on Linux is the `user.xdg.origin.url` extended attribute that browsers and
// download tools set on the files they save (there is no zone stream here). A file counts as
// downloaded when the attribute is present, unless it names a local (file:) origin; an attribute
// that cannot be read for another reason than its absence also counts.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/desktop_paths/path_rules.hpp"
#include "app_lib/desktop_paths/require_approval.hpp"

namespace app_lib::desktop_paths {

// What the kind logic asks of the system; tests give their own.
struct KindContext {
  std::vector<MountEntry> mounts;
  // The default program of an extension given with its full stop in lower case (".pdf").
  std::function<std::optional<std::filesystem::path>(std::string_view extension)> default_program;
  // Folders whose programs are trusted as viewers (canonical, compared component by component).
  std::vector<std::filesystem::path> trusted_folders;
  // The display name of the application that opens a path (a folder: the file manager).
  std::function<std::optional<std::string>(const std::filesystem::path& path)> handler_name;
  // The command that opens a path with the application whose program `default_program` names
  // (never a handler that another lookup, by the file's content say, would choose), or an error.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::filesystem::path& path)> open_command;
};

// The running system's mount table, the desktop's associations (associations.hpp), and /usr and
// /opt as trusted folders.
KindContext system_kind_context();

std::optional<std::string> kind_by_extension(const std::filesystem::path& path);
std::optional<std::string> file_kind(const std::filesystem::path& resolved, bool is_directory, const KindContext& context);
bool read_download_mark(const std::filesystem::path& path);
// "a shortcut" refined to "a shortcut to <program>" for a desktop entry whose command is readable.
std::string shortcut_target(const std::filesystem::path& resolved, std::string words);
std::optional<std::string> risk_kind(const std::filesystem::path& requested, const std::filesystem::path& resolved,
                                     bool mark_counts, const KindContext& context);
std::optional<std::string> describe_risk(const std::filesystem::path& requested,
                                         const std::filesystem::path& resolved, const KindContext& context);
// The first risk sentence of the item `name` in `folder` (the item itself, then name.ext
// entries), nothing when all are ordinary, or an error text.
std::expected<std::optional<std::string>, std::string> item_risk(const std::filesystem::path& folder,
                                                                 std::string_view name, const KindContext& context);

inline constexpr std::size_t kMaxFolderEntries = 20000;

// The file identity an approval binds to: change time, size and modification time (ns).
std::optional<PathDetails> file_identity(const std::filesystem::path& resolved);

// The open check of an agent's open_path: the resolved path to open, or an error text (among
// them "approval_required: {...}" carrying a newly issued approval, and "approval_pending: {...}"
// for a presented token the user has not allowed yet, which stays valid).
std::expected<std::filesystem::path, std::string> authorize_open(PendingPathApprovals& approvals,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view owner,
                                                                 const std::optional<std::string>& token,
                                                                 const KindContext& context);

}  // namespace app_lib::desktop_paths
