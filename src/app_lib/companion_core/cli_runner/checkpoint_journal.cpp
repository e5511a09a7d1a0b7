#include "app_lib/companion_core/cli_runner/checkpoint_journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/fs/file.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 9> kJournalTupleKeys = {
    "conversation_id", "runtime_session_id", "cli_session_id", "execution_id", "runtime_generation",
    "close_generation", "project_id", "space_id", "project_agent_id"};
constexpr std::string_view kJournalCursorName = ".scan-cursor";
constexpr std::string_view kJournalTempPrefix = ".tmp-";

JournalError journal_failure(JournalError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
JournalError journal_io_failure(const std::error_code& ec) { return journal_failure(JournalError::Kind::Io, ec.message()); }

bool journal_canonical_uuid(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  auto parsed = base::text::parse_uuid(text);
  return parsed && parsed->canonical() == text;
}

// The tuple's fields as the digest takes them; nothing when the tuple does not read.
std::optional<std::vector<std::string>> journal_tuple_fields(const nlohmann::ordered_json& tuple) {
  if (!tuple.is_object() || tuple.size() != kJournalTupleKeys.size()) return std::nullopt;
  std::vector<std::string> fields;
  for (auto key : kJournalTupleKeys) {
    auto it = tuple.find(key);
    if (it == tuple.end()) return std::nullopt;
    if (key == "runtime_generation" || key == "close_generation") {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return std::nullopt;
      const auto value = it->get<std::uint64_t>();
      if (key == "close_generation" && value == 0) return std::nullopt;
      std::string bytes(8, '\0');
      for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
      fields.push_back(std::move(bytes));
    } else if (key == "cli_session_id") {
      if (!it->is_string()) return std::nullopt;
      fields.push_back(it->get<std::string>());
    } else {
      if (!journal_canonical_uuid(*it)) return std::nullopt;
      fields.push_back(it->get<std::string>());
    }
  }
  return fields;
}

std::string journal_sha256_hex(const std::vector<std::string>& fields) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& field : fields) {
    std::array<unsigned char, 8> length{};
    const auto size = static_cast<std::uint64_t>(field.size());
    for (int i = 0; i < 8; ++i) length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size >> (56 - 8 * i));
    EVP_DigestUpdate(ctx, length.data(), length.size());
    EVP_DigestUpdate(ctx, field.data(), field.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// A path is a real folder: a folder by its own metadata, not a link.
JournalResult<void> check_journal_folder(const stdfs::path& folder) {
  std::error_code ec;
  auto status = stdfs::symlink_status(folder, ec);
  if (ec) return std::unexpected(journal_io_failure(ec));
  if (status.type() != stdfs::file_type::directory) return std::unexpected(journal_failure(JournalError::Kind::InvalidPath));
  return {};
}

JournalResult<void> write_new_file_synced(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(journal_io_failure(std::error_code(errno, std::system_category())));
  const bool written = base::fs::write_all(fd, bytes);
  const int write_errno = errno;
  const bool synced = written && ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  if (!written) return std::unexpected(journal_io_failure(std::error_code(write_errno, std::system_category())));
  if (!synced) return std::unexpected(journal_io_failure(std::error_code(sync_errno, std::system_category())));
  return {};
}

JournalResult<void> remove_journal_file(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec) return std::unexpected(journal_io_failure(ec));
  return {};
}

std::string journal_uuid() {
  auto id = base::text::random_uuid();
  return id ? id->canonical() : std::string("00000000-0000-0000-0000-000000000000");
}

