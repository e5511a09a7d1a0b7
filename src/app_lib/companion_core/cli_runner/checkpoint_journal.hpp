#pragma once
// The checkpoint journal store: one JSON record per exact close in one folder per account, so
// closes survive a crash. Records reach their final name only by rename (a reader sees the old or
// the new record, never a part); a scan completes or discards writes a crash interrupted, moves
// files that cannot be trusted into "isolated" (never deleting them), and walks the journal in
// bounded, resumable batches behind a cursor.
//
// All operations do blocking file work: run them on the blocking pool, one at a time per store
// (the caller's journal lock); scan_journal also holds the store's scan lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::checkpoint {

using JournalRecord = nlohmann::ordered_json;

inline constexpr std::size_t kMaxRecordBytes = 262'144;
inline constexpr std::size_t kScanBatch = 512;

struct JournalError {
  enum class Kind { InvalidKey, InvalidPath, InvalidRecord, TupleConflict, TooLarge, Malformed, Io };
  Kind kind = Kind::Io;
  std::string detail;
  // "invalid journal key", "invalid journal path", "invalid journal record: {}", "journal tuple
  // conflict", "journal record exceeds size limit", "malformed journal record",
  // "journal I/O error: {}".
  std::string text() const;
  bool operator==(const JournalError&) const = default;
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

struct JournalStore {
  std::filesystem::path folder;
  std::mutex scan_mutex;
  explicit JournalStore(std::filesystem::path f) : folder(std::move(f)) {}
};

struct JournalScan {
  std::vector<std::pair<std::string, JournalRecord>> records;
  std::vector<std::pair<std::string, std::string>> isolated;  // (file name, reason)
  bool has_more = false;
};

enum class CloseFailureCode {
  SummaryTimeout,
  SummaryGenerationFailed,
  SummaryInvalid,
  SummaryPersistenceFailed,
  RuntimeUnavailable
};
std::string_view close_failure_code_name(CloseFailureCode code);

// 64 characters of 0-9 and a-f.
bool is_journal_key(std::string_view key);
// The key of a tuple (its nine fields, each length-prefixed, SHA-256, lower-case hex); nothing
// for a tuple that does not read.
std::optional<std::string> journal_file_name(const JournalRecord& record);
JournalResult<void> validate_journal_record(const JournalRecord& record);
// Reads one file: a folder or link is an invalid path, above 262,144 bytes too large.
JournalResult<JournalRecord> read_journal_record(const std::filesystem::path& path);

JournalResult<std::optional<JournalRecord>> load_journal_record(JournalStore& store, std::string_view key);
JournalResult<std::string> write_journal_record(JournalStore& store, const JournalRecord& record);
JournalResult<void> remove_journal_record(JournalStore& store, std::string_view key);
JournalResult<JournalScan> scan_journal(JournalStore& store);

}  // namespace app_lib::companion_core::cli_runner::checkpoint
