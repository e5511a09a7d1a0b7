#include "app_lib/local_image_assets/store.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/shared/model_assets/digest.hpp"
#include "base/fs/file.hpp"
#include "base/text/base64.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::local_image_assets {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return base::fs::system_error_text(error); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
  if (bytes.size() < offset + prefix.size()) return false;
  return std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return shared::model_assets::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<fs::path, std::string> image_path(const fs::path& root, std::string_view scope, std::string_view image_id) {
  if (scope.size() != 64) return std::unexpected(std::string(kInvalidScope));
  for (char c : scope)
    if (!is_hex(c)) return std::unexpected(std::string(kInvalidScope));
  auto uuid = base::text::parse_uuid(image_id);
  if (!uuid) return std::unexpected(std::string(kInvalidId));
  if (uuid->canonical() != image_id) return std::unexpected(std::string(kNotCanonical));
  return root / "accounts" / std::string(scope) / (std::string(image_id) + ".bin");
}

std::expected<std::string, std::string> sniff_image_type(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() >= 8 && std::equal(kPng.begin(), kPng.end(), bytes.begin())) return std::string("image/png");
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return std::string("image/jpeg");
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return std::string("image/gif");
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return std::string("image/webp");
  return std::unexpected(std::string(kUnsupportedType));
}

std::expected<DecodedImage, std::string> parse_image_data_url(std::string_view data_url,
                                                              const std::optional<std::string>& declared) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string(kInvalidDataUrl));
  const std::string_view header = data_url.substr(0, comma);
  const std::string_view payload = data_url.substr(comma + 1);
  if (header.size() < 12 || !header.starts_with("data:") || !header.ends_with(";base64"))
    return std::unexpected(std::string(kNotBase64Url));
  const std::string_view type = header.substr(5, header.size() - 5 - 7);
  if (payload.size() > kMaxImageBase64Chars) return std::unexpected(std::string(kTooLarge));
  auto bytes = base::text::base64_decode(payload);
  if (!bytes) return std::unexpected(std::string(kInvalidBase64));
  if (bytes->size() > kMaxImageBytes) return std::unexpected(std::string(kTooLarge));
  auto sniffed = sniff_image_type(*bytes);
  if (!sniffed) return std::unexpected(std::move(sniffed.error()));
  if (type != *sniffed || (declared && *declared != *sniffed)) return std::unexpected(std::string(kTypeMismatch));
  return DecodedImage{std::move(*bytes), std::move(*sniffed)};
}

std::expected<void, std::string> ensure_image_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  struct stat own{};
  if (::lstat(folder.c_str(), &own) != 0) return std::unexpected(errno_text(errno));
  if (S_ISLNK(own.st_mode)) return std::unexpected(std::string(kLinkedFolder));
  struct stat followed{};
  if (::stat(folder.c_str(), &followed) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(followed.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  return {};
}

std::expected<void, std::string> write_image_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                  bool refuse_replace) {
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(std::string(kInvalidPath));
  const fs::path folder = path.parent_path();
  if (auto ok = ensure_image_dir(folder); !ok) return ok;
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(errno_text(uuid.error()));
  const fs::path temp = folder / ("." + uuid->canonical() + ".tmp");
  Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return std::unexpected(errno_text(errno));
  struct Remove {
    const fs::path& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove_temp{temp};
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::fs::write_all(file.fd, view)) return std::unexpected(errno_text(errno));
  if (::fsync(file.fd) != 0) return std::unexpected(errno_text(errno));
  struct stat written{};
  if (::fstat(file.fd, &written) != 0) return std::unexpected(errno_text(errno));

  if (!refuse_replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  if (::link(temp.c_str(), path.c_str()) == 0) return {};
  const int error = errno;
  if (error != EEXIST) return std::unexpected(errno_text(error));
  auto existing = read_image_file(path, kMaxImageBytes);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing && std::equal((*existing)->begin(), (*existing)->end(), bytes.begin(), bytes.end())) return {};
  return std::unexpected(std::string(kNoReplace));
}

std::expected<std::optional<Bytes>, std::string> read_image_file(const fs::path& path, std::size_t limit) {
  struct stat own{};
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return std::unexpected(errno_text(errno));
  }
  if (!S_ISREG(own.st_mode) || static_cast<std::uint64_t>(own.st_size) > limit)
    return std::unexpected(std::string(kInvalidFile));
  // Opened without following a link that replaced the file after the look.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string(kInvalidFile));
    return std::unexpected(errno_text(errno));
  }
  struct stat opened{};
  if (::fstat(file.fd, &opened) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(std::string(kInvalidFile));
  Bytes out;
  out.reserve(static_cast<std::size_t>(opened.st_size));
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (out.size() <= limit) {
    const std::size_t want = std::min(buffer.size(), limit + 1 - out.size());
    const ssize_t n = ::read(file.fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  if (out.size() > limit) return std::unexpected(std::string(kTooLarge));
  return std::optional<Bytes>(std::move(out));
}

std::expected<std::string, std::string> image_data_url(std::span<const std::uint8_t> bytes) {
  auto type = sniff_image_type(bytes);
  if (!type) return std::unexpected(std::move(type.error()));
  return "data:" + *type + ";base64," + base::text::base64_encode(bytes);
}

std::expected<StoredImage, std::string> store_worker(std::string_view data_url, const std::optional<std::string>& declared,
                                                     const fs::path& path) {
  auto image = parse_image_data_url(data_url, declared);
  if (!image) return std::unexpected(std::move(image.error()));
  if (auto written = write_image_file(path, image->bytes, true); !written) return std::unexpected(std::move(written.error()));
  return StoredImage{image->type, image->bytes.size(), sha256_hex(image->bytes)};
}

std::expected<std::optional<std::string>, std::string> read_worker(const fs::path& root, std::string_view scope,
                                                                   std::string_view image_id) {
  auto path = image_path(root, scope, image_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_image_file(*path, kMaxImageBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<std::string>();
  auto url = image_data_url(**bytes);
  if (!url) return std::unexpected(std::move(url.error()));
  return std::optional<std::string>(std::move(*url));
}

}  // namespace app_lib::local_image_assets