JournalResult<void> move_journal_file_aside(const stdfs::path& folder, const std::string& name, std::string_view reason,
                                            JournalScan& scan) {
  const auto side = folder / "isolated";
  std::error_code ec;
  auto status = stdfs::symlink_status(side, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(journal_io_failure(ec));
  if (status.type() == stdfs::file_type::not_found) {
    stdfs::create_directory(side, ec);
    if (ec) return std::unexpected(journal_io_failure(ec));
    status = stdfs::symlink_status(side, ec);
    if (ec) return std::unexpected(journal_io_failure(ec));
  }
  if (status.type() != stdfs::file_type::directory) return std::unexpected(journal_failure(JournalError::Kind::InvalidPath));
  stdfs::rename(folder / name, side / (std::string(reason) + "-" + journal_uuid()), ec);
  if (ec) return std::unexpected(journal_io_failure(ec));
  scan.isolated.emplace_back(name, std::string(reason));
  return {};
}

JournalResult<void> write_scan_cursor(const stdfs::path& folder, const std::optional<std::string>& key) {
  const auto cursor = folder / kJournalCursorName;
  std::error_code ec;
  if (key) {
    if (!is_journal_key(*key)) return std::unexpected(journal_failure(JournalError::Kind::InvalidKey));
    const auto temp = folder / (".cursor-tmp-" + journal_uuid());
    if (auto written = write_new_file_synced(temp, *key); !written) return written;
    stdfs::rename(temp, cursor, ec);
    if (ec) return std::unexpected(journal_io_failure(ec));
    return check_journal_folder(folder);
  }
  const bool removed = stdfs::remove(cursor, ec);
  if (ec) return std::unexpected(journal_io_failure(ec));
  if (removed) return check_journal_folder(folder);
  return {};
}

std::optional<std::string> journal_entry_name(const stdfs::directory_entry& entry) {
  auto name = entry.path().filename().string();
  for (unsigned char c : name)
    if (c >= 0x80) {
      // Non-ASCII names are not keys; they are only valid when they are valid UTF-8.
      nlohmann::json probe = name;
      try {
        (void)probe.dump();
      } catch (...) {
        return std::nullopt;
      }
      break;
    }
  return name;
}

}  // namespace

std::string JournalError::text() const {
  switch (kind) {
    case Kind::InvalidKey: return "invalid journal key";
    case Kind::InvalidPath: return "invalid journal path";
    case Kind::InvalidRecord: return "invalid journal record: " + detail;
    case Kind::TupleConflict: return "journal tuple conflict";
    case Kind::TooLarge: return "journal record exceeds size limit";
    case Kind::Malformed: return "malformed journal record";
    case Kind::Io: return "journal I/O error: " + detail;
  }
  return "journal I/O error: " + detail;
}

std::string_view close_failure_code_name(CloseFailureCode code) {
  static constexpr std::array<std::string_view, 5> kNames = {"summary_timeout", "summary_generation_failed",
                                                             "summary_invalid", "summary_persistence_failed",
                                                             "runtime_unavailable"};
  return kNames[static_cast<std::size_t>(code)];
}

