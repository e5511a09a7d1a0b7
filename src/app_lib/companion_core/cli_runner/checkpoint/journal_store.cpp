#include "app_lib/companion_core/cli_runner/checkpoint/journal_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/fs/dir_handle.hpp"
#include "base/fs/file.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

using base::fs::DirHandle;
using base::fs::EntryInfo;
using base::fs::EntryRead;
using Kind = ExactCloseJournalError::Kind;

namespace {

constexpr std::string_view kCursorName = ".scan-cursor";
constexpr std::string_view kCursorTempPrefix = ".cursor-tmp-";
constexpr std::string_view kRecordTempPrefix = ".tmp-";
constexpr std::string_view kIsolatedName = "isolated";
constexpr std::size_t kMaxCursorBytes = 64;

ExactCloseJournalError journal_io(int error_number) {
  return ExactCloseJournalError::of(Kind::Io, base::fs::system_error_text(error_number));
}

ExactCloseJournalError journal_error(Kind kind) { return ExactCloseJournalError::of(kind); }

std::string journal_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string journal_record_file_name(std::string_view key) { return fmt::format("{}.json", key); }

// A fresh random UUID as 32 lower-case hexadecimal digits.
JournalResult<std::string> journal_random_suffix() {
  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected(journal_io(uuid.error()));
  return journal_hex(uuid->bytes.data(), uuid->bytes.size());
}

// Opens the journal folder itself; a link or a non-folder there is an invalid path.
JournalResult<DirHandle> open_journal_dir(const std::filesystem::path& folder) {
  auto dir = DirHandle::open(folder);
  if (!dir) {
    if (dir.error() == ELOOP || dir.error() == ENOTDIR) return std::unexpected(journal_error(Kind::InvalidPath));
    return std::unexpected(journal_io(dir.error()));
  }
  return std::move(*dir);
}

// The folder's path still names the folder that was opened, as a real folder.
JournalResult<void> ensure_real_directory(const DirHandle& dir, const std::filesystem::path& folder) {
  auto same = dir.same_as(folder);
  if (!same) return std::unexpected(journal_io(same.error()));
  if (!*same) return std::unexpected(journal_error(Kind::InvalidPath));
  return {};
}

// Reads and checks one record file.
JournalResult<ExactCloseJournalRecord> read_journal_record(const ExactCloseJournalStore& store, const DirHandle& dir,
                                                           const std::string& name) {
  if (int err = journal_fault(store, JournalFaultPoint::reading, name)) return std::unexpected(journal_io(err));
  EntryRead read = dir.read_entry(name, kMaxJournalRecordBytes);
  switch (read.kind) {
    case EntryRead::Kind::ok: break;
    case EntryRead::Kind::not_found: return std::unexpected(journal_io(ENOENT));
    case EntryRead::Kind::not_regular: return std::unexpected(journal_error(Kind::InvalidPath));
    case EntryRead::Kind::too_large: return std::unexpected(journal_error(Kind::RecordTooLarge));
    case EntryRead::Kind::io: return std::unexpected(journal_io(read.error));
  }
  auto record = deserialize_journal_record(read.bytes);
  if (!record) return std::unexpected(ExactCloseJournalError::of(Kind::Malformed, std::move(record.error())));
  if (auto invalid = validate_journal_record(*record)) return std::unexpected(std::move(*invalid));
  return std::move(*record);
}

// Creates `name` holding `bytes`, flushed to the disk. A failed attempt removes what it created.
JournalResult<void> write_new_file(const ExactCloseJournalStore& store, const DirHandle& dir, const std::string& name,
                                   std::string_view bytes) {
  auto file = dir.create_new_file(name);
  if (!file) return std::unexpected(journal_io(file.error()));
  auto fail = [&](int error_number) -> JournalResult<void> {
    file->reset();
    (void)dir.remove_file(name);
    return std::unexpected(journal_io(error_number));
  };
  if (int err = journal_fault(store, JournalFaultPoint::temp_created, name)) return fail(err);
  const std::size_t half = bytes.size() / 2;
  if (!base::fs::write_all(file->get(), bytes.substr(0, half))) return fail(errno != 0 ? errno : EIO);
  if (int err = journal_fault(store, JournalFaultPoint::temp_half_written, name)) return fail(err);
  if (auto written = base::fs::write_and_sync(file->get(), bytes.substr(half)); !written) return fail(written.error());
  if (int err = journal_fault(store, JournalFaultPoint::temp_synced, name)) return fail(err);
  if (int err = file->reset()) {
    (void)dir.remove_file(name);
    return std::unexpected(journal_io(err));
  }
  return {};
}

// Renames a complete temporary file over `target` and makes the rename durable. The temporary
// file is removed when the rename fails.
JournalResult<void> install_file(const ExactCloseJournalStore& store, const DirHandle& dir, const std::string& temp,
                                 const std::string& target) {
  if (auto renamed = dir.rename(temp, target); !renamed) {
    (void)dir.remove_file(temp);
    return std::unexpected(journal_io(renamed.error()));
  }
  if (int err = journal_fault(store, JournalFaultPoint::renamed, target)) return std::unexpected(journal_io(err));
  if (auto synced = dir.sync(); !synced) return std::unexpected(journal_io(synced.error()));
  if (int err = journal_fault(store, JournalFaultPoint::folder_synced, target)) return std::unexpected(journal_io(err));
  return {};
}

// Deletes a file; one that is not there counts as deleted.
JournalResult<void> remove_journal_file(const DirHandle& dir, const std::string& name) {
  auto removed = dir.remove_file(name);
  if (!removed && removed.error() != ENOENT) return std::unexpected(journal_io(removed.error()));
  return {};
}

// Whether an entry exists; an error other than "no such file" is an I/O error.
JournalResult<bool> journal_entry_exists(const ExactCloseJournalStore& store, const DirHandle& dir,
                                         const std::string& name) {
  if (int err = journal_fault(store, JournalFaultPoint::looking_up, name)) return std::unexpected(journal_io(err));
  auto info = dir.entry_info(name);
  if (info) return true;
  if (info.error() == ENOENT) return false;
  return std::unexpected(journal_io(info.error()));
}

JournalResult<void> write_scan_cursor(const ExactCloseJournalStore& store, const DirHandle& dir,
                                      const std::optional<std::string>& key) {
  const std::string cursor(kCursorName);
  if (!key) {
    auto removed = dir.remove_file(cursor);
    if (!removed) {
      if (removed.error() == ENOENT) return {};
      return std::unexpected(journal_io(removed.error()));
    }
    if (auto synced = dir.sync(); !synced) return std::unexpected(journal_io(synced.error()));
    return ensure_real_directory(dir, store.folder());
  }
  if (!valid_journal_key(*key)) return std::unexpected(journal_error(Kind::InvalidKey));
  auto suffix = journal_random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temp = fmt::format("{}{}", kCursorTempPrefix, *suffix);
  if (auto created = write_new_file(store, dir, temp, *key); !created) return created;
  if (auto installed = install_file(store, dir, temp, cursor); !installed) return installed;
  return ensure_real_directory(dir, store.folder());
}

// Keeps the 512 smallest keys offered.
template <class V>
void insert_bounded(std::map<std::string, V>& map, std::string key, V value) {
  map.insert_or_assign(std::move(key), std::move(value));
  if (map.size() > kJournalScanBatch) map.erase(std::prev(map.end()));
}

// Opens the sub-folder `name` of `parent` (never a link), creating it private. A folder created
// here has its name flushed to `parent` before anything is put into it. errno on failure.
std::expected<DirHandle, int> open_journal_subdir(const DirHandle& parent, const std::string& name) {
  const bool created = ::mkdirat(parent.fd(), name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return std::unexpected(errno);
  auto sub = parent.open_subdir(name, /*create=*/false);
  if (!sub) return std::unexpected(sub.error());
  if (created) {
    if (auto synced = parent.sync(); !synced) return std::unexpected(synced.error());
  }
  return sub;
}

JournalResult<void> move_journal_file_aside(const ExactCloseJournalStore& store, const DirHandle& dir,
                                            const std::string& name, std::string_view reason,
                                            JournalScanResult& result) {
  auto isolated = open_journal_subdir(dir, std::string(kIsolatedName));
  if (!isolated) {
    if (isolated.error() == ELOOP || isolated.error() == ENOTDIR)
      return std::unexpected(journal_error(Kind::InvalidPath));
    return std::unexpected(journal_io(isolated.error()));
  }
  auto suffix = journal_random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string moved_name = fmt::format("{}-{}", reason, *suffix);
  if (auto moved = dir.rename_into(name, *isolated, moved_name); !moved)
    return std::unexpected(journal_io(moved.error()));
  // The move is durable only once both folders are flushed: the file's new name and its old one.
  if (auto synced = isolated->sync(); !synced) return std::unexpected(journal_io(synced.error()));
  if (auto synced = dir.sync(); !synced) return std::unexpected(journal_io(synced.error()));
  if (int err = journal_fault(store, JournalFaultPoint::folder_synced, moved_name))
    return std::unexpected(journal_io(err));
  result.isolated.push_back(
      {base::text::is_valid_utf8(name) ? name : std::string("invalid-name"), std::string(reason)});
  return {};
}

bool journal_name_starts_with(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
}

// Installs or deletes what interrupted writes left: temporary records and cursors.
JournalResult<void> repair_interrupted_writes(const ExactCloseJournalStore& store, const DirHandle& dir) {
  auto names = dir.list();
  if (!names) return std::unexpected(journal_io(names.error()));
  std::map<std::string, bool> temps;    // name -> is a cursor
  for (std::string& name : *names) {
    const std::string key = base::text::is_valid_utf8(name) ? name : std::string("invalid-name");
    if (journal_name_starts_with(key, kRecordTempPrefix)) insert_bounded(temps, std::move(name), false);
    else if (journal_name_starts_with(key, kCursorTempPrefix)) insert_bounded(temps, std::move(name), true);
  }
  bool changed = false;
  for (const auto& [name, is_cursor] : temps) {
    changed = true;
    if (is_cursor) {
      if (auto removed = remove_journal_file(dir, name); !removed) return removed;
      continue;
    }
    auto record = read_journal_record(store, dir, name);
    if (!record) {
      // A file that could not be read is not known to be damaged: it stays for a later scan.
      if (record.error().kind == Kind::Io) continue;
      if (auto removed = remove_journal_file(dir, name); !removed) return removed;
      continue;
    }
    const std::string key = journal_key(record->tuple);
    if (!journal_name_starts_with(name, fmt::format("{}{}-", kRecordTempPrefix, key))) {
      if (auto removed = remove_journal_file(dir, name); !removed) return removed;
      continue;
    }
    auto exists = journal_entry_exists(store, dir, journal_record_file_name(key));
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      if (auto removed = remove_journal_file(dir, name); !removed) return removed;
    } else if (auto renamed = dir.rename(name, journal_record_file_name(key)); !renamed) {
      return std::unexpected(journal_io(renamed.error()));
    }
  }
  if (changed) {
    if (auto synced = dir.sync(); !synced) return std::unexpected(journal_io(synced.error()));
  }
  return {};
}

JournalResult<std::optional<std::string>> read_scan_cursor(const DirHandle& dir) {
  const std::string cursor(kCursorName);
  auto info = dir.entry_info(cursor);
  if (!info) {
    if (info.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(journal_io(info.error()));
  }
  if (info->type == EntryInfo::Type::symlink || info->type == EntryInfo::Type::directory ||
      info->size > kMaxCursorBytes) {
    auto gone = info->type == EntryInfo::Type::directory ? dir.remove_dir(cursor) : dir.remove_file(cursor);
    if (!gone && gone.error() != ENOENT) return std::unexpected(journal_io(gone.error()));
    return std::optional<std::string>();
  }
  // A cursor only says where the last batch ended. One that cannot be read, or is not a key (not
  // even text), is no cursor: the scan starts from the first key and its end replaces the file.
  // Failing here instead would stop every later scan on one damaged file.
  EntryRead read = dir.read_entry(cursor, kMaxCursorBytes);
  if (read.kind == EntryRead::Kind::ok && valid_journal_key(read.bytes))
    return std::optional<std::string>(std::move(read.bytes));
  return std::optional<std::string>();
}

JournalResult<JournalScanResult> scan_journal_locked(ExactCloseJournalStore& store) {
  auto dir = open_journal_dir(store.folder());
  if (!dir) return std::unexpected(dir.error());
  if (auto repaired = repair_interrupted_writes(store, *dir); !repaired) return std::unexpected(repaired.error());
  if (auto real = ensure_real_directory(*dir, store.folder()); !real) return std::unexpected(real.error());

  auto cursor = read_scan_cursor(*dir);
  if (!cursor) return std::unexpected(cursor.error());

  auto names = dir->list();
  if (!names) return std::unexpected(journal_io(names.error()));
  std::map<std::string, std::string> after;   // key -> file name
  std::map<std::string, std::string> before;
  std::vector<std::string> misnamed;
  std::size_t journal_files = 0;
  for (std::string& name : *names) {
    if (!base::text::is_valid_utf8(name)) continue;
    if (std::filesystem::path(name).extension() != ".json") continue;
    const std::string key = name.substr(0, 64);
    if (name.size() == 69 && valid_journal_key(key)) {
      ++journal_files;
      if (!*cursor || key > **cursor) insert_bounded(after, key, std::move(name));
      else insert_bounded(before, key, std::move(name));
    } else if (misnamed.size() < kJournalScanBatch) {
      misnamed.push_back(std::move(name));
    }
  }

  std::vector<std::pair<std::string, std::string>> batch(after.begin(), after.end());
  for (auto it = before.begin(); it != before.end() && batch.size() < kJournalScanBatch; ++it) batch.push_back(*it);

  JournalScanResult result;
  result.more = batch.size() < journal_files;
  for (const std::string& name : misnamed) {
    if (auto moved = move_journal_file_aside(store, *dir, name, "invalid_path", result); !moved)
      return std::unexpected(moved.error());
  }
  std::optional<std::string> next_cursor;
  if (!batch.empty()) next_cursor = batch.back().first;

  for (auto& [key, name] : batch) {
    auto record = read_journal_record(store, *dir, name);
    std::string_view reason;
    if (record) {
      if (journal_key(record->tuple) == key) {
        result.records.emplace_back(key, std::move(*record));
        continue;
      }
      reason = "tuple_conflict";
    } else if (record.error().kind == Kind::RecordTooLarge) {
      reason = "oversize";
    } else if (record.error().kind == Kind::Io) {
      // A failed read says nothing about the content: the record stays for a later scan.
      continue;
    } else {
      reason = "malformed";
    }
    if (auto moved = move_journal_file_aside(store, *dir, name, reason, result); !moved) return std::unexpected(moved.error());
  }

  if (auto written = write_scan_cursor(store, *dir, next_cursor); !written) return std::unexpected(written.error());
  return result;
}

}  // namespace

int journal_fault(const ExactCloseJournalStore& store, JournalFaultPoint point, std::string_view name) {
  return store.fault_hook_ ? store.fault_hook_(point, name) : 0;
}

ExactCloseJournalStore::ExactCloseJournalStore(std::filesystem::path folder, JournalFaultHook fault_hook)
    : folder_(std::move(folder)), fault_hook_(std::move(fault_hook)) {}

std::string journal_key(const exact_close::ExactCloseTuple& tuple) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto feed = [&](std::string_view bytes) {
    unsigned char length[8];
    std::uint64_t n = bytes.size();
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<unsigned char>(n & 0xff);
    EVP_DigestUpdate(ctx, length, sizeof length);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  };
  auto feed_number = [&](std::uint64_t value) {
    char bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
    feed(std::string_view(bytes, sizeof bytes));
  };
  feed(tuple.conversation_id.text());
  feed(tuple.runtime_session_id.text());
  feed(tuple.cli_session_id);
  feed(tuple.execution_id.text());
  feed_number(tuple.runtime_generation);
  feed_number(tuple.close_generation);
  feed(tuple.project_id.text());
  feed(tuple.space_id.text());
  feed(tuple.project_agent_id.text());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return journal_hex(digest, length);
}

