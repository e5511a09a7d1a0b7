#include "platform/credential_store.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/json/text.hpp"
#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/data_protection.hpp"
#include "platform/secret_service.hpp"

namespace platform {
namespace {

namespace stdfs = std::filesystem;

// What the store file's seal is bound to, so no other sealed data passes for it.
constexpr std::string_view kSealEntropy = "korvel credential store v1";
// Far above what the limits let a user's credentials add up to in practice.
constexpr std::size_t kFileLimit = 64 * 1024 * 1024;

constexpr std::string_view kCredentialStoreLog = "platform::credential_store";

std::string store_error(std::string_view what) { return fmt::format("credential store: {}", what); }

// A store file that can never be read again (damaged, too large, or sealed under a key that is
// gone): it is kept beside the store under another name and the store starts empty, so the user
// signs in again instead of every later write failing.
std::expected<std::map<std::string, GenericCredential, std::less<>>, std::string> start_fresh_store(
    const stdfs::path& file, std::string_view why) {
  auto aside = base::fs::move_aside(file);
  if (!aside) {
    base::log::error(kCredentialStoreLog, "credential store: {} is unreadable ({}) and could not be moved aside: {}",
                     file.string(), why, aside.error());
    return std::unexpected(store_error(fmt::format("the store file is unreadable ({}) and could not be moved aside: {}",
                                                   why, aside.error())));
  }
  base::log::warn(kCredentialStoreLog,
                  "credential store: {} is unreadable ({}); moved it to {} and started an empty store; saved "
                  "sign-ins must be entered again",
                  file.string(), why, aside->string());
  return std::map<std::string, GenericCredential, std::less<>>{};
}

std::size_t utf16_length(std::string_view utf8) { return base::text::utf8_to_utf16(utf8).size(); }

std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// An exclusive lock on the store's lock file, so two processes never change the store at once.
class FileLock {
 public:
  explicit FileLock(const stdfs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

std::expected<void, std::string> validate_credential(const GenericCredential& c) {
  if (c.target_name.empty()) return std::unexpected(store_error("the target name is empty"));
  if (!base::text::is_valid_utf8(c.target_name) || !base::text::is_valid_utf8(c.user_name))
    return std::unexpected(store_error("names must be valid UTF-8"));
  if (utf16_length(c.target_name) > kMaxGenericTargetNameLength)
    return std::unexpected(store_error("the target name is too long"));
  if (utf16_length(c.user_name) > kMaxCredentialUserNameLength)
    return std::unexpected(store_error("the user name is too long"));
  if (c.blob.size() > kMaxCredentialBlobSize)
    return std::unexpected(store_error(fmt::format("the secret is larger than {} bytes", kMaxCredentialBlobSize)));
  const auto persist = static_cast<std::uint32_t>(c.persist);
  if (persist < 1 || persist > 3) return std::unexpected(store_error("unknown persistence"));
  return {};
}

// ---- in memory ----

std::expected<std::optional<GenericCredential>, std::string> MemoryCredentialStore::read(std::string_view target) {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target);
  if (it == credentials_.end()) return std::optional<GenericCredential>();
  return std::optional<GenericCredential>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::write(const GenericCredential& credential) {
  if (auto valid = validate_credential(credential); !valid) return valid;
  std::lock_guard lock(mutex_);
  credentials_.insert_or_assign(credential.target_name, credential);
  return {};
}

std::expected<bool, std::string> MemoryCredentialStore::remove(std::string_view target) {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target);
  if (it == credentials_.end()) return false;
  credentials_.erase(it);
  return true;
}

std::map<std::string, GenericCredential, std::less<>> MemoryCredentialStore::all() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

void MemoryCredentialStore::put(GenericCredential credential) {
  std::lock_guard lock(mutex_);
  std::string target = credential.target_name;
  credentials_.insert_or_assign(std::move(target), std::move(credential));
}

// ---- in a sealed file ----

std::expected<stdfs::path, std::string> default_credential_file(const KnownFolders& folders) {
  auto local = folders.get(KnownFolder::LocalAppData);
  if (!local) return std::unexpected(store_error(kUnknownPath));
  return *local / "korvel-platform" / "credentials";
}

FileCredentialStore::FileCredentialStore(KnownFolders folders, std::shared_ptr<const DataProtection> protection)
    : locate_([folders = std::move(folders)] { return default_credential_file(folders); }),
      protection_(std::move(protection)) {}

FileCredentialStore::FileCredentialStore(stdfs::path file, std::shared_ptr<const DataProtection> protection)
    : locate_([file = std::move(file)]() -> std::expected<stdfs::path, std::string> { return file; }),
      protection_(std::move(protection)) {}

std::optional<std::map<std::string, GenericCredential, std::less<>>> parse_credential_table(std::string_view plain) {
  const auto doc = base::json::parse_outside_or_discarded(plain);
  if (!doc.is_object() || !doc.contains("credentials") || !doc["credentials"].is_array()) return std::nullopt;
  std::map<std::string, GenericCredential, std::less<>> table;
  for (const auto& entry : doc["credentials"]) {
    if (!entry.is_object()) return std::nullopt;
    const auto target = entry.find("target");
    const auto user = entry.find("user");
    const auto persist = entry.find("persist");
    const auto blob = entry.find("blob");
    if (target == entry.end() || !target->is_string() || user == entry.end() || !user->is_string() ||
        persist == entry.end() || !persist->is_number_unsigned() || blob == entry.end() || !blob->is_string())
      return std::nullopt;
    auto bytes = from_base64(blob->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    GenericCredential c{target->get<std::string>(), user->get<std::string>(), std::move(*bytes),
                        static_cast<CredentialPersist>(persist->get<std::uint32_t>())};
    std::string key = c.target_name;
    table.insert_or_assign(std::move(key), std::move(c));
  }
  return table;
}

std::expected<FileCredentialStore::Table, std::string> FileCredentialStore::load(const stdfs::path& file) const {
  auto content = base::fs::read_private_file(file, kFileLimit);
  if (!content) {
    if (content.error().kind == base::fs::ReadFailure::Kind::NotFound) return Table{};
    if (content.error().kind == base::fs::ReadFailure::Kind::TooLarge)
      return start_fresh_store(file, "the store file is too large");
    return std::unexpected(store_error(content.error().message));
  }
  const auto protection = protection_ ? protection_ : data_protection();
  auto plain = protection->unprotect(*content, kSealEntropy);
  if (!plain) {
    // Only data that can never open is set aside; a key that cannot be read now stays an error.
    if (plain.error() == kInvalidData) return start_fresh_store(file, "it does not open with this user's key");
    return std::unexpected(store_error(fmt::format("the store file does not open: {}", plain.error())));
  }
  auto table = parse_credential_table(*plain);
  ::sodium_memzero(plain->data(), plain->size());
  if (!table) return start_fresh_store(file, "the store file is damaged");
  return std::move(*table);
}

std::expected<void, std::string> FileCredentialStore::save(const stdfs::path& file, const Table& table) const {
  if (table.empty()) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec) return std::unexpected(store_error(ec.message()));
    return {};
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [target, c] : table)
    list.push_back({{"target", c.target_name},
                    {"user", c.user_name},
                    {"persist", static_cast<std::uint32_t>(c.persist)},
                    {"blob", to_base64(c.blob)}});
  std::string plain = nlohmann::json{{"credentials", std::move(list)}}.dump();
  const auto protection = protection_ ? protection_ : data_protection();
  auto sealed = protection->protect(plain, kSealEntropy);
  ::sodium_memzero(plain.data(), plain.size());
  if (!sealed) return std::unexpected(store_error(sealed.error()));
  if (auto written = base::fs::write_private_file_atomically(file, *sealed); !written)
    return std::unexpected(store_error(written.error()));
  return {};
}

template <class R>
std::expected<R, std::string> FileCredentialStore::with_table(
    const std::function<std::expected<R, std::string>(Table&, bool& dirty)>& change) {
  auto file = locate_();
  if (!file) return std::unexpected(file.error());
  const stdfs::path folder = file->parent_path();
  if (auto private_folder = base::fs::ensure_private_folder(folder); !private_folder)
    return std::unexpected(store_error(private_folder.error()));
  std::lock_guard lock(mutex_);
  FileLock file_lock(stdfs::path(*file) += ".lock");
  if (file_lock.error() != 0) return std::unexpected(store_error(base::fs::system_error_text(file_lock.error())));
  auto table = load(*file);
  if (!table) return std::unexpected(table.error());
  bool dirty = false;
  auto result = change(*table, dirty);
  if (result && dirty) {
    if (auto saved = save(*file, *table); !saved) return std::unexpected(saved.error());
  }
  return result;
}

std::expected<std::optional<GenericCredential>, std::string> FileCredentialStore::read(std::string_view target) {
  using R = std::optional<GenericCredential>;
  return with_table<R>([&](Table& table, bool&) -> std::expected<R, std::string> {
    auto it = table.find(target);
    if (it == table.end()) return R();
    return R(it->second);
  });
}

std::expected<void, std::string> FileCredentialStore::write(const GenericCredential& credential) {
  if (auto valid = validate_credential(credential); !valid) return valid;
  auto done = with_table<bool>([&](Table& table, bool& dirty) -> std::expected<bool, std::string> {
    table.insert_or_assign(credential.target_name, credential);
    dirty = true;
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, std::string> FileCredentialStore::remove(std::string_view target) {
  return with_table<bool>([&](Table& table, bool& dirty) -> std::expected<bool, std::string> {
    auto it = table.find(target);
    if (it == table.end()) return false;
    table.erase(it);
    dirty = true;
    return true;
  });
}

// ---- the process's store ----

namespace {

std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CredentialStore>& instance() {
  static std::shared_ptr<CredentialStore> p = make_system_credential_store();
  return p;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(instance_mutex());
  return instance();
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(instance_mutex());
  instance() = store ? std::move(store) : make_system_credential_store();
}

}  // namespace platform
