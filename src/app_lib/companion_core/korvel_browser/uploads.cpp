#include "app_lib/companion_core/korvel_browser/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "base/async/runtime.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::korvel_browser::uploads {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Matched as "/" + entry + "/" in the lower-cased comparison form of a path.
constexpr std::array<std::string_view, 46> kPrivatePlaces = {
    ".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".config/gcloud", ".config/gh", ".netrc",
    ".git-credentials", ".npmrc", ".pypirc", ".pgpass", ".vault-token", ".cargo/credentials",
    ".cargo/credentials.toml", ".password-store", ".claude", ".codex", ".local/share/opencode", "cli-logins",
    "appdata/roaming/microsoft/protect", "appdata/roaming/microsoft/credentials", "appdata/local/microsoft/credentials",
    "appdata/local/microsoft/vault", "appdata/roaming/microsoft/vault", "appdata/roaming/gcloud",
    "appdata/roaming/github cli", "appdata/local/1password", "appdata/roaming/bitwarden", "appdata/roaming/mozilla",
    "appdata/roaming/thunderbird", "appdata/roaming/opera software", "library/keychains", "library/cookies",
    "library/safari", "library/messages", "library/containers/com.apple.safari",
    "library/application support/google/chrome", "library/application support/microsoft edge",
    "library/application support/bravesoftware", "library/application support/firefox",
    "library/application support/chromium", "library/application support/vivaldi",
    "library/application support/com.operasoftware.opera", "library/application support/arc"};

// The same places on this desktop: browser profiles, mail profiles and the keyrings, in their
// usual folders under the home folder.
constexpr std::array<std::string_view, 24> kLinuxPrivatePlaces = {
    ".config/google-chrome", ".config/google-chrome-beta", ".config/google-chrome-unstable", ".config/chromium",
    ".config/microsoft-edge", ".config/microsoft-edge-beta", ".config/microsoft-edge-dev", ".config/bravesoftware",
    ".config/vivaldi", ".config/opera", ".mozilla", ".thunderbird", ".local/share/keyrings", ".pki/nssdb",
    "snap/chromium", "snap/firefox", "snap/brave", ".var/app/org.chromium.chromium", ".var/app/com.google.chrome",
    ".var/app/com.brave.browser", ".var/app/com.microsoft.edge", ".var/app/org.mozilla.firefox",
    ".var/app/org.mozilla.thunderbird", ".config/keepassxc"};

// Folders under the configuration and data homes (wherever XDG puts them) that hold profiles
// and keys.
constexpr std::array<std::string_view, 10> kConfigHomePlaces = {
    "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium", "microsoft-edge",
    "microsoft-edge-beta", "microsoft-edge-dev", "BraveSoftware", "vivaldi", "opera"};

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string comparison_form(std::string_view path) {
  std::string t(path);
  for (char& c : t)
    if (c == '\\') c = '/';
  return "/" + lower_unicode(t) + "/";
}

bool under(std::string_view path, const fs::path& root) {
  const std::string r = root.lexically_normal().string();
  if (r.empty() || r == "/") return false;
  const std::string base = r.ends_with('/') ? r.substr(0, r.size() - 1) : r;
  return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// The private folders this user's environment places away from the home folder's usual spots.
bool under_private_root(std::string_view path) {
  auto absolute_env = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
  };
  if (auto config = absolute_env("XDG_CONFIG_HOME")) {
    for (auto place : kConfigHomePlaces)
      if (under(path, *config / std::string(place))) return true;
  }
  if (auto data = absolute_env("XDG_DATA_HOME")) {
    if (under(path, *data / "keyrings")) return true;
  }
  if (auto gnupg = absolute_env("GNUPGHOME"); gnupg && under(path, *gnupg)) return true;
  return false;
}

std::string errno_text(int error) { return std::strerror(error); }

std::string too_large(std::string_view p) { return fmt::format("{} is larger than 100 MB", p); }
std::string unreadable(std::string_view p, std::string_view why) { return fmt::format("{} cannot be read: {}", p, why); }
std::string private_refusal(std::string_view p) {
  return fmt::format("{} is in a place Korvel does not upload from: keys, credentials, password vaults, browser "
                     "profiles and Korvel's own data stay on this computer",
                     p);
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string display_path(std::string_view q) {
  if (q.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(q.substr(8));
  if (q.starts_with("\\\\?\\")) return std::string(q.substr(4));
  return std::string(q);
}

bool is_private_location(std::string_view q) {
  const std::string t = comparison_form(q);
  auto contains = [&t](std::string_view entry) { return t.find("/" + std::string(entry) + "/") != std::string::npos; };
  for (auto entry : kPrivatePlaces)
    if (contains(entry)) return true;
  for (auto entry : kLinuxPrivatePlaces)
    if (contains(entry)) return true;

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = t.find('/', start);
    parts.emplace_back(std::string_view(t).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string identifier = lower_unicode(lib::kIdentifier);
  if (t.find("/appdata/local/") != std::string::npos)
    for (auto p : parts)
      if (p == "user data") return true;
  for (auto p : parts)
    if (p.starts_with(identifier)) return true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != ".korvel-companion") continue;
    // Only the workspaces of runtime sessions may be uploaded from.
    std::size_t sessions = parts.size();
    for (std::size_t j = 0; j < parts.size(); ++j)
      if (parts[j] == "runtime-sessions") {
        sessions = j;
        break;
      }
    const bool workspace = sessions < parts.size() && sessions == i + 1 && sessions + 3 < parts.size() &&
                           parts[sessions + 3] == "workspace";
    if (!workspace) return true;
  }
  std::string_view name;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!it->empty()) {
      name = *it;
      break;
    }
  if (name.size() >= 5 && name.ends_with(".kdbx")) return true;
  for (auto p : parts)
    if (p.find("1password") != std::string_view::npos || p.find("bitwarden") != std::string_view::npos ||
        p.find("keepass") != std::string_view::npos)
      return true;
  return under_private_root(q);
}

