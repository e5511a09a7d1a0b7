#include "platform/data_protection.hpp"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/log.hpp"

namespace platform {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMagic = "KDP1";
constexpr std::string_view kKeyContext = "korvel data protection v1";
constexpr std::size_t kHeaderSize = kMagic.size() + crypto_secretbox_NONCEBYTES;
constexpr std::string_view kDataProtectionLog = "platform::data_protection";

std::expected<void, std::string> ensure_sodium() {
  static const int status = ::sodium_init();
  if (status < 0) return std::unexpected(std::string("data protection: the crypto library did not start"));
  return {};
}

std::string key_error(std::string_view what) { return fmt::format("data protection key: {}", what); }

// Wipes the key material it holds when it goes out of scope.
struct KeyGuard {
  std::uint8_t* data;
  std::size_t size;
  ~KeyGuard() { ::sodium_memzero(data, size); }
};

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// What read_key found besides a key: nothing there, or a file of this user that cannot be a key
// (not 32 bytes), with its identity so that only that very file is moved aside.
struct KeyFileState {
  bool missing = false;
  bool damaged = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads an existing key file: a regular file of this user, exactly 32 bytes. A key file that
// others may read is tightened to 0600.
std::expected<DataProtection::MasterKey, std::string> read_key(const stdfs::path& path, KeyFileState& state) {
  state = KeyFileState{};
  bool& missing = state.missing;
  // Without blocking: a FIFO in place of the key fails the type check instead of hanging here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::unexpected(key_error(base::fs::system_error_text(errno)));
  }
  struct stat st{};
  DataProtection::MasterKey key{};
  std::expected<DataProtection::MasterKey, std::string> result = std::unexpected(key_error("the key file is damaged"));
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(key_error(base::fs::system_error_text(errno)));
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    result = std::unexpected(key_error("the key file is not a file of this user"));
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    state.damaged = true;
    state.device = st.st_dev;
    state.inode = st.st_ino;
  } else if (read_exact(fd, key.data(), key.size())) {
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    result = key;
  }
  ::sodium_memzero(key.data(), key.size());
  ::close(fd);
  return result;
}

// Creates the key file with a fresh random key. Two processes racing here both end up with the
// key of the one that linked its file first: the file is written under a private temporary
// name and linked into place without replacing anything.
std::expected<void, std::string> create_key(const stdfs::path& path) {
  const stdfs::path folder = path.parent_path();
  DataProtection::MasterKey key{};
  KeyGuard guard{key.data(), key.size()};
  ::randombytes_buf(key.data(), key.size());

  std::array<std::uint8_t, 8> suffix{};
  ::randombytes_buf(suffix.data(), suffix.size());
  const stdfs::path temporary =
      folder / fmt::format(".{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.tmp", path.filename().string(),
                           suffix[0], suffix[1], suffix[2], suffix[3], suffix[4], suffix[5], suffix[6], suffix[7]);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(key_error(base::fs::system_error_text(errno)));
  const bool written =
      base::fs::write_all(fd, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) && ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(key_error(base::fs::system_error_text(write_errno)));
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_errno != EEXIST) return std::unexpected(key_error(base::fs::system_error_text(link_errno)));
  // Data sealed with the key may be on disk soon: the key's name must survive a crash first.
  if (auto synced = base::fs::sync_folder(folder); !synced) return std::unexpected(key_error(synced.error()));
  if (linked == 0)
    base::log::info(kDataProtectionLog,
                    "data protection: created a new key at {}; data sealed with an earlier key no longer opens",
                    path.string());
  return {};
}

// A key file that can never be a key is kept beside under another name, as a damaged store file
// is, so a fresh key can take its place: otherwise every store sealed with it fails for good.
// Data sealed with the old key no longer opens; the stores set such files aside in turn.
std::expected<void, std::string> move_damaged_key_aside(const stdfs::path& path, const KeyFileState& state) {
  struct stat st{};
  // Only the file that was found damaged: another process may have put a fresh key there since.
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != state.device || st.st_ino != state.inode ||
      st.st_size == static_cast<off_t>(sizeof(DataProtection::MasterKey)))
    return {};
  auto aside = base::fs::move_aside(path);
  if (!aside) {
    base::log::error(kDataProtectionLog, "data protection: the key file {} is damaged and could not be moved aside: {}",
                     path.string(), aside.error());
    return std::unexpected(key_error(fmt::format("the key file is damaged and could not be moved aside: {}", aside.error())));
  }
  base::log::warn(kDataProtectionLog,
                  "data protection: the key file {} is damaged (not a 32-byte key); moved it to {} and making a new "
                  "key; data sealed with the old key no longer opens",
                  path.string(), aside->string());
  return {};
}

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<stdfs::path, std::string> default_key_file(const KnownFolders& folders) {
  auto config = folders.get(KnownFolder::RoamingAppData);
  if (!config) return std::unexpected(key_error(kUnknownPath));
  return *config / "korvel-platform" / "data-protection.key";
}

