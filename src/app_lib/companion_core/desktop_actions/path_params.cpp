#include "app_lib/companion_core/desktop_actions/path_params.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app_lib/companion_core/desktop_actions/reading.hpp"
#include "app_lib/desktop_files/file_operation.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace fs = std::filesystem;
namespace j = base::json;

constexpr auto json_record(const SearchFilesParams*) {
  using T = SearchFilesParams;
  return j::record<T>("SearchFilesParams", j::field<&T::query>("query"),
                      j::field<&T::within_path>("within_path", j::defaulted),
                      j::field<&T::file_types>("file_types", j::defaulted), j::field<&T::limit>("limit", j::defaulted));
}

constexpr auto json_record(const MovePathParams*) {
  using T = MovePathParams;
  return j::record<T>("MovePathParams", j::field<&T::path>("path"), j::field<&T::destination_dir>("destination_dir"),
                      j::field<&T::new_name>("new_name", j::defaulted),
                      j::field<&T::allow_overwrite>("allow_overwrite", j::defaulted));
}

constexpr auto json_record(const RenamePathParams*) {
  using T = RenamePathParams;
  return j::record<T>("RenamePathParams", j::field<&T::path>("path"), j::field<&T::new_name>("new_name"),
                      j::field<&T::allow_overwrite>("allow_overwrite", j::defaulted));
}

constexpr auto json_record(const PathParams*) {
  using T = PathParams;
  return j::record<T>("PathParams", j::field<&T::path>("path"));
}

constexpr auto json_record(const OpenPathParams*) {
  using T = OpenPathParams;
  return j::record<T>("OpenPathParams", j::field<&T::path>("path"),
                      j::field<&T::approval_token>("approval_token", j::defaulted));
}

constexpr auto json_record(const FileItemParams*) {
  using T = FileItemParams;
  return j::record<T>("FileItemParams", j::field<&T::window_id>("window_id"), j::field<&T::name>("name", j::defaulted));
}

constexpr auto json_record(const PermissionStatusParams*) {
  using T = PermissionStatusParams;
  return j::record<T>("PermissionStatusParams", j::field<&T::test_path>("test_path", j::defaulted),
                      j::field<&T::target_apps>("target_apps", j::defaulted));
}