std::string mime_type_for(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 27> kTypes = {{
      {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"png", "image/png"}, {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"},
      {"heic", "image/heic"}, {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"wav", "audio/wav"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"}, {"csv", "text/csv"}, {"zip", "application/zip"},
      {"json", "application/json"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  std::string_view name = path;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  const std::string extension = lower_unicode(name.substr(dot + 1));
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return std::string(type);
  return "";
}

std::expected<std::string, std::string> validate_upload_path(const std::string& p) {
  if (p.size() >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/')))
    return std::unexpected(fmt::format(
        "{}: Korvel does not upload from network or device paths; give a drive path like C:\\Users\\name\\file.pdf", p));
  if (!p.starts_with('/'))
    return std::unexpected(fmt::format("{}: give the file's full path (on Windows, like C:\\Users\\name\\file.pdf)", p));
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved) == nullptr) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::unexpected(fmt::format("there is no file {}", p));
    return std::unexpected(unreadable(p, errno_text(error)));
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) return std::unexpected(unreadable(p, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file", p));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::unexpected(too_large(p));
  const std::string checked = display_path(base::text::decode_utf8_lossy(resolved));
  if (is_private_location(checked)) return std::unexpected(private_refusal(p));
  return checked;
}

std::expected<std::vector<std::string>, std::string> prepare_upload(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxFiles) return std::unexpected(fmt::format("an upload takes 1 to {} files", kMaxFiles));
  std::vector<std::string> checked;
  for (const auto& p : paths) {
    auto one = validate_upload_path(p);
    if (!one) return std::unexpected(one.error());
    checked.push_back(std::move(*one));
  }
  std::uint64_t total = 0;
  for (const auto& c : checked) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  if (total > kMaxStepBytes)
    return std::unexpected(
        std::string("the files of one upload are larger than 200 MB together; upload them in steps of their own"));
  return checked;
}

std::expected<std::vector<std::uint8_t>, std::string> read_upload_file(const std::string& q) {
  // The path was checked before; a link put in its place since then must not lead elsewhere.
  const int fd = ::open(q.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(unreadable(q, errno_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(unreadable(q, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file", q));
  // Where the opened file really is, every folder link resolved as it stands now.
  char opened[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), opened, sizeof opened - 1);
  if (n < 0) return std::unexpected(unreadable(q, errno_text(errno)));
  const std::string real(opened, static_cast<std::size_t>(n));
  if (is_private_location(base::text::decode_utf8_lossy(real))) return std::unexpected(private_refusal(q));
  if (real != q) return std::unexpected(unreadable(q, "it was moved or replaced since it was checked"));

  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable(q, errno_text(errno)));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > kMaxFileBytes) return std::unexpected(too_large(q));
  }
  return bytes;
}

boost::asio::awaitable<std::expected<json, std::string>> send_upload_files(std::shared_ptr<hub::BrowserHub> hub,
                                                                         std::shared_ptr<OperationContext> context,
                                                                         std::vector<std::string> paths) {
  json records = json::array();
  for (const std::string& path : paths) {
    std::expected<std::vector<std::uint8_t>, std::string> read;
    try {
      auto reading = base::async::default_runtime().run_blocking([&path] { return read_upload_file(path); });
      read = co_await std::move(reading);
    } catch (const std::exception& e) {
      read = std::unexpected(unreadable(path, e.what()));
    }
    if (!read) co_return std::unexpected(read.error());
    const std::vector<std::uint8_t> bytes = std::move(*read);
    auto uuid = base::text::random_uuid();
    if (!uuid) co_return std::unexpected(unreadable(path, errno_text(uuid.error())));
    const std::string id = uuid->canonical();
    std::uint64_t parts = 0;
    for (std::size_t offset = 0; offset < bytes.size() || parts == 0; offset += kPartBytes) {
      const std::size_t length = std::min(kPartBytes, bytes.size() - std::min(offset, bytes.size()));
      json params = {{"id", id},
                     {"index", parts},
                     {"data", base::text::base64_encode(std::span(bytes).subspan(std::min(offset, bytes.size()), length))}};
      auto sending = requests::send_with_deadline(hub, "file_part", std::move(params), context);
      auto reply = co_await std::move(sending);
      if (!reply) co_return std::unexpected(reply.error());
      ++parts;
    }
    records.push_back({{"id", id},
                       {"name", file_name_of(path)},
                       {"type", mime_type_for(path)},
                       {"size", bytes.size()},
                       {"parts", parts}});
  }
  co_return records;
}

}  // namespace app_lib::companion_core::korvel_browser::uploads
