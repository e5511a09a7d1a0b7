#include "app_lib/companion_core/memory_capture/journal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::memory_capture::journal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::CaptureJournalRecord;

std::string job_id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

CaptureJournalRecord record(int n, json packet = json::object()) {
  const json lease = {{"job_id", job_id(n)},
                      {"lease_id", "00000002-0000-4000-8000-000000000002"},
                      {"fencing_token", 1},
                      {"attempt", 1},
                      {"expires_at", "2030-01-01T00:00:00Z"},
                      {"source_packet", std::move(packet)},
                      {"extractor_version", "v1"},
                      {"candidate_schema_version", 3}};
  auto read = base::json::read_text<CaptureJournalRecord>(json{{"journal_version", 1}, {"lease", lease}}.dump());
  if (!read) throw std::runtime_error(read.error());
  return *read;
}

void write_raw(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CaptureJournalTest : public ::testing::Test {
 protected:
  CaptureJournalTest() {
    auto opened = open_capture_journal(data.path(), "https://api.example.com/", "account");
    if (!opened) throw std::runtime_error(opened.error());
    journal = *opened;
  }
  fs::path folder() const { return journal->folder(); }
  peers::TempDir data{"korvel-capture-journal"};
  std::shared_ptr<const CaptureJournal> journal;
};

TEST_F(CaptureJournalTest, OneFolderPerAddressAndAccount) {
  EXPECT_EQ(folder().parent_path(), data.path() / "memory-capture-v1");
  EXPECT_EQ(folder().filename().string().size(), 64u);
  EXPECT_EQ(open_capture_journal(data.path(), "https://api.example.com", "account").value()->folder(), folder());
  EXPECT_NE(open_capture_journal(data.path(), "https://api.example.com", "other").value()->folder(), folder());
  EXPECT_TRUE(open_capture_journal(data.path(), "https://x.example", std::string(4096, 'a')).has_value());
  EXPECT_EQ(open_capture_journal(data.path(), "https://x.example", std::string(4097, 'a')).error(),
            "invalid capture journal account");
  EXPECT_EQ(open_capture_journal(data.path(), "https://x.example", "").error(), "invalid capture journal account");
  EXPECT_EQ(open_capture_journal(data.path(), "ftp://x.example", "a").error(), "invalid exact-close API URL");

  // A link in the journal folder's place is refused.
  peers::TempDir elsewhere{"korvel-capture-elsewhere"};
  const fs::path root = data.path() / "linked" / "memory-capture-v1";
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(elsewhere.path(), root);
  EXPECT_EQ(open_capture_journal(data.path() / "linked", "https://x.example", "a").error(),
            "invalid capture journal directory");
}

// The journal holds conversation excerpts: its folders are the user's alone, whatever the umask,
// and one left open by an earlier version is closed when the journal is opened again.
TEST_F(CaptureJournalTest, FoldersArePrivate) {
  EXPECT_EQ(peers::mode_of(folder()), 0700u);
  EXPECT_EQ(peers::mode_of(folder().parent_path()), 0700u);
  ASSERT_TRUE(ensure_journal_directory(folder() / "isolated"));
  EXPECT_EQ(peers::mode_of(folder() / "isolated"), 0700u);

  fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(open_capture_journal(data.path(), "https://api.example.com/", "account"));
  EXPECT_EQ(peers::mode_of(folder()), 0700u);
}

TEST_F(CaptureJournalTest, WritesReplaceInOneStepAndRemovalsAreIdempotent) {
  auto first = record(1);
  ASSERT_TRUE(write_journal_record(*journal, first).has_value());
  first.pending_result = protocol::PendingResult{protocol::FailedResult{"timeout"}};
  ASSERT_TRUE(write_journal_record(*journal, first).has_value());
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{job_id(1) + ".json"});
  auto loaded = load_journal_record(folder() / (job_id(1) + ".json"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->pending_result);
  EXPECT_FALSE(loaded->pending_result->succeeded());
  EXPECT_EQ((fs::status(folder() / (job_id(1) + ".json")).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // A record that fails its check is not written; the committed one stays.
  auto bad = first;
  bad.pending_result = protocol::PendingResult{protocol::FailedResult{"bored"}};
  EXPECT_EQ(write_journal_record(*journal, bad).error(), "invalid capture failure kind");
  EXPECT_FALSE(load_journal_record(folder() / (job_id(1) + ".json"))->pending_result->succeeded());

  EXPECT_TRUE(remove_journal_record(*journal, job_id(1)).has_value());
  EXPECT_TRUE(remove_journal_record(*journal, job_id(1)).has_value());
  EXPECT_EQ(remove_journal_record(*journal, "../x").error(), "invalid capture journal key");
  EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(CaptureJournalTest, RecordSizeLimit) {
  // The packet is capped at 16,000 bytes, so a large record comes from its candidates.
  auto big = record(1);
  protocol::SucceededResult result;
  for (int i = 0; i < 20; ++i) {
    protocol::Candidate c;
    c.candidate_key = "k" + std::to_string(i);
    c.payload = {{"name", "n"}, {"node_type", "person"}, {"description", std::string(7900, 'd')}};
    c.source_quote = std::string(1000, 'q');
    result.candidates.push_back(c);
  }
  big.pending_result = protocol::PendingResult{result};
  const std::size_t size = base::json::to_text(big).size();
  ASSERT_LT(size, kMaxRecordBytes);  // twenty full candidates still fit
  EXPECT_TRUE(write_journal_record(*journal, big).has_value());
  write_raw(folder() / (job_id(2) + ".json"), std::string(kMaxRecordBytes + 1, ' '));
  EXPECT_EQ(load_journal_record(folder() / (job_id(2) + ".json")).error(), "invalid capture journal path");
}

TEST_F(CaptureJournalTest, ScanFinishesInterruptedWritesAndIsolatesBadRecords) {
  peers::LogCapture logs;
  const std::string text1 = base::json::to_text(record(1));
  // A leftover temporary file without a committed record is promoted.
  write_raw(folder() / ("." + job_id(1) + "-0123456789abcdef0123456789abcdef.tmp"), text1);
  // One beside a committed record is deleted, and so is one that does not load.
  ASSERT_TRUE(write_journal_record(*journal, record(2)).has_value());
  write_raw(folder() / ("." + job_id(2) + "-aaaa.tmp"), base::json::to_text(record(2)));
  write_raw(folder() / ".junk.tmp", "not json");
  // A committed record under another job's name, and an unreadable one, are isolated.
  write_raw(folder() / (job_id(9) + ".json"), base::json::to_text(record(3)));
  write_raw(folder() / (job_id(8) + ".json"), "{");
  // Other files are left alone.
  write_raw(folder() / "notes.txt", "x");
  write_raw(folder() / (job_id(7) + ".JSON"), "x");

  auto scanned = scan_journal(*journal);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].lease.job_id.text(), job_id(1));
  EXPECT_EQ((*scanned)[1].lease.job_id.text(), job_id(2));
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{job_id(1) + ".json", job_id(2) + ".json",
                                                          job_id(7) + ".JSON", "isolated", "notes.txt"}));
  EXPECT_EQ(names_in(folder() / "isolated").size(), 2u);
  EXPECT_TRUE(logs.has(base::log::Level::Warn, kLogTarget,
                       "Isolating invalid memory capture journal: capture journal key mismatch"));
  EXPECT_TRUE(logs.has(base::log::Level::Warn, kLogTarget, "Isolating invalid memory capture journal: malformed capture journal"));

  // set aside: moved to "isolated", never read again.
  ASSERT_TRUE(set_aside_journal_record(*journal, job_id(2)).has_value());
  EXPECT_EQ(scan_journal(*journal)->size(), 1u);
  EXPECT_EQ(names_in(folder() / "isolated").size(), 3u);
}

TEST_F(CaptureJournalTest, ScanLoadsAtMost512InNameOrder) {
  for (int i = 0; i < 600; ++i) write_raw(folder() / (job_id(i) + ".json"), base::json::to_text(record(i)));
  auto scanned = scan_journal(*journal);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  ASSERT_EQ(scanned->size(), 512u);
  EXPECT_EQ(scanned->front().lease.job_id.text(), job_id(0));
  EXPECT_EQ(scanned->back().lease.job_id.text(), job_id(511));
  EXPECT_EQ(names_in(folder()).size(), 600u);
}

}  // namespace
}  // namespace app_lib::companion_core::memory_capture::journal
