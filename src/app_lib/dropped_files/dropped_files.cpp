#include "app_lib/dropped_files/dropped_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/clock.hpp"
#include "base/fs/file.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "platform/clipboard.hpp"

namespace app_lib::dropped_files {

namespace fs = std::filesystem;

OpenFile::OpenFile(int fd) : fd_(new int(fd), [](int* p) {
  if (*p >= 0) ::close(*p);
  delete p;
}) {}

DroppedFiles::DroppedFiles(const base::async::Clock* clock) : clock_(clock ? clock : &base::async::real_clock()) {}

void DroppedFiles::purge() {
  const auto now = clock_->now();
  std::erase_if(grants_, [&](const auto& item) { return now - item.second.registered > kGrantLife; });
}

std::vector<fs::path> DroppedFiles::register_grants(const std::string& label, const std::vector<fs::path>& paths) {
  // Opened before the lock: a slow file system holds no other window up.
  std::vector<std::pair<fs::path, GrantValue>> opened;
  std::vector<fs::path> granted;
  for (std::size_t i = 0; i < paths.size() && i < kPathsPerHandOver; ++i) {
    const fs::path& path = paths[i];
    if (!path.is_absolute()) continue;
    struct stat own{};
    if (::lstat(path.c_str(), &own) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      opened.emplace_back(path, std::string(kFolder));
      continue;
    }
    auto file = open_regular_file(path);
    if (!file) continue;
    opened.emplace_back(path, std::move(*file));
    granted.push_back(path);
  }
  std::lock_guard lock(mutex_);
  purge();
  for (auto& [path, value] : opened) {
    Key key{label, path.lexically_normal()};
    if (!grants_.contains(key)) {
      std::size_t held = 0;
      auto oldest = grants_.end();
      for (auto it = grants_.begin(); it != grants_.end(); ++it) {
        if (it->first.first != label) continue;
        ++held;
        if (oldest == grants_.end() || it->second.registered < oldest->second.registered) oldest = it;
      }
      if (held >= kGrantsPerWindow && oldest != grants_.end()) grants_.erase(oldest);
    }
    grants_.insert_or_assign(std::move(key), Grant{std::move(value), clock_->now()});
  }
  return granted;
}

std::expected<GrantValue, std::string> DroppedFiles::take_grant(const std::string& label, const fs::path& path) {
  std::lock_guard lock(mutex_);
  purge();
  auto it = grants_.find(Key{label, path.lexically_normal()});
  if (it == grants_.end()) return std::unexpected(std::string(kDropAgain));
  GrantValue value = std::move(it->second.value);
  grants_.erase(it);
  return value;
}

std::size_t DroppedFiles::size() {
  std::lock_guard lock(mutex_);
  purge();
  return grants_.size();
}

std::expected<OpenFile, std::string> open_regular_file(const fs::path& path) {
  struct stat own{};
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(base::fs::system_error_text(errno));
  if (!S_ISREG(own.st_mode)) return std::unexpected(std::string(kNotRegular));
  // No link followed, and no wait on a pipe that replaced the file since the look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string(kNotRegular));
    return std::unexpected(base::fs::system_error_text(errno));
  }
  OpenFile file(fd);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return std::unexpected(base::fs::system_error_text(errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(std::string(kNotRegular));
  return file;
}

std::string content_type_by_extension(const fs::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string("application/octet-stream") : it->second;
}

std::expected<nlohmann::ordered_json, std::string> read_granted_file(const OpenFile& file, const fs::path& path) {
  // A size the file system knows refuses an oversized file before any of it is read.
  if (struct stat info{}; ::fstat(file.fd(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
    return std::unexpected(std::string(kTooLarge));
  std::string bytes;
  std::array<char, 64 * 1024> buffer{};
  ::lseek(file.fd(), 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(kReadFailed));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return std::unexpected(std::string(kTooLarge));
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const std::string name = path.filename().string();
  if (name.empty() || !base::text::is_valid_utf8(name)) return std::unexpected(std::string(kInvalidName));
  nlohmann::ordered_json out;
  out["name"] = name;
  out["contentType"] = content_type_by_extension(path);
  out["data"] = base::text::base64_encode(bytes);
  return out;
}

std::expected<nlohmann::ordered_json, std::string> read_dropped_grant(DroppedFiles& table, const std::string& label,
                                                                     const fs::path& path) {
  auto grant = table.take_grant(label, path);
  if (!grant) return std::unexpected(std::move(grant.error()));
  if (auto* text = std::get_if<std::string>(&*grant)) return std::unexpected(*text);
  return read_granted_file(std::get<OpenFile>(*grant), path);
}

std::pair<std::vector<std::string>, std::size_t> grant_picked_files(DroppedFiles& table, const std::string& label,
                                                                    const std::vector<fs::path>& paths) {
  // Only the first 32 chosen paths are looked at; every other one counts as refused.
  std::vector<fs::path> valid;
  for (std::size_t i = 0; i < paths.size() && i < kPathsPerHandOver; ++i)
    if (base::text::is_valid_utf8(paths[i].string())) valid.push_back(paths[i]);
  auto granted = table.register_grants(label, valid);
  const std::size_t refused = paths.size() - granted.size();
  std::vector<std::string> texts;
  for (const auto& p : granted) texts.push_back(p.string());
  return {std::move(texts), refused};
}

std::vector<std::string> clean_extension_filters(const std::vector<std::string>& filters) {
  std::vector<std::string> out;
  for (const auto& filter : filters) {
    std::string_view text = filter;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) continue;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!std::all_of(lower.begin(), lower.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; })) continue;
    if (std::find(out.begin(), out.end(), lower) != out.end()) continue;
    out.push_back(std::move(lower));
  }
  return out;
}

std::optional<std::vector<fs::path>> read_clipboard_file_list() {
  auto& clipboard = platform::clipboard::system_clipboard();
  if (!clipboard.is_format_available(platform::clipboard::kFormatHdrop)) return std::vector<fs::path>{};
  if (!clipboard.open(std::nullopt)) return std::nullopt;
  auto block = clipboard.get_data(platform::clipboard::kFormatHdrop);
  clipboard.close();
  if (!block) return std::nullopt;
  const auto entries = platform::clipboard::drop_file_list(*block);
  if (entries.size() > 32) return std::nullopt;
  std::vector<fs::path> paths;
  for (const auto& entry : entries) {
    auto text = base::text::utf16_to_utf8(entry);
    if (!text || text->empty() || entry.size() > 4096) return std::nullopt;
    if (std::any_of(text->begin(), text->end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) return std::nullopt;
    fs::path path(*text);
    if (!path.is_absolute()) return std::nullopt;
    paths.push_back(std::move(path));
  }
  return paths;
}

std::expected<nlohmann::ordered_json, std::string> read_clipboard_files(const std::string& label,
                                                                       const ClipboardFiles& clipboard) {
  auto paths = clipboard ? clipboard() : std::nullopt;
  if (!paths) return std::unexpected(std::string(kClipboardUnavailable));
  if (paths->size() > kClipboardFiles) return std::unexpected(std::string(kTooManyClipboardFiles));
  DroppedFiles table;
  table.register_grants(label, *paths);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& path : *paths) {
    auto read = read_dropped_grant(table, label, path);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace app_lib::dropped_files