bool valid_journal_key(std::string_view key) { return exact_close::is_lower_hex_digest(key); }

JournalResult<std::optional<ExactCloseJournalRecord>> load_journal_record(ExactCloseJournalStore& store,
                                                                          std::string_view key) {
  if (!valid_journal_key(key)) return std::unexpected(journal_error(Kind::InvalidKey));
  auto dir = open_journal_dir(store.folder());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = journal_record_file_name(key);
  auto exists = journal_entry_exists(store, *dir, name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<ExactCloseJournalRecord>();
  auto record = read_journal_record(store, *dir, name);
  if (!record) {
    // Removed between the look and the read: no record.
    if (record.error().kind == Kind::Io && !journal_entry_exists(store, *dir, name).value_or(true))
      return std::optional<ExactCloseJournalRecord>();
    return std::unexpected(record.error());
  }
  if (journal_key(record->tuple) != key) return std::unexpected(journal_error(Kind::TupleConflict));
  return std::optional<ExactCloseJournalRecord>(std::move(*record));
}

JournalResult<std::string> write_journal_record(ExactCloseJournalStore& store, const ExactCloseJournalRecord& record) {
  if (auto invalid = validate_journal_record(record)) return std::unexpected(std::move(*invalid));
  std::string key = journal_key(record.tuple);
  if (!valid_journal_key(key)) return std::unexpected(journal_error(Kind::InvalidKey));
  auto dir = open_journal_dir(store.folder());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = journal_record_file_name(key);
  auto exists = journal_entry_exists(store, *dir, name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto current = read_journal_record(store, *dir, name);
    if (!current) return std::unexpected(current.error());
    if (!(current->tuple == record.tuple)) return std::unexpected(journal_error(Kind::TupleConflict));
  }
  std::string bytes;
  try {
    serialize_journal_record(record, bytes);
  } catch (const std::exception& e) {
    return std::unexpected(ExactCloseJournalError::of(Kind::Malformed, e.what()));
  }
  if (bytes.size() > kMaxJournalRecordBytes) return std::unexpected(journal_error(Kind::RecordTooLarge));
  auto suffix = journal_random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temp = fmt::format("{}{}-{}", kRecordTempPrefix, key, *suffix);
  if (auto created = write_new_file(store, *dir, temp, bytes); !created) return std::unexpected(created.error());
  if (auto installed = install_file(store, *dir, temp, name); !installed) return std::unexpected(installed.error());
  if (auto real = ensure_real_directory(*dir, store.folder()); !real) return std::unexpected(real.error());
  return key;
}

JournalResult<void> remove_journal_record(ExactCloseJournalStore& store, std::string_view key) {
  if (!valid_journal_key(key)) return std::unexpected(journal_error(Kind::InvalidKey));
  auto dir = open_journal_dir(store.folder());
  if (!dir) return std::unexpected(dir.error());
  auto removed = dir->remove_file(journal_record_file_name(key));
  if (!removed) {
    if (removed.error() == ENOENT) return {};
    return std::unexpected(journal_io(removed.error()));
  }
  if (auto synced = dir->sync(); !synced) return std::unexpected(journal_io(synced.error()));
  return ensure_real_directory(*dir, store.folder());
}

JournalResult<JournalScanResult> scan_journal(ExactCloseJournalStore& store) {
  std::lock_guard lock(store.scan_lock_);
  if (store.scan_poisoned_) return std::unexpected(journal_error(Kind::ScanLockPoisoned));
  try {
    return scan_journal_locked(store);
  } catch (...) {
    store.scan_poisoned_ = true;
    throw;
  }
}

JournalResult<std::filesystem::path> prepare_journal_folder(const std::filesystem::path& data_dir,
                                                            std::string_view normalised_api_url,
                                                            std::string_view account_scope) {
  if (account_scope.empty() || account_scope.size() > 4096)
    return std::unexpected(journal_error(Kind::InvalidAccountScope));
  std::string scope_input(normalised_api_url);
  scope_input.push_back('\0');
  scope_input.append(account_scope);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(scope_input.data(), scope_input.size(), digest, &length, EVP_sha256(), nullptr);
  const std::string scope_name = journal_hex(digest, length);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ExactCloseJournalError::of(Kind::Io, ec.message()));
  auto data = DirHandle::open(data_dir);
  if (!data) return std::unexpected(journal_io(data.error()));
  // A link in a folder's place (even one to a folder) is refused as a path; a file there is an
  // I/O error with the system's text.
  auto refused = [](const DirHandle& parent, const std::string& name, int err) {
    struct stat st {};
    if (err == ELOOP || (err == ENOTDIR && ::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode)))
      return journal_error(Kind::InvalidPath);
    return journal_io(err);
  };
  const std::string top_name(kJournalFolderName);
  auto top = open_journal_subdir(*data, top_name);
  if (!top) return std::unexpected(refused(*data, top_name, top.error()));
  auto scope = open_journal_subdir(*top, scope_name);
  if (!scope) return std::unexpected(refused(*top, scope_name, scope.error()));
  return data_dir / kJournalFolderName / scope_name;
}

}  // namespace app_lib::companion_core::cli_runner::checkpoint