bool is_journal_key(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> journal_file_name(const JournalRecord& record) {
  if (!record.is_object()) return std::nullopt;
  auto tuple = record.find("tuple");
  if (tuple == record.end()) return std::nullopt;
  auto fields = journal_tuple_fields(*tuple);
  if (!fields) return std::nullopt;
  return journal_sha256_hex(*fields);
}

JournalResult<void> validate_journal_record(const JournalRecord& record) {
  auto invalid = [](std::string text) { return std::unexpected(journal_failure(JournalError::Kind::InvalidRecord, std::move(text))); };
  if (!record.is_object()) return invalid("record must be an object");
  auto version = record.find("journal_version");
  if (version == record.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return invalid("journal_version must be 1");
  auto tuple = record.find("tuple");
  if (tuple == record.end() || !journal_tuple_fields(*tuple)) return invalid("tuple is not a close identity");
  const auto& session = (*tuple)["cli_session_id"].get_ref<const std::string&>();
  if (session.empty() || session.size() > 200) return invalid("cli_session_id must have 1 to 200 characters");
  auto phase = record.find("phase");
  if (phase == record.end() || !phase->is_string()) return invalid("phase must be a string");
  auto close = record.find("close");
  if (close == record.end() || !close->is_object()) return invalid("close must be an object");
  auto config = record.find("extraction_config");
  if (config == record.end() || !config->is_object()) return invalid("extraction_config must be an object");
  auto updated = record.find("updated_at_unix_ms");
  if (updated == record.end() || !(updated->is_number_unsigned() ||
                                   (updated->is_number_integer() && updated->get<std::int64_t>() >= 0)))
    return invalid("updated_at_unix_ms must be an unsigned integer");
  return {};
}

JournalResult<JournalRecord> read_journal_record(const stdfs::path& path) {
  std::error_code ec;
  auto status = stdfs::symlink_status(path, ec);
  if (ec) return std::unexpected(journal_io_failure(ec));
  if (status.type() != stdfs::file_type::regular) return std::unexpected(journal_failure(JournalError::Kind::InvalidPath));
  auto bytes = base::fs::read_file(path, kMaxRecordBytes);
  if (!bytes) {
    if (bytes.error().kind == base::fs::ReadFailure::Kind::TooLarge)
      return std::unexpected(journal_failure(JournalError::Kind::TooLarge));
    return std::unexpected(journal_failure(JournalError::Kind::Io, bytes.error().message));
  }
  JournalRecord record = JournalRecord::parse(*bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::unexpected(journal_failure(JournalError::Kind::Malformed));
  auto tuple = record.find("tuple");
  // A tuple that does not read (an unknown or missing member, a wrong type) makes the record
  // unreadable.
  if (tuple == record.end() || !journal_tuple_fields(*tuple)) return std::unexpected(journal_failure(JournalError::Kind::Malformed));
  if (auto valid = validate_journal_record(record); !valid) return std::unexpected(valid.error());
  return record;
}

JournalResult<std::optional<JournalRecord>> load_journal_record(JournalStore& store, std::string_view key) {
  if (!is_journal_key(key)) return std::unexpected(journal_failure(JournalError::Kind::InvalidKey));
  const auto path = store.folder / (std::string(key) + ".json");
  std::error_code ec;
  (void)stdfs::symlink_status(path, ec);
  if (ec || !stdfs::exists(stdfs::symlink_status(path, ec))) return std::optional<JournalRecord>();
  auto record = read_journal_record(path);
  if (!record) return std::unexpected(record.error());
  if (journal_file_name(*record) != std::string(key))
    return std::unexpected(journal_failure(JournalError::Kind::TupleConflict));
  return std::optional<JournalRecord>(std::move(*record));
}

JournalResult<std::string> write_journal_record(JournalStore& store, const JournalRecord& record) {
  if (auto valid = validate_journal_record(record); !valid) return std::unexpected(valid.error());
  auto key = journal_file_name(record);
  if (!key || !is_journal_key(*key)) return std::unexpected(journal_failure(JournalError::Kind::InvalidKey));
  const auto path = store.folder / (*key + ".json");
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(path, ec))) {
    auto present = read_journal_record(path);
    if (!present) return std::unexpected(present.error());
    if (journal_tuple_fields((*present)["tuple"]) != journal_tuple_fields(record["tuple"]))
      return std::unexpected(journal_failure(JournalError::Kind::TupleConflict));
  }
  std::string bytes;
  try {
    bytes = record.dump();
  } catch (...) {
    return std::unexpected(journal_failure(JournalError::Kind::Malformed));
  }
  if (bytes.size() > kMaxRecordBytes) return std::unexpected(journal_failure(JournalError::Kind::TooLarge));
  const auto temp = store.folder / (std::string(kJournalTempPrefix) + *key + "-" + journal_uuid());
  if (auto written = write_new_file_synced(temp, bytes); !written) return std::unexpected(written.error());
  stdfs::rename(temp, path, ec);
  if (ec) return std::unexpected(journal_io_failure(ec));  // the temporary file is left for the next scan
  if (auto checked = check_journal_folder(store.folder); !checked) return std::unexpected(checked.error());
  return *key;
}

JournalResult<void> remove_journal_record(JournalStore& store, std::string_view key) {
  if (!is_journal_key(key)) return std::unexpected(journal_failure(JournalError::Kind::InvalidKey));
  std::error_code ec;
  const bool removed = stdfs::remove(store.folder / (std::string(key) + ".json"), ec);
  if (ec) return std::unexpected(journal_io_failure(ec));
  if (removed) return check_journal_folder(store.folder);
  return {};
}

JournalResult<JournalScan> scan_journal(JournalStore& store) {
  std::lock_guard scan_lock(store.scan_mutex);
  const auto& folder = store.folder;
  std::error_code ec;
  // Interrupted writes.
  std::vector<std::string> temps;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = journal_entry_name(*it).value_or("invalid-name");
    if (name.starts_with(kJournalTempPrefix)) temps.push_back(std::move(name));
  }
  if (ec) return std::unexpected(journal_io_failure(ec));
  std::sort(temps.begin(), temps.end());
  for (const auto& name : temps) {
    const auto path = folder / name;
    auto record = read_journal_record(path);
    std::optional<std::string> key = record ? journal_file_name(*record) : std::nullopt;
    JournalResult<void> step;
    if (!key || !name.starts_with(std::string(kJournalTempPrefix) + *key + "-")) {
      step = remove_journal_file(path);
    } else if (stdfs::exists(stdfs::symlink_status(folder / (*key + ".json"), ec))) {
      step = remove_journal_file(path);
    } else {
      stdfs::rename(path, folder / (*key + ".json"), ec);
      if (ec) step = std::unexpected(journal_io_failure(ec));
    }
    if (!step) return std::unexpected(step.error());
  }
  if (auto checked = check_journal_folder(folder); !checked) return std::unexpected(checked.error());
  // Cursor.
  std::optional<std::string> cursor;
  const auto cursor_path = folder / kJournalCursorName;
  auto cursor_status = stdfs::symlink_status(cursor_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(journal_io_failure(ec));
  if (cursor_status.type() != stdfs::file_type::not_found) {
    const bool plain = cursor_status.type() == stdfs::file_type::regular;
    const auto size = plain ? stdfs::file_size(cursor_path, ec) : 0;
    if (!plain || size > 64) {
      if (auto removed = remove_journal_file(cursor_path); !removed) return std::unexpected(removed.error());
    } else {
      auto text = base::fs::read_file(cursor_path, 64);
      if (!text) return std::unexpected(journal_failure(JournalError::Kind::Io, text.error().message));
      if (is_journal_key(*text)) cursor = *text;
    }
  }
  // Listing.
  std::set<std::string> after;
  std::set<std::string> before;
  std::vector<std::string> invalid;
  std::size_t counted = 0;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = journal_entry_name(*it);
    if (!name) continue;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0 || name->substr(dot + 1) != "json") continue;
    if (name->size() == 69 && is_journal_key(std::string_view(*name).substr(0, 64))) {
      std::string key = name->substr(0, 64);
      ++counted;
      (!cursor || key > *cursor ? after : before).insert(std::move(key));
    } else if (invalid.size() < kScanBatch) {
      invalid.push_back(*name);
    }
  }
  if (ec) return std::unexpected(journal_io_failure(ec));
  std::vector<std::string> batch(after.begin(), after.end());
  for (auto it = before.begin(); it != before.end() && batch.size() < kScanBatch; ++it) batch.push_back(*it);
  JournalScan scan;
  scan.has_more = batch.size() < counted;
  for (const auto& name : invalid) {
    if (auto moved = move_journal_file_aside(folder, name, "invalid_path", scan); !moved) return std::unexpected(moved.error());
  }
  for (const auto& key : batch) {
    const std::string name = key + ".json";
    auto record = read_journal_record(folder / name);
    std::optional<std::string_view> reason;
    if (!record) {
      reason = record.error().kind == JournalError::Kind::TooLarge ? "oversize" : "malformed";
    } else if (journal_file_name(*record) != key) {
      reason = "tuple_conflict";
    }
    if (reason) {
      if (auto moved = move_journal_file_aside(folder, name, *reason, scan); !moved) return std::unexpected(moved.error());
      continue;
    }
    scan.records.emplace_back(key, std::move(*record));
  }
  std::optional<std::string> last;
  if (!batch.empty()) last = batch.back();
  if (auto written = write_scan_cursor(folder, last); !written) return std::unexpected(written.error());
  return scan;
}

}  // namespace app_lib::companion_core::cli_runner::checkpoint
