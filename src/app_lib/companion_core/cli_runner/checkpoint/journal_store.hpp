#pragma once
// The exact-close journal on disk: one record file per unfinished close in a folder of its own
// per memory API address and account token.
//
// Folder entries:
//   <key>.json               one record in its compact write form, at most 256 KiB
//   .tmp-<key>-<uuid>        a record being written; renamed to <key>.json when complete
//   .scan-cursor             the last key of the previous scan's batch (64 characters)
//   .cursor-tmp-<uuid>       a cursor being written
//   isolated/                files a scan moved aside, named <reason>-<uuid>
// (uuid: a fresh random UUID as 32 lower-case hexadecimal digits.)
//
// Every file operation goes through a handle of the folder (openat, renameat, unlinkat; no link
// followed); a record or cursor is created under a unique temporary name, written, flushed to the
// disk, renamed over its final name, and the folder is flushed after it. A crash at any point
// leaves the old record or the whole new one, never a torn one. Only "no such file" means "no
// record"; any other failure to look is an I/O error. A file whose content is damaged is moved to
// `isolated` by a scan; a file that merely could not be read is left where it is.
//
// All operations but `journal_key` block: call them on the blocking pool, one at a time per store
// (the journal gate). Scans also take the store's own scan lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/companion_core/cli_runner/checkpoint/journal_record.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

inline constexpr std::size_t kMaxJournalRecordBytes = 262144;
inline constexpr std::size_t kJournalScanBatch = 512;
inline constexpr std::string_view kJournalFolderName = "exact-close-v2";

template <class T>
using JournalResult = std::expected<T, ExactCloseJournalError>;

// The file-system fault seam: the points of a look-up, a read and a file write where a test may
// fail the step (the hook answers an errno) or end the process (to show what a crash there leaves
// behind).
enum class JournalFaultPoint : std::uint8_t {
  looking_up,         // before an entry's metadata is read
  reading,            // before a record file is read
  temp_created,       // the temporary file exists, empty
  temp_half_written,  // half of the bytes are written
  temp_synced,        // all bytes written and flushed
  renamed,            // the temporary file has its final name
  folder_synced,      // the folder is flushed
};
// Answers 0 to go on, or an errno with which the step fails.
using JournalFaultHook = std::function<int(JournalFaultPoint point, std::string_view file_name)>;

struct IsolatedJournalFile {
  std::string name;    // the file's name, or "invalid-name"
  std::string reason;  // "invalid_path", "oversize", "malformed", "tuple_conflict"
  bool operator==(const IsolatedJournalFile&) const = default;
};

struct JournalScanResult {
  std::vector<std::pair<std::string, ExactCloseJournalRecord>> records;  // batch order
  std::vector<IsolatedJournalFile> isolated;                             // order of moving
  bool more = false;  // the folder held more journal files than the batch
};

class ExactCloseJournalStore {
 public:
  // `folder`: the scope folder, already created.
  explicit ExactCloseJournalStore(std::filesystem::path folder, JournalFaultHook fault_hook = {});

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend JournalResult<JournalScanResult> scan_journal(ExactCloseJournalStore& store);
  friend int journal_fault(const ExactCloseJournalStore& store, JournalFaultPoint point, std::string_view name);
  std::filesystem::path folder_;
  JournalFaultHook fault_hook_;
  std::mutex scan_lock_;
  bool scan_poisoned_ = false;  // a scan ended by an exception while holding the lock
};

// SHA-256 over the nine tuple fields, each as an 8-byte big-endian length and its bytes, as 64
// lower-case hexadecimal characters.
std::string journal_key(const exact_close::ExactCloseTuple& tuple);
bool valid_journal_key(std::string_view key);

// The record under the key; none only when its file does not exist.
JournalResult<std::optional<ExactCloseJournalRecord>> load_journal_record(ExactCloseJournalStore& store,
                                                                          std::string_view key);
// Checks and writes the record atomically; its key.
JournalResult<std::string> write_journal_record(ExactCloseJournalStore& store, const ExactCloseJournalRecord& record);
// Removes the key's record; a record that is not there counts as removed.
JournalResult<void> remove_journal_record(ExactCloseJournalStore& store, std::string_view key);
// Repairs interrupted writes, moves unusable files aside and returns the next batch of at most
// 512 records after the saved cursor (wrapping around to the smallest keys).
JournalResult<JournalScanResult> scan_journal(ExactCloseJournalStore& store);

// The scope folder of a companion run: <data_dir>/exact-close-v2/<hex SHA-256 of the normalised
// API address, one 0x00 byte and the account scope>, both levels created when missing and
// required to be real folders. The address must already be checked and normalised.
JournalResult<std::filesystem::path> prepare_journal_folder(const std::filesystem::path& data_dir,
                                                            std::string_view normalised_api_url,
                                                            std::string_view account_scope);

}  // namespace app_lib::companion_core::cli_runner::checkpoint
