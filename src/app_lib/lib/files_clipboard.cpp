#include "app_lib/lib/files_clipboard.hpp"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_lib/dropped_files/dropped_files.hpp"
#include "base/fs/file.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"
#include "shell/app.hpp"
#include "shell/files_dialog.hpp"

namespace app_lib::lib {
namespace stdfs = std::filesystem;
namespace clip = platform::clipboard;

constexpr auto json_record(const FileFilter*) {
  using T = FileFilter;
  namespace j = base::json;
  return j::record<T>("FileFilter", j::field<&T::name>("name"), j::field<&T::extensions>("extensions"));
}
KORVEL_JSON_HOOKS(FileFilter)

namespace {

constexpr std::size_t kMaxTaskPaths = 8;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxExtensionBytes = 16;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u16(std::vector<std::uint8_t>& out, char16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// UTF-16 as UTF-8 text, each unpaired surrogate as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      base::text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      base::text::append_utf8(out, base::text::kReplacementCharacter);
    } else {
      base::text::append_utf8(out, unit);
    }
  }
  return out;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// True when well-formed UTF-8 text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control(base::text::next_code_point(text, pos))) return true;
  }
  return false;
}

// Closes the clipboard on every path out of an operation that opened it.
class OpenClipboard {
 public:
  explicit OpenClipboard(clip::Clipboard& clipboard) : clipboard_(clipboard) {}
  ~OpenClipboard() { clipboard_.close(); }
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;

 private:
  clip::Clipboard& clipboard_;
};

// A path the read may hand on: 1 to 4,096 units, absolute, no control character.
std::optional<std::string> accepted_clipboard_path(const clip::Bytes& block, std::uint32_t index) {
  const std::uint32_t length = clip::drag_query_file(block, index, nullptr, 0);
  if (length < 1 || length > kMaxClipboardPathUnits) return std::nullopt;
  std::u16string buffer(length + 1, u'\0');
  if (clip::drag_query_file(block, index, buffer.data(), length + 1) != length) return std::nullopt;
  buffer.resize(length);
  std::string text = utf16_to_utf8_lossy(buffer);
  if (!platform::host::is_absolute_path(std::string_view(text)) || has_control_character(text)) {
    return std::nullopt;
  }
  return text;
}

bool has_mp4_extension(std::string_view path) {
  const auto name_start = path.rfind('/');
  const std::string_view name = path.substr(name_start == std::string_view::npos ? 0 : name_start + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(ext[0]) == 'm' && lower(ext[1]) == 'p' && ext[2] == '4';
}

bool acceptable_recording_path(const std::string& path) {
  if (!base::text::is_valid_utf8(path) || path.size() > kMaxPathBytes) return false;
  if (!platform::host::is_absolute_path(std::string_view(path)) || has_control_character(path)) return false;
  if (!has_mp4_extension(path)) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_size > 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using base::text::equals_ignoring_ascii_case;

}  // namespace

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// ---- clipboard ----

std::optional<std::vector<std::uint8_t>> build_hdrop_buffer(const std::vector<std::string>& paths) {
  std::vector<std::u16string> wide;
  wide.reserve(paths.size());
  std::size_t size = clip::kDropFilesHeaderBytes + 2;
  for (const auto& path : paths) {
    if (!base::text::is_valid_utf8(path)) return std::nullopt;
    // A zero unit ends an entry and an empty entry ends the list: such a path would not be
    // listed as given, and would hide the paths after it.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    wide.push_back(base::text::utf8_to_utf16(path));
    size += 2 * (wide.back().size() + 1);
  }
  std::vector<std::uint8_t> block;
  block.reserve(size);
  put_u32(block, static_cast<std::uint32_t>(clip::kDropFilesHeaderBytes));  // pFiles
  put_u32(block, 0);                                                         // pt.x
  put_u32(block, 0);                                                         // pt.y
  put_u32(block, 0);                                                         // fNC
  put_u32(block, 1);                                                         // fWide
  for (const auto& path : wide) {
    for (const char16_t unit : path) put_u16(block, unit);
    put_u16(block, u'\0');
  }
  put_u16(block, u'\0');
  return block;
}

bool open_clipboard_with_retry(clip::Clipboard& clipboard, const clip::OwnerWindow& owner, const Sleep& sleep) {
  for (int attempt = 1; attempt <= kClipboardOpenAttempts; ++attempt) {
    if (clipboard.open(owner)) return true;
    if (attempt < kClipboardOpenAttempts) sleep(kClipboardRetryWait);
  }
  return false;
}

bool open_clipboard_with_retry(const clip::OwnerWindow& owner) {
  return open_clipboard_with_retry(clip::system_clipboard(), owner, sleep_for);
}

std::optional<std::vector<stdfs::path>> read_clipboard_file_paths(clip::Clipboard& clipboard, const Sleep& sleep) {
  if (!clipboard.is_format_available(clip::kFormatHdrop)) return std::vector<stdfs::path>{};
  if (!open_clipboard_with_retry(clipboard, std::nullopt, sleep)) return std::nullopt;
  OpenClipboard opened(clipboard);

  const auto block = clipboard.get_data(clip::kFormatHdrop);
  if (!block) return std::nullopt;
  const std::uint32_t count = clip::drag_query_file(*block, clip::kQueryFileCount, nullptr, 0);
  if (count > kMaxClipboardFiles) return std::nullopt;

  std::vector<stdfs::path> paths;
  paths.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    auto path = accepted_clipboard_path(*block, index);
    if (!path) return std::nullopt;
    paths.emplace_back(std::move(*path));
  }
  return paths;
}

