#include "app_lib/linked_files/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/desktop_paths/open_reveal.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::linked_files_commands {

namespace fs = std::filesystem;
using dropped_files::OpenFile;

namespace {

std::unexpected<std::string> unknown_link() { return std::unexpected(std::string(linked_files::kUnknownLink)); }
std::unexpected<std::string> code_of(int error_number) {
  return std::unexpected(std::string(lib::linked_file_error_code(error_number)));
}

bool has_pdf_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && std::equal(ext.begin(), ext.end(), "pdf", [](char a, char b) {
           return static_cast<char>(a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
         });
}

// Opens a regular file by its path without following a link, mapping failures to their codes.
std::expected<OpenFile, std::string> open_by_path(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return code_of(errno);
  if (!S_ISREG(own.st_mode)) return code_of(EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return code_of(errno);
  OpenFile file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return code_of(errno);
  if (!S_ISREG(opened.st_mode)) return code_of(EINVAL);
  return file;
}

}  // namespace

std::expected<void, std::string> check_account_id(std::string_view account_id) {
  if (account_id.empty() || account_id.size() > 64) return unknown_link();
  for (char c : account_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return unknown_link();
  }
  return {};
}

std::expected<void, std::string> check_ids(std::string_view account_id, std::string_view link_id,
                                           std::string_view frame_id) {
  if (auto ok = check_account_id(account_id); !ok) return ok;
  if (!base::text::is_uuid(link_id) || !base::text::is_uuid(frame_id)) return unknown_link();
  return {};
}

std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == ".." || *last == path.root_directory().string() || *last == path.root_name().string())
    return std::nullopt;
  return last;
}

std::expected<lib::LinkedFile, std::string> link_granted_path(const Context& context, const std::string& label,
                                                              const std::string& account_id,
                                                              const std::string& link_id,
                                                              const std::optional<std::string>& frame_id,
                                                              const std::string& path) {
  // The drop event may reach the grant table just after the page's call.
  auto grant = context.grants->take_grant(label, path);
  for (int retry = 0; retry < kGrantRetries && !grant && grant.error() == dropped_files::kDropAgain; ++retry) {
    if (context.wait) context.wait(kGrantRetryWait);
    else std::this_thread::sleep_for(kGrantRetryWait);
    grant = context.grants->take_grant(label, path);
  }
  if (!grant) return std::unexpected(std::move(grant.error()));

  std::optional<OpenFile> handle;
  if (auto* file = std::get_if<OpenFile>(&*grant)) {
    handle = *file;
  } else if (std::get<std::string>(*grant) != dropped_files::kFolder) {
    return std::unexpected(std::get<std::string>(*grant));
  }

  const auto local = context.require_local ? context.require_local(path)
                                            : desktop_paths::require_local_file(path, desktop_paths::current_mounts());
  if (!local) return std::unexpected(local.error());
  auto name = last_component(path);
  if (!name) return std::unexpected(std::string(linked_files::kFailed));

  std::optional<std::uint64_t> size;
  if (handle) {
    struct stat info {};
    if (::fstat(handle->fd(), &info) != 0) return code_of(errno);
    size = static_cast<std::uint64_t>(info.st_size);
    // Only a PDF is read again through the file opened at the hand-over.
    if (!has_pdf_extension(*name)) handle.reset();
  }
  if (auto stored = context.links->upsert_link(account_id, link_id, frame_id, path, std::move(handle)); !stored)
    return std::unexpected(stored.error());
  return lib::LinkedFile{link_id, path, std::move(*name), size};
}

std::expected<nlohmann::ordered_json, std::string> link_granted_files(const Context& context, const std::string& label,
                                                                      const std::string& account_id,
                                                                      const std::vector<std::string>& paths) {
  if (auto ok = check_account_id(account_id); !ok) return std::unexpected(ok.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < paths.size() && i < kPathsPerCall; ++i) {
    lib::GrantedLinkResult entry{paths[i], std::nullopt, std::nullopt};
    auto link_id = lib::new_link_id();
    auto linked = link_id ? link_granted_path(context, label, account_id, *link_id, std::nullopt, paths[i])
                          : std::expected<lib::LinkedFile, std::string>(std::unexpected(link_id.error()));
    if (linked) entry.linked = std::move(*linked);
    else entry.error = std::move(linked.error());
    out.push_back(lib::write_granted_link_result(entry));
  }
  return out;
}

std::expected<std::string, std::string> resolve_linked_path(linked_files::LinkedFiles& links,
                                                            const std::string& account_id, const std::string& link_id,
                                                            const std::string& frame_id) {
  if (auto ok = check_ids(account_id, link_id, frame_id); !ok) return std::unexpected(ok.error());
  return links.lookup_path(account_id, link_id, frame_id);
}

std::expected<void, std::string> bind_linked_file(linked_files::LinkedFiles& links, const std::string& account_id,
                                                  const std::string& link_id, const std::string& frame_id) {
  if (auto ok = check_ids(account_id, link_id, frame_id); !ok) return ok;
  return links.bind_frame(account_id, link_id, frame_id);
}

std::expected<lib::LinkedFile, std::string> relink_local_file(const Context& context, const std::string& label,
                                                              const std::string& account_id,
                                                              const std::string& link_id,
                                                              const std::string& frame_id, const std::string& path) {
  if (auto ok = check_ids(account_id, link_id, frame_id); !ok) return std::unexpected(ok.error());
  auto id = lib::relink_link_id(resolve_linked_path(*context.links, account_id, link_id, frame_id), link_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return link_granted_path(context, label, account_id, *id, frame_id, path);
}

std::expected<std::vector<std::uint8_t>, std::string> read_pdf(linked_files::LinkedFiles& links,
                                                               const std::string& account_id,
                                                               const std::string& link_id,
                                                               const std::string& frame_id) {
  if (auto ok = check_ids(account_id, link_id, frame_id); !ok) return std::unexpected(ok.error());
  auto path = links.lookup_path(account_id, link_id, frame_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::optional<OpenFile> file = links.take_pending_handle(link_id);
  const auto name = last_component(*path);
  if (!name || !has_pdf_extension(*name)) return std::unexpected(std::string(kNotPdf));
  if (!file) {
    auto opened = open_by_path(*path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file = std::move(*opened);
  }
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return code_of(errno);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPdfBytes) return std::unexpected(std::string(kPdfTooLarge));

  // Read from the start, one byte past the limit to see a file that grew.
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> block(64 * 1024);
  std::uint64_t offset = 0;
  while (bytes.size() <= kMaxPdfBytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kMaxPdfBytes + 1 - bytes.size()));
    const ssize_t n = ::pread(file->fd(), block.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return code_of(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), block.begin(), block.begin() + n);
    offset += static_cast<std::uint64_t>(n);
  }
  if (bytes.size() > kMaxPdfBytes) return std::unexpected(std::string(kPdfTooLarge));

  constexpr std::string_view kSignature = "%PDF-";
  const auto window_end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kPdfSignatureWindow));
  if (std::search(bytes.begin(), window_end, kSignature.begin(), kSignature.end()) == window_end)
    return std::unexpected(std::string(kNotPdf));
  return bytes;
}

}  // namespace app_lib::linked_files_commands
