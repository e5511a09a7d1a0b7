#include "app_lib/companion_core/execution_identity.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/cli_runner/storage_key.hpp"

namespace app_lib::companion_core::execution_identity {

namespace stdfs = std::filesystem;

namespace {

using adapter_bridge_storage::kIdentityFileName;

// The system's error: "Permission denied (os error 13)".
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", base::fs::system_error_text(error_number), error_number);
}

// Closes a descriptor when it leaves scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_real_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }

const Value* field(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* env_value(const Env& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// A string of 1 to 512 bytes, else null.
Value bounded_id(const Value* value) {
  if (value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kMaxIdBytes) return text;
  }
  return nullptr;
}

// The parent of a path that has one ("/" has none).
std::optional<stdfs::path> parent_of(const stdfs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The last component as UTF-8 text, when there is one and it is valid UTF-8.
std::optional<std::string> last_component(const stdfs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  std::string name = path.filename().native();
  if (name.empty() || !base::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::expected<std::string, std::string> random_uuid_text() {
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(os_error_text(uuid.error()));
  return uuid->canonical();
}

// The keys the run's own programs add to a record; kept while the binding stays the same.
constexpr const char* kKeptKeys[] = {"pid",     "pgid",    "process_start_time", "owner_pid", "owner_start_time",
                                     "boot_id", "adapter_type"};

}  // namespace

bool valid_adapter_type(std::string_view text) { return cli_runner::valid_runtime_storage_key(text); }

bool is_canonical_absolute(const stdfs::path& path) {
  if (!platform::host::is_absolute_path(path)) return false;
  for (const auto& component : path) {
    if (component == "." || component == "..") return false;
  }
  return true;
}

std::expected<stdfs::path, std::string> identity_file_path(const Env& env, const Value& context) {
  const std::string* file = env_value(env, kIdentityFileVariable);
  if (file == nullptr) return std::unexpected("identity file path is missing");
  const stdfs::path path(*file);
  if (!is_canonical_absolute(path)) return std::unexpected("identity file path is not canonical and absolute");
  if (last_component(path) != std::optional<std::string>(std::string(kIdentityFileName)))
    return std::unexpected("identity file name is invalid");

  const Value* key_value = field(context, "runtime_storage_key");
  std::optional<base::text::Uuid> key;
  if (key_value != nullptr && key_value->is_string()) key = base::text::parse_uuid(key_value->get_ref<const std::string&>());
  if (!key) return std::unexpected("runtime storage key is invalid");

  const Value* adapter = field(context, "adapter_type");
  if (adapter == nullptr || !adapter->is_string() || !valid_adapter_type(adapter->get_ref<const std::string&>()))
    return std::unexpected("runtime adapter is invalid");

  const auto runtime_dir = parent_of(path);
  if (!runtime_dir) return std::unexpected("identity runtime directory is missing");
  const auto adapter_dir = parent_of(*runtime_dir);
  if (last_component(*runtime_dir) != std::optional<std::string>(key->canonical()) || !adapter_dir ||
      last_component(*adapter_dir) != std::optional<std::string>(adapter->get_ref<const std::string&>()))
    return std::unexpected("identity path does not match the exact runtime");
  return path;
}

std::uint32_t process_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

bool is_trusted_user(std::uint32_t user, std::uint32_t process_user) { return user == process_user || user == 0; }

std::optional<std::string> other_principal_of(const Ownership& ownership, std::uint32_t process_user) {
  if (!is_trusted_user(ownership.owner, process_user)) return fmt::format("user {}", ownership.owner);
  if ((ownership.mode & S_IRWXG) != 0) return fmt::format("group {}", ownership.group);
  if ((ownership.mode & S_IRWXO) != 0) return std::string("everyone");
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> other_principal_with_access(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("read the security descriptor of {}: {}", path.native(), os_error_text(errno)));
  // A link's own mode says nothing; it is judged by its owner alone (callers refuse links anyway).
  const std::uint32_t mode = S_ISLNK(st.st_mode) ? 0 : static_cast<std::uint32_t>(st.st_mode);
  return other_principal_of(Ownership{st.st_uid, st.st_gid, mode}, process_user_id());
}

bool is_private_to_user(const stdfs::path& path) {
  auto other = other_principal_with_access(path);
  if (!other) {
    base::log::warn(kLogTarget, "identity: could not read who can reach {}: {}", path.native(), other.error());
    return false;
  }
  if (*other) {
    base::log::warn(kLogTarget, "identity: {} is also reachable by {}", path.native(), **other);
    return false;
  }
  return true;
}

std::expected<DirectoryInfo, std::string> check_identity_directory(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("inspect identity directory: {}", os_error_text(errno)));
  if (!is_real_directory(st)) return std::unexpected("identity directory is not a real directory");
  if (!is_private_to_user(path)) return std::unexpected("identity directory ownership or permissions are unsafe");
  return DirectoryInfo{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_uid,
                       static_cast<std::uint32_t>(st.st_mode)};
}

std::expected<std::string, std::string> root_fingerprint(const stdfs::path& path) {
  // O_PATH asks for no access to the folder, only a handle to its identity.
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(fmt::format("open identity runtime root: {}", os_error_text(errno)));
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0)
    return std::unexpected(fmt::format("read identity runtime root identity: {}", os_error_text(errno)));
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

std::optional<Value> read_identity_record(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxRecordBytes)) return std::nullopt;
  if (!is_private_to_user(path)) return std::nullopt;

  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[kMaxRecordBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file grew since it was looked at: too large now.
    if (bytes.size() > kMaxRecordBytes) return std::nullopt;
  }
  return parse_identity_record(bytes);
}

std::optional<Value> parse_identity_record(std::string_view bytes) {
  if (bytes.size() > kMaxRecordBytes) return std::nullopt;
  Value record = base::json::parse_outside_or_discarded(bytes);
  if (!record.is_object()) return std::nullopt;
  return record;
}

std::optional<Value> record_bound_to(std::optional<Value> record, std::string_view execution_id) {
  if (!record) return std::nullopt;
  const Value* binding = field(*record, "binding_execution_id");
  if (binding == nullptr || !binding->is_string() || binding->get_ref<const std::string&>() != execution_id)
    return std::nullopt;
  return record;
}

std::optional<std::string> canonical_uuid_text(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  auto uuid = base::text::parse_uuid(text);
  if (!uuid || uuid->canonical() != text) return std::nullopt;
  return text;
}

std::expected<void, std::string> write_identity_record(const stdfs::path& runtime_dir, const stdfs::path& identity_file,
                                                       const Value& record) {
  // Every step works inside the folder as opened here, so a folder swapped for a link meanwhile
  // never leads a write or a removal somewhere else.
  Fd dir(::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(fmt::format("create identity temp file: {}", os_error_text(errno)));

  auto uuid = random_uuid_text();
  if (!uuid) return std::unexpected(fmt::format("create identity temp file: {}", uuid.error()));
  const std::string temporary = fmt::format(".identity-{}.tmp", *uuid);
  const std::string target = identity_file.filename().native();

  Fd file(::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) return std::unexpected(fmt::format("create identity temp file: {}", os_error_text(errno)));

  const std::string text = record.dump(-1, ' ', false, Value::error_handler_t::replace);
  if (!base::fs::write_all(file.fd, text)) {
    const int err = errno;
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(fmt::format("write identity file: {}", os_error_text(err)));
  }
  if (::fsync(file.fd) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(fmt::format("sync identity file: {}", os_error_text(err)));
  }
  if (::renameat(dir.fd, temporary.c_str(), dir.fd, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(fmt::format("replace identity file: {}", os_error_text(err)));
  }
  // The folder is not synced: the record was flushed before its rename, so its name shows the
  // old or the new record whatever happens, and a start waits for one disk flush, not two.
  struct stat st{};
  if (::lstat(runtime_dir.c_str(), &st) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd, target.c_str(), 0);
    return std::unexpected(fmt::format("inspect identity directory: {}", os_error_text(err)));
  }
  if (!is_real_directory(st)) {
    ::unlinkat(dir.fd, target.c_str(), 0);
    return std::unexpected("identity directory is not a directory");
  }
  return {};
}

std::expected<void, std::string> bind_execution_identity(const Env& env, const Value& context,
                                                         const Value& start_data) {
  auto identity_file = identity_file_path(env, context);
  if (!identity_file) return std::unexpected(identity_file.error());

  const auto runtime_dir = parent_of(*identity_file);
  if (!runtime_dir) return std::unexpected("identity path has no parent");
  const auto adapter_dir = parent_of(*runtime_dir);
  if (!adapter_dir) return std::unexpected("identity adapter directory is missing");
  const auto root = parent_of(*adapter_dir);
  if (!root) return std::unexpected("identity runtime root is missing");
  if (!is_canonical_absolute(*root)) return std::unexpected("identity runtime root is not canonical and absolute");

  // From "/" down to the root itself, every entry must be a real folder.
  stdfs::path walked;
  for (const auto& component : *root) {
    walked /= component;
    struct stat st{};
    if (::lstat(walked.c_str(), &st) != 0)
      return std::unexpected(fmt::format("inspect identity directory component: {}", os_error_text(errno)));
    if (!is_real_directory(st)) return std::unexpected("identity directory ancestry contains a link or file");
  }

  if (auto checked = check_identity_directory(*root); !checked) return std::unexpected(checked.error());
  const std::string* expected_fingerprint = env_value(env, kRootFingerprintVariable);
  if (expected_fingerprint == nullptr) return std::unexpected("identity runtime root fingerprint is missing");
  auto fingerprint = root_fingerprint(*root);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint != *expected_fingerprint) return std::unexpected("identity runtime root changed after preparation");
  if (auto checked = check_identity_directory(*runtime_dir); !checked) return std::unexpected(checked.error());
  if (auto checked = check_identity_directory(*adapter_dir); !checked) return std::unexpected(checked.error());

  const std::string* binding = env_value(env, kExecutionIdVariable);
  if (binding == nullptr || binding->empty() || binding->size() > kMaxIdBytes)
    return std::unexpected("identity binding execution is missing");

  // A prewarmed runtime resumed for a native parent is named after that parent.
  const Value* named = field(start_data, "execution_id");
  const Value* is_prewarm = field(start_data, "is_prewarm");
  const Value* resume = field(start_data, "prewarm_resume");
  const Value* parent = field(start_data, "native_parent_execution_id");
  const auto is_true = [](const Value* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); };
  if (is_true(is_prewarm) && is_true(resume) && parent != nullptr && parent->is_string() &&
      !parent->get_ref<const std::string&>().empty())
    named = parent;

