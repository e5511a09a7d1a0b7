#include "app_lib/companion_core/memory_capture/journal.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app_lib/companion_core/exact_close/api.hpp"
#include "base/fs/dir_handle.hpp"
#include "base/fs/file.hpp"
#include "base/fs/private_file.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::memory_capture::journal {

namespace fs = std::filesystem;
using base::fs::DirHandle;
using protocol::CaptureJournalRecord;

namespace {

constexpr std::string_view kInvalidDirectory = "invalid capture journal directory";
constexpr std::string_view kDirectoryMissing = "capture journal directory missing";
constexpr std::string_view kTooLarge = "capture journal record exceeds limit";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> os_fail(int err) { return std::unexpected(base::fs::system_error_text(err)); }

std::string hex(const unsigned char* bytes, unsigned int n) {
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string journal_scope(std::string_view api_url, std::string_view account) {
  std::string input(api_url);
  input.push_back('\0');
  input.append(account);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::expected<DirHandle, std::string> open_folder(const fs::path& folder) {
  auto dir = DirHandle::open(folder);
  if (!dir) {
    if (dir.error() == ENOENT || dir.error() == ENOTDIR || dir.error() == ELOOP) return fail(kDirectoryMissing);
    return os_fail(dir.error());
  }
  return std::move(*dir);
}

std::string fresh_uuid_text() {
  auto uuid = base::text::random_uuid();
  return uuid ? uuid->canonical() : std::string();
}

std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

bool has_extension(const std::string& name, std::string_view ext) { return fs::path(name).extension() == ext; }

// Moves a record into "isolated": never deleted, never read again.
std::expected<void, int> move_to_isolated(const CaptureJournal& journal, const DirHandle& dir,
                                          const std::string& name, std::string* failure) {
  const fs::path isolated = journal.folder() / std::string(kIsolatedName);
  if (auto ensured = ensure_journal_directory(isolated); !ensured) {
    *failure = ensured.error();
    return std::unexpected(0);
  }
  auto target = DirHandle::open(isolated);
  if (!target) return std::unexpected(target.error());
  const std::string moved = fresh_uuid_text();
  if (moved.empty()) return std::unexpected(EIO);
  if (auto renamed = dir.rename_into(name, *target, moved); !renamed) return std::unexpected(renamed.error());
  (void)target->sync();
  (void)dir.sync();
  return {};
}

std::expected<void, std::string> isolate(const CaptureJournal& journal, const DirHandle& dir, const std::string& name,
                                         std::string_view reason) {
  base::log::warn(kLogTarget, "Isolating invalid memory capture journal: {}", reason);
  std::string failure;
  if (auto moved = move_to_isolated(journal, dir, name, &failure); !moved)
    return failure.empty() ? os_fail(moved.error()) : std::unexpected(failure);
  return {};
}

}  // namespace

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<void, std::string> ensure_journal_directory(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // The journal's folders hold the user's conversation excerpts: private to the user. A new
  // folder's name is flushed to its parent before any record is written into it.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (auto synced = base::fs::sync_folder(folder.has_parent_path() ? folder.parent_path() : fs::path(".")); !synced)
      return std::unexpected(synced.error());
  } else if (errno != EEXIST && !ec) {
    ec = std::error_code(errno, std::system_category());
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(ec ? ec.message() : base::fs::system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(kInvalidDirectory);
  // One made open to others by an earlier version is closed.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    base::fs::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened || ::fchmod(opened.get(), 0700) != 0) return os_fail(errno);
  }
  return {};
}

std::expected<void, std::string> journal_directory_present(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kDirectoryMissing);
  return {};
}

std::expected<std::shared_ptr<const CaptureJournal>, std::string> open_capture_journal(const fs::path& base,
                                                                                      std::string_view api_url,
                                                                                      std::string_view account) {
  if (account.empty() || account.size() > 4096) return fail("invalid capture journal account");
  auto normalised = exact_close::api::validate_api_url(api_url);
  if (!normalised) return std::unexpected(normalised.error().text());
  const fs::path root = base / std::string(kRootName);
  if (auto ensured = ensure_journal_directory(root); !ensured) return std::unexpected(ensured.error());
  const fs::path folder = root / journal_scope(*normalised, account);
  if (auto ensured = ensure_journal_directory(folder); !ensured) return std::unexpected(ensured.error());
  return std::make_shared<const CaptureJournal>(folder);
}

std::expected<void, std::string> write_journal_record(const CaptureJournal& journal,
                                                      const CaptureJournalRecord& record) {
  if (auto checked = protocol::check_journal_record(record); !checked) return checked;
  std::string text;
  try {
    text = base::json::to_text(record);
  } catch (const std::exception&) {
    return fail("serialize capture journal");
  }
  if (text.size() > kMaxRecordBytes) return fail(kTooLarge);
  const std::string key = record.lease.job_id.text();
  const std::string random = without_hyphens(fresh_uuid_text());
  if (random.empty()) return os_fail(EIO);
  const std::string temporary = "." + key + "-" + random + ".tmp";
  auto dir = open_folder(journal.folder());
  if (!dir) return std::unexpected(dir.error());
  {
    auto file = dir->create_new_file(temporary);
    if (!file) return os_fail(file.error());
    if (auto written = base::fs::write_and_sync(file->get(), text); !written) return os_fail(written.error());
    if (const int closed = file->reset(); closed != 0) return os_fail(closed);
  }
  if (auto renamed = dir->rename(temporary, key + ".json"); !renamed) return os_fail(renamed.error());
  if (auto synced = dir->sync(); !synced) return os_fail(synced.error());
  return journal_directory_present(journal.folder());
}

std::expected<void, std::string> remove_journal_record(const CaptureJournal& journal, std::string_view key) {
  if (!base::text::is_uuid(key)) return fail("invalid capture journal key");
  auto dir = open_folder(journal.folder());
  if (!dir) return std::unexpected(dir.error());
  if (auto removed = dir->remove_file(std::string(key) + ".json"); !removed) {
    if (removed.error() == ENOENT) return {};
    return os_fail(removed.error());
  }
  (void)dir->sync();
  return journal_directory_present(journal.folder());
}

std::expected<void, std::string> set_aside_journal_record(const CaptureJournal& journal, std::string_view key) {
  if (!base::text::is_uuid(key)) return fail("invalid capture journal key");
  auto dir = open_folder(journal.folder());
  if (!dir) return std::unexpected(dir.error());
  std::string failure;
  if (auto moved = move_to_isolated(journal, *dir, std::string(key) + ".json", &failure); !moved) {
    if (failure.empty() && moved.error() == ENOENT) return {};
    return failure.empty() ? os_fail(moved.error()) : std::unexpected(failure);
  }
  return {};
}

std::expected<CaptureJournalRecord, std::string> load_journal_record(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return fail("invalid capture journal path");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  base::fs::UniqueFd owned(fd);
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kMaxRecordBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxRecordBytes) return fail(kTooLarge);
  auto record = base::json::read_text<CaptureJournalRecord>(bytes);
  if (!record) return fail("malformed capture journal");
  if (auto checked = protocol::check_journal_record(*record); !checked) return std::unexpected(checked.error());
  return std::move(*record);
}