namespace {

constexpr std::string_view kMissing = "path does not exist";
constexpr std::size_t kDefaultSearchLimit = 20;
constexpr std::size_t kMaxSearchLimit = 50;

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The bytes after the last dot of a name; none without a dot or for a name that begins with its
// only dot (".profile" has no extension).
std::optional<std::string_view> extension_bytes(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

FileKind kind_of(std::string_view name, bool is_directory) {
  auto ext = extension_bytes(name);
  const bool ext_text = ext && base::text::is_valid_utf8(*ext);
  if (ext_text && base::text::equals_ignoring_ascii_case(*ext, "app")) return FileKind::application;
  if (is_directory) return FileKind::folder;
  if (!ext_text) return FileKind::file;
  static constexpr std::array<std::string_view, 9> kImages = {"jpg", "jpeg", "png", "gif", "webp",
                                                               "heic", "tif", "tiff", "svg"};
  static constexpr std::array<std::string_view, 9> kDocuments = {"md", "txt", "pdf", "doc", "docx",
                                                                  "rtf", "csv", "tsv", "pages"};
  const std::string lower = lower_unicode(*ext);
  if (std::ranges::find(kImages, lower) != kImages.end()) return FileKind::image;
  if (std::ranges::find(kDocuments, lower) != kDocuments.end()) return FileKind::document;
  return FileKind::file;
}

std::optional<std::uint64_t> modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000u + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000u;
}

std::string join_listed(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The text less its trailing separators (the root stays "/").
std::string_view without_trailing_separators(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The last component, none for the root, an empty text, "." or "..".
std::optional<std::string> last_component(std::string_view text) {
  text = without_trailing_separators(text);
  auto slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// The path less its last component; none for the root.
std::optional<fs::path> parent_of(std::string_view text) {
  text = without_trailing_separators(text);
  if (text == "/" || text.empty()) return std::nullopt;
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fs::path();
  std::string_view parent = text.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return fs::path(std::string(parent.empty() ? std::string_view("/") : parent));
}

}  // namespace

base::json::Result<SearchFilesParams> parse_search_files_params(const j::Value& params) {
  return read_params<SearchFilesParams>(params);
}
base::json::Result<MovePathParams> parse_move_path_params(const j::Value& params) { return read_params<MovePathParams>(params); }
base::json::Result<RenamePathParams> parse_rename_path_params(const j::Value& params) {
  return read_params<RenamePathParams>(params);
}
base::json::Result<PathParams> parse_path_params(const j::Value& params) { return read_params<PathParams>(params); }
base::json::Result<OpenPathParams> parse_open_path_params(const j::Value& params) { return read_params<OpenPathParams>(params); }
base::json::Result<PermissionStatusParams> parse_permission_status_params(const j::Value& params) {
  return read_params<PermissionStatusParams>(params);
}
base::json::Result<FileItemParams> parse_file_item_params(const j::Value& params) { return j::read<FileItemParams>(params); }

std::string file_item_params_error(std::string_view action, std::string_view message) {
  std::string out = "invalid ";
  out += action;
  out += " params: ";
  out += message;
  return out;
}

base::json::Result<fs::path> validate_absolute_path(std::string_view text) {
  if (!platform::host::is_absolute_path(text)) return std::unexpected(std::string("path must be absolute"));
  return fs::path(std::string(text));
}

base::json::Result<fs::path> validate_existing_path(std::string_view text) {
  auto path = validate_absolute_path(text);
  if (!path) return path;
  // The system reads a path up to its first NUL: such a text would name another file.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(kMissing));
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return std::unexpected(std::string(kMissing));
  return path;
}

base::json::Result<fs::path> validate_directory(std::string_view text) {
  auto path = validate_existing_path(text);
  if (!path) return path;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return std::unexpected(std::string(kMissing));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("path must be a directory"));
  return path;
}

base::json::Result<std::string> validate_new_name(std::string_view name) {
  const std::string_view trimmed = base::text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(std::string("new_name must not be empty"));
  const bool drive = trimmed.size() >= 2 && trimmed[1] == ':' &&
                     ((trimmed[0] >= 'a' && trimmed[0] <= 'z') || (trimmed[0] >= 'A' && trimmed[0] <= 'Z'));
  if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || trimmed == "." ||
      trimmed == ".." || drive) {
    return std::unexpected(std::string("new_name must be a basename, not a path"));
  }
  return std::string(trimmed);
}

std::string_view file_kind_name(FileKind kind) {
  static constexpr std::array<std::string_view, 5> kNames = {"file", "image", "folder", "document", "application"};
  return kNames[static_cast<std::size_t>(kind)];
}

base::json::Result<FileTypeFilter> parse_file_type_filter(const std::vector<std::string>& entries) {
  FileTypeFilter filter;
  for (const std::string& entry : entries) {
    const std::string word = lower_unicode(base::text::trim_white_space(entry));
    if (word.empty() || word == "any") continue;
    bool known = false;
    for (unsigned k = 0; k <= static_cast<unsigned>(FileKind::application); ++k) {
      if (file_kind_name(static_cast<FileKind>(k)) == word) {
        filter.add(static_cast<FileKind>(k));
        known = true;
      }
    }
    if (!known) return std::unexpected("unsupported file type: " + entry);
  }
  return filter;
}

nlohmann::json file_record_json(const FileRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["path"] = record.path;
  out["name"] = record.name;
  out["kind"] = std::string(file_kind_name(record.kind));
  out["extension"] = record.extension ? nlohmann::json(*record.extension) : nlohmann::json(nullptr);
  out["is_directory"] = record.is_directory;
  out["modified_unix_ms"] = record.modified_unix_ms ? nlohmann::json(*record.modified_unix_ms) : nlohmann::json(nullptr);
  return out;
}

nlohmann::json file_records_json(const std::vector<FileRecord>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& record : records) out.push_back(file_record_json(record));
  return out;
}