  Value record = Value::object();
  record["schema_version"] = 1;
  record["binding_execution_id"] = *binding;
  record["execution_id"] = bounded_id(named);
  record["project_id"] = bounded_id(field(start_data, "project_id"));
  const auto conversation = canonical_uuid_text(field(start_data, "conversation_id"));
  record["conversation_id"] = conversation ? Value(*conversation) : Value(nullptr);
  const auto session = canonical_uuid_text(field(start_data, "runtime_session_id"));
  record["runtime_session_id"] = session ? Value(*session) : Value(nullptr);
  record["cli_session_id"] = bounded_id(field(start_data, "cli_session_id"));

  if (auto kept = record_bound_to(read_identity_record(*identity_file), *binding)) {
    for (const char* key : kKeptKeys)
      if (const Value* value = field(*kept, key)) record[key] = *value;
  }
  return write_identity_record(*runtime_dir, *identity_file, record);
}

void unbind_execution_identity(const Env& env, const Value& context) {
  auto identity_file = identity_file_path(env, context);
  if (!identity_file) return;
  const std::string* binding = env_value(env, kExecutionIdVariable);
  if (binding == nullptr) return;
  if (!record_bound_to(read_identity_record(*identity_file), *binding)) return;
  ::unlink(identity_file->c_str());
}

std::expected<std::string, std::string> process_user_name() { return fmt::format("{}", process_user_id()); }

}  // namespace app_lib::companion_core::execution_identity