std::optional<std::vector<stdfs::path>> read_clipboard_file_paths() {
  return read_clipboard_file_paths(clip::system_clipboard(), sleep_for);
}

bool copy_files_to_clipboard(const shell::App& app, const std::vector<std::string>& paths,
                             clip::Clipboard& clipboard, const Sleep& sleep) {
  auto block = build_hdrop_buffer(paths);
  if (!block) return false;
  // Every window of the shell is a native window: the first in the window table owns the data.
  const auto labels = app.window_labels();
  if (labels.empty()) return false;
  if (!open_clipboard_with_retry(clipboard, labels.front(), sleep)) return false;
  OpenClipboard opened(clipboard);
  if (!clipboard.empty()) return false;
  return clipboard.set_data(clip::kFormatHdrop, std::move(*block));
}

bool copy_files_to_clipboard(const shell::App& app, const std::vector<std::string>& paths) {
  return copy_files_to_clipboard(app, paths, clip::system_clipboard(), sleep_for);
}

bool copy_files_to_clipboard_task(const shell::App& app, const std::vector<std::string>& paths,
                                  clip::Clipboard& clipboard, const Sleep& sleep) {
  if (paths.empty() || paths.size() > kMaxTaskPaths) return false;
  for (const auto& path : paths) {
    if (!acceptable_recording_path(path)) return false;
  }
  return copy_files_to_clipboard(app, paths, clipboard, sleep);
}

bool copy_files_to_clipboard_task(const shell::App& app, const std::vector<std::string>& paths) {
  return copy_files_to_clipboard_task(app, paths, clip::system_clipboard(), sleep_for);
}

// ---- file picker records ----

nlohmann::ordered_json serialize_picked_files(const PickedFiles& files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["paths"] = files.paths;
  out["rejected"] = files.rejected;
  return out;
}

std::expected<PickedFiles, std::string> pick_files(shell::App& app, std::string_view window_label,
                                                   dropped_files::DroppedFiles& grants,
                                                   const std::optional<FileFilter>& filter, bool multiple) {
  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::OpenFile;
  request.parent_window = std::string(window_label);
  if (filter) {
    auto extensions = dropped_files::clean_extension_filters(filter->extensions);
    if (extensions.empty()) return std::unexpected(std::string(kNoValidExtensions));
    request.filters.push_back({filter->name, std::move(extensions)});
  }
  auto chosen = shell::pick_files(app, request, multiple);
  if (!multiple && chosen.size() > 1) chosen.resize(1);
  auto [paths, refused] = dropped_files::grant_picked_files(grants, std::string(window_label), chosen);
  return PickedFiles{std::move(paths), refused};
}

// ---- saving a file the page sends ----

std::optional<std::string> request_header_text(const RequestHeaders& headers, std::string_view name) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const auto& header) { return equals_ignoring_ascii_case(header.first, name); });
  if (it == headers.end()) return std::nullopt;
  const std::string& raw = it->second;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  if (!base::text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> normalize_file_extension(std::string_view text) {
  std::string_view trimmed = base::text::trim_white_space(text);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.size() > kMaxExtensionBytes) return std::nullopt;
  for (const char c : out) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return out;
}

std::expected<void, std::string> write_saved_file(const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
  // A new file gets the user's usual mode without write access for the group or others, whatever
  // the umask allows; an existing file the user chose to replace keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::fs::system_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(base::fs::system_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(base::fs::system_error_text(errno));
  return {};
}

std::expected<bool, std::string> save_file(shell::App& app, std::string_view window_label,
                                           const std::optional<std::vector<std::uint8_t>>& body,
                                           const RequestHeaders& headers) {
  if (!body) return std::unexpected(std::string("There is no file to save"));
  const auto name = request_header_text(headers, "x-file-name");
  if (!name || base::text::trim_white_space(*name).empty()) {
    return std::unexpected(std::string("The file has no name"));
  }

  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::SaveFile;
  request.default_path = stdfs::path(*name);
  request.parent_window = std::string(window_label);
  if (const auto header = request_header_text(headers, "x-file-extension")) {
    if (auto extension = normalize_file_extension(*header)) {
      std::string filter_name = *extension;
      for (char& c : filter_name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      request.filters.push_back({std::move(filter_name), {*extension}});
    }
  }

  const auto chosen = app.pick(request);
  if (!chosen) return false;
  if (auto written = write_saved_file(*chosen, *body); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace app_lib::lib