std::expected<std::vector<CaptureJournalRecord>, std::string> scan_journal(const CaptureJournal& journal) {
  auto dir = open_folder(journal.folder());
  if (!dir) return std::unexpected(dir.error());

  // Unfinished writes: promoted when their job has no committed record, deleted otherwise.
  auto names = dir->list();
  if (!names) return os_fail(names.error());
  for (const std::string& name : *names) {
    if (name.empty() || name.front() != '.' || !base::text::is_valid_utf8(name) || !has_extension(name, ".tmp"))
      continue;
    auto loaded = load_journal_record(journal.folder() / name);
    if (!loaded) {
      if (auto removed = dir->remove_file(name); !removed && removed.error() != ENOENT)
        return os_fail(removed.error());
      continue;
    }
    const std::string committed = loaded->lease.job_id.text() + ".json";
    if (!dir->entry_info(committed)) {
      if (auto renamed = dir->rename(name, committed); !renamed) return os_fail(renamed.error());
    } else if (auto removed = dir->remove_file(name); !removed) {
      return os_fail(removed.error());
    }
  }
  (void)dir->sync();
  if (auto present = journal_directory_present(journal.folder()); !present) return std::unexpected(present.error());

  // Committed records.
  names = dir->list();
  if (!names) return os_fail(names.error());
  std::vector<std::string> records;
  for (const std::string& name : *names)
    if (has_extension(name, ".json")) records.push_back(name);
  std::sort(records.begin(), records.end());
  if (records.size() > kMaxScanRecords) records.resize(kMaxScanRecords);

  std::vector<CaptureJournalRecord> out;
  for (const std::string& name : records) {
    auto loaded = load_journal_record(journal.folder() / name);
    std::string reason;
    if (!loaded) {
      reason = loaded.error();
    } else if (fs::path(name).stem().string() != loaded->lease.job_id.text()) {
      reason = "capture journal key mismatch";
    } else {
      out.push_back(std::move(*loaded));
      continue;
    }
    if (auto isolated = isolate(journal, *dir, name, reason); !isolated) return std::unexpected(isolated.error());
  }
  return out;
}

}  // namespace app_lib::companion_core::memory_capture::journal
