#pragma once
// Parameters of the file and path actions (search_files, move_path, rename_path, reveal_path,
// open_path, file_item_risk, get_permission_status), the path checks they run before touching
// any file, and the bounded directory scan that answers search_files. Every record skips
// unknown keys. Paths are local paths of this host: absolute when they begin with '/'.
//
// Everything here is synchronous; the checks and the scan read the file system directly, so
// callers on the asynchronous runtime run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_actions {

struct SearchFilesParams {
  std::string query;
  std::optional<std::string> within_path;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::uint64_t> limit;  // none: 20; 0 raised to 1; above 50 lowered to 50
  bool operator==(const SearchFilesParams&) const = default;
};

struct MovePathParams {
  std::string path;
  std::string destination_dir;
  std::optional<std::string> new_name;  // none keeps the source's own name
  bool allow_overwrite = false;
  bool operator==(const MovePathParams&) const = default;
};

struct RenamePathParams {
  std::string path;
  std::string new_name;
  bool allow_overwrite = false;
  bool operator==(const RenamePathParams&) const = default;
};

struct PathParams {
  std::string path;
  bool operator==(const PathParams&) const = default;
};

struct OpenPathParams {
  std::string path;
  std::optional<std::string> approval_token;
  bool operator==(const OpenPathParams&) const = default;
};

struct FileItemParams {
  std::string window_id;
  std::optional<std::string> name;
  bool operator==(const FileItemParams&) const = default;
};

struct PermissionStatusParams {
  std::optional<std::string> test_path;
  std::optional<std::vector<std::string>> target_apps;  // accepted, not used
  bool operator==(const PermissionStatusParams&) const = default;
};

base::json::Result<SearchFilesParams> parse_search_files_params(const base::json::Value& params);
base::json::Result<MovePathParams> parse_move_path_params(const base::json::Value& params);
base::json::Result<RenamePathParams> parse_rename_path_params(const base::json::Value& params);
base::json::Result<PathParams> parse_path_params(const base::json::Value& params);
base::json::Result<OpenPathParams> parse_open_path_params(const base::json::Value& params);
base::json::Result<PermissionStatusParams> parse_permission_status_params(const base::json::Value& params);
// The reader's bare message; the caller wraps it with file_item_params_error.
base::json::Result<FileItemParams> parse_file_item_params(const base::json::Value& params);
// "invalid <action> params: <message>"
std::string file_item_params_error(std::string_view action, std::string_view message);

// ---- path checks (each stops at its first failure) ----
// The path made from the text unchanged, or "path must be absolute". Nothing on disk is read.
// A text holding a NUL names no file ("path does not exist" in the checks that read the disk).
base::json::Result<std::filesystem::path> validate_absolute_path(std::string_view text);
// ... and its metadata (links followed) readable, else "path does not exist" whatever the reason.
base::json::Result<std::filesystem::path> validate_existing_path(std::string_view text);
// ... and a directory (links followed), else "path must be a directory".
base::json::Result<std::filesystem::path> validate_directory(std::string_view text);
// The trimmed name, or "new_name must not be empty" / "new_name must be a basename, not a path"
// (a slash or backslash anywhere, "." or "..", a leading drive "X:", a NUL).
base::json::Result<std::string> validate_new_name(std::string_view name);

enum class FileKind : std::uint8_t { file, image, folder, document, application };
std::string_view file_kind_name(FileKind kind);

// A set of kinds; empty means no filtering.
struct FileTypeFilter {
  std::uint8_t bits = 0;
  bool empty() const { return bits == 0; }
  bool contains(FileKind kind) const { return (bits & (1u << static_cast<unsigned>(kind))) != 0; }
  void add(FileKind kind) { bits = static_cast<std::uint8_t>(bits | (1u << static_cast<unsigned>(kind))); }
  bool operator==(const FileTypeFilter&) const = default;
};
// Entries trimmed and lower-cased; empty ones and "any" pass over; any other word than the five
// kinds fails with "unsupported file type: <entry as given>".
base::json::Result<FileTypeFilter> parse_file_type_filter(const std::vector<std::string>& entries);

// One file or folder found by the scan.
struct FileRecord {
  std::string path;  // the listed folder as given, '/', the entry's name (lossy UTF-8)
  std::string name;
  FileKind kind = FileKind::file;
  std::optional<std::string> extension;  // after the last dot; "" for a name ending in a dot
  bool is_directory = false;
  std::optional<std::uint64_t> modified_unix_ms;  // none before 1970
  bool operator==(const FileRecord&) const = default;
};
// {extension, is_directory, kind, modified_unix_ms, name, path}
nlohmann::json file_record_json(const FileRecord& record);
nlohmann::json file_records_json(const std::vector<FileRecord>& records);

struct FileSearch {
  std::vector<FileRecord> results;
  bool truncated = false;  // the scan stopped while folders were still waiting
};
inline constexpr std::size_t kMaxScannedFolders = 5000;
// Breadth first from `root`, at most `max_folders` folders listed and `limit` records; each folder
// (device, inode) is entered once, so links cannot loop the scan. Never fails: what cannot be
// read is passed over.
FileSearch search_files(const std::filesystem::path& root, std::string_view query, std::size_t limit,
                        const FileTypeFilter& filter, std::size_t max_folders = kMaxScannedFolders);

// The search_files action: its checks in order, then the scan; the answer {backend, query,
// results, status, truncated} or the first failure.
base::json::Result<nlohmann::json> search_files_action(const SearchFilesParams& params);

// Source and destination of a rename or move, after their checks.
struct PathMove {
  std::filesystem::path source;
  std::filesystem::path destination;
  bool operator==(const PathMove&) const = default;
};
base::json::Result<PathMove> plan_rename(const RenamePathParams& params);
base::json::Result<PathMove> plan_move(const MovePathParams& params);
// The checks, then the file operation ("rename" / "move"); its result object or its error.
base::json::Result<nlohmann::json> rename_path(const RenamePathParams& params);
base::json::Result<nlohmann::json> move_path(const MovePathParams& params);
// reveal_path's check: absolute and its metadata readable.
base::json::Result<std::filesystem::path> reveal_path_target(const PathParams& params);

}  // namespace app_lib::companion_core::desktop_actions
