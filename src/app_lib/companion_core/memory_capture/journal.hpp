#pragma once
// The capture journal: one folder per service address and account, one small JSON file per
// claimed capture job holding its lease and, once known, its unposted outcome, so that both
// survive a crash or a restart.
//
// A record is replaced in one step: the new text goes to a fresh temporary sibling
// (".<job id>-<random>.tmp", created exclusively, flushed to disk), is renamed over
// "<job id>.json" and the folder itself is flushed, so a reader sees the old record or the new
// one, never a mix, and the rename survives a power cut. A scan finishes interrupted writes and
// moves unreadable records to "isolated" (they are never deleted).
//
// Every operation is synchronous file work that takes no lock; its callers (the capture worker
// and the result post it makes) run it off the asynchronous threads. Within a companion run
// only the worker's task uses the journal folder. No link is followed: the folders must be real
// folders and entries are reached through the folder's own descriptor.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/memory_capture/protocol.hpp"

namespace app_lib::companion_core::memory_capture::journal {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::memory_capture::journal";
inline constexpr std::string_view kRootName = "memory-capture-v1";
inline constexpr std::string_view kIsolatedName = "isolated";
inline constexpr std::size_t kMaxRecordBytes = 786432;
inline constexpr std::size_t kMaxScanRecords = 512;

// The journal folder of one service address and account.
class CaptureJournal {
 public:
  explicit CaptureJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// <base>/memory-capture-v1/<SHA-256 of the normalised address, a zero byte and the account, in
// lower-case hex>, both created when missing. Errors: "invalid capture journal account" (empty
// or over 4,096 bytes), the address check's text, "invalid capture journal directory", or the
// system's text.
std::expected<std::shared_ptr<const CaptureJournal>, std::string> open_capture_journal(
    const std::filesystem::path& base, std::string_view api_url, std::string_view account);

// Creates the folder and its parents; it must then be a real folder, not a link.
std::expected<void, std::string> ensure_journal_directory(const std::filesystem::path& folder);
// "capture journal directory missing" when the path is not a real folder.
std::expected<void, std::string> journal_directory_present(const std::filesystem::path& folder);

// Checks, then replaces the job's committed record (see above). A failing check writes nothing;
// a failed write keeps the previous record (its temporary file is left for the next scan).
std::expected<void, std::string> write_journal_record(const CaptureJournal& journal,
                                                      const protocol::CaptureJournalRecord& record);
// Deletes "<key>.json"; a missing record counts as removed. The key must be a UUID text
// ("invalid capture journal key").
std::expected<void, std::string> remove_journal_record(const CaptureJournal& journal, std::string_view key);
// Moves the committed record "<key>.json" into "isolated" under a fresh name, where it is kept
// but never read again. A missing record counts as moved.
std::expected<void, std::string> set_aside_journal_record(const CaptureJournal& journal, std::string_view key);
// One record file, read strictly and checked.
std::expected<protocol::CaptureJournalRecord, std::string> load_journal_record(const std::filesystem::path& path);
// Promotes or deletes leftover temporary files, then loads the committed records in ascending
// order of their file names (at most 512; the rest wait for a later scan), isolating each one
// that does not load or whose name is not its job id.
std::expected<std::vector<protocol::CaptureJournalRecord>, std::string> scan_journal(const CaptureJournal& journal);

// True when the text holds a NUL character.
bool contains_nul(std::string_view text);

}  // namespace app_lib::companion_core::memory_capture::journal