FileSearch search_files(const fs::path& root, std::string_view query, std::size_t limit, const FileTypeFilter& filter,
                        std::size_t max_folders) {
  const std::string q = lower_unicode(query);
  FileSearch out;
  std::deque<std::string> queue{root.string()};
  std::set<std::pair<dev_t, ino_t>> visited;
  if (struct stat info {}; ::stat(root.c_str(), &info) == 0) visited.emplace(info.st_dev, info.st_ino);
  std::size_t taken = 0;
  for (;;) {
    if (queue.empty()) return out;
    if (taken >= max_folders || out.results.size() >= limit) {
      out.truncated = true;
      return out;
    }
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    ++taken;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const std::string path = join_listed(folder, name);
      std::optional<struct stat> info;  // links followed; read once, when needed
      bool info_failed = false;
      auto metadata = [&]() -> const struct stat* {
        if (!info && !info_failed) {
          struct stat s {};
          if (::stat(path.c_str(), &s) == 0) {
            info = s;
          } else {
            info_failed = true;
          }
        }
        return info ? &*info : nullptr;
      };
      if (base::text::is_valid_utf8(name) && lower_unicode(name).find(q) != std::string::npos) {
        if (const struct stat* s = metadata()) {
          const bool is_directory = S_ISDIR(s->st_mode);
          const FileKind kind = kind_of(name, is_directory);
          if (filter.empty() || filter.contains(kind)) {
            FileRecord record;
            record.path = base::text::decode_utf8_lossy(path);
            record.name = base::text::decode_utf8_lossy(name);
            record.kind = kind;
            if (auto ext = extension_bytes(name); ext && base::text::is_valid_utf8(*ext)) record.extension = std::string(*ext);
            record.is_directory = is_directory;
            record.modified_unix_ms = modified_ms(*s);
            out.results.push_back(std::move(record));
            if (out.results.size() >= limit) break;
          }
        }
      }
      const bool maybe_folder = entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
      if (!maybe_folder) continue;
      auto ext = extension_bytes(name);
      if (ext && lower_ascii(*ext) == "app") continue;
      const struct stat* s = metadata();
      if (s == nullptr || !S_ISDIR(s->st_mode)) continue;
      if (!visited.emplace(s->st_dev, s->st_ino).second) continue;
      queue.push_back(path);
    }
  }
}

base::json::Result<nlohmann::json> search_files_action(const SearchFilesParams& params) {
  const std::string_view query = base::text::trim_white_space(params.query);
  if (query.empty()) return std::unexpected(std::string("query must not be empty"));
  const std::size_t limit = params.limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*params.limit, 1, kMaxSearchLimit))
                                         : kDefaultSearchLimit;
  std::optional<fs::path> root;
  if (params.within_path) {
    auto dir = validate_directory(*params.within_path);
    if (!dir) return std::unexpected(std::move(dir.error()));
    root = std::move(*dir);
  }
  auto filter = parse_file_type_filter(params.file_types.value_or(std::vector<std::string>{}));
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (!root) {
    return std::unexpected(
        std::string("this platform has no desktop search index; pass within_path to search a specific directory instead"));
  }
  FileSearch found = search_files(*root, query, limit, *filter);
  nlohmann::json out = nlohmann::json::object();
  out["backend"] = "bounded_directory_scan";
  out["query"] = std::string(query);
  out["results"] = file_records_json(found.results);
  out["status"] = "ok";
  out["truncated"] = found.truncated;
  return out;
}

base::json::Result<PathMove> plan_rename(const RenamePathParams& params) {
  auto source = validate_existing_path(params.path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto name = validate_new_name(params.new_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto parent = parent_of(params.path);
  if (!parent) return std::unexpected(std::string("source path must have a parent directory"));
  return PathMove{std::move(*source), *parent / *name};
}

base::json::Result<PathMove> plan_move(const MovePathParams& params) {
  auto source = validate_existing_path(params.path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto folder = validate_directory(params.destination_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::string name;
  if (params.new_name) {
    auto checked = validate_new_name(*params.new_name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    name = std::move(*checked);
  } else {
    auto last = last_component(params.path);
    if (!last) return std::unexpected(std::string("source path must have a file name"));
    name = std::move(*last);
  }
  return PathMove{std::move(*source), *folder / name};
}

base::json::Result<nlohmann::json> rename_path(const RenamePathParams& params) {
  auto plan = plan_rename(params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return desktop_files::file_operation(plan->source, plan->destination, params.allow_overwrite, "rename");
}

base::json::Result<nlohmann::json> move_path(const MovePathParams& params) {
  auto plan = plan_move(params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return desktop_files::file_operation(plan->source, plan->destination, params.allow_overwrite, "move");
}

base::json::Result<fs::path> reveal_path_target(const PathParams& params) { return validate_existing_path(params.path); }

}  // namespace app_lib::companion_core::desktop_actions