DataProtection::DataProtection(KnownFolders folders)
    : locate_([folders = std::move(folders)] { return default_key_file(folders); }) {}

DataProtection::DataProtection(stdfs::path key_file)
    : locate_([key_file = std::move(key_file)]() -> std::expected<stdfs::path, std::string> { return key_file; }) {}

std::expected<stdfs::path, std::string> DataProtection::key_file() const { return locate_(); }

std::expected<DataProtection::MasterKey, std::string> DataProtection::master_key() const {
  if (auto ready = ensure_sodium(); !ready) return std::unexpected(ready.error());
  auto path = locate_();
  if (!path) return std::unexpected(path.error());
  if (auto folder = base::fs::ensure_private_folder(path->parent_path()); !folder)
    return std::unexpected(key_error(folder.error()));
  KeyFileState state;
  auto key = read_key(*path, state);
  if (key || !(state.missing || state.damaged)) return key;
  std::lock_guard lock(creation_mutex());
  key = read_key(*path, state);
  if (key || !(state.missing || state.damaged)) return key;
  if (state.damaged) {
    if (auto aside = move_damaged_key_aside(*path, state); !aside) return std::unexpected(aside.error());
  }
  if (auto created = create_key(*path); !created) return std::unexpected(created.error());
  return read_key(*path, state);
}

namespace {

// The box key for one entropy: a keyed BLAKE2b hash of the entropy under the master key.
void derive_box_key(const DataProtection::MasterKey& master, std::string_view entropy,
                    std::array<std::uint8_t, crypto_secretbox_KEYBYTES>& out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, master.data(), master.size(), out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyContext.data()), kKeyContext.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size());
  crypto_generichash_final(&state, out.data(), out.size());
  ::sodium_memzero(&state, sizeof state);
}

}  // namespace

std::expected<std::string, std::string> DataProtection::protect(std::string_view data, std::string_view entropy) const {
  auto master = master_key();
  if (!master) return std::unexpected(master.error());
  KeyGuard master_guard{master->data(), master->size()};
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> box_key{};
  KeyGuard box_guard{box_key.data(), box_key.size()};
  derive_box_key(*master, entropy, box_key);

  std::string sealed(kHeaderSize + crypto_secretbox_MACBYTES + data.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(kMagic.begin(), kMagic.end(), sealed.begin());
  unsigned char* nonce = out + kMagic.size();
  ::randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + kHeaderSize, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nonce,
                        box_key.data());
  return sealed;
}

std::expected<std::string, std::string> DataProtection::unprotect(std::string_view sealed,
                                                                  std::string_view entropy) const {
  if (sealed.size() < kHeaderSize + crypto_secretbox_MACBYTES || sealed.substr(0, kMagic.size()) != kMagic)
    return std::unexpected(std::string(kInvalidData));
  auto master = master_key();
  if (!master) return std::unexpected(master.error());
  KeyGuard master_guard{master->data(), master->size()};
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> box_key{};
  KeyGuard box_guard{box_key.data(), box_key.size()};
  derive_box_key(*master, entropy, box_key);

  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t box_size = sealed.size() - kHeaderSize;
  std::string plain(box_size - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kHeaderSize, box_size,
                                 in + kMagic.size(), box_key.data()) != 0)
    return std::unexpected(std::string(kInvalidData));
  return plain;
}

namespace {

std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const DataProtection>& instance() {
  static std::shared_ptr<const DataProtection> p = std::make_shared<const DataProtection>(KnownFolders());
  return p;
}

}  // namespace

std::shared_ptr<const DataProtection> data_protection() {
  std::lock_guard lock(instance_mutex());
  return instance();
}

void set_data_protection(std::shared_ptr<const DataProtection> protection) {
  std::lock_guard lock(instance_mutex());
  instance() = protection ? std::move(protection) : std::make_shared<const DataProtection>(KnownFolders());
}

}  // namespace platform
