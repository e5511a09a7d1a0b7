#include "app_lib/companion_core/cli_runner/checkpoint/journal_store.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../exact_close/exact_close_fixtures.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace ck = app_lib::companion_core::cli_runner::checkpoint;
namespace fx = exact_close_fixtures;
namespace stdfs = std::filesystem;
using Record = ck::ExactCloseJournalRecord;
using peers::mode_of;

void store_put_file(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string store_file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in the folder (not in `isolated`), sorted.
std::vector<std::string> store_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reasons of the files in `isolated`, sorted ("oversize", ...).
std::vector<std::string> store_isolated(const stdfs::path& folder) {
  std::vector<std::string> reasons;
  if (!stdfs::exists(folder / "isolated")) return reasons;
  for (const auto& entry : stdfs::directory_iterator(folder / "isolated")) {
    const std::string name = entry.path().filename().string();
    reasons.push_back(name.substr(0, name.rfind('-')));
  }
  std::sort(reasons.begin(), reasons.end());
  return reasons;
}

std::string store_error(const ck::ExactCloseJournalError& error) { return error.text(); }

class JournalStoreTest : public ::testing::Test {
 protected:
  peers::TempDir temp{"korvel-journal"};
  stdfs::path folder = temp.path();
  ck::ExactCloseJournalStore store{folder};
};

TEST_F(JournalStoreTest, WritesLoadsReplacesAndRemoves) {
  const Record first = fx::requested();
  auto key = ck::write_journal_record(store, first);
  ASSERT_TRUE(key) << store_error(key.error());
  EXPECT_EQ(*key, ck::journal_key(first.tuple));
  EXPECT_EQ(store_names(folder), std::vector<std::string>{*key + ".json"});

  Record second = fx::running();
  ASSERT_TRUE(ck::write_journal_record(store, second));
  EXPECT_EQ(store_names(folder), std::vector<std::string>{*key + ".json"});
  EXPECT_EQ(ck::load_journal_record(store, *key).value(), second);

  ASSERT_TRUE(ck::remove_journal_record(store, *key));
  EXPECT_EQ(ck::load_journal_record(store, *key).value(), std::nullopt);
  EXPECT_TRUE(ck::remove_journal_record(store, *key));  // already gone counts as done

  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "A"}) {
    EXPECT_EQ(store_error(ck::load_journal_record(store, bad).error()), "invalid journal key");
    EXPECT_EQ(store_error(ck::remove_journal_record(store, bad).error()), "invalid journal key");
  }
  Record invalid = fx::requested();
  invalid.summary = "s";
  EXPECT_EQ(store_error(ck::write_journal_record(store, invalid).error()), "invalid journal record: invalid phase payload");
  EXPECT_TRUE(store_names(folder).empty());
}

TEST_F(JournalStoreTest, KeyDigestsTheLengthPrefixedTupleFields) {
  // Length prefixes keep "ab"+"c" apart from "a"+"bc"; the close generation is part of the key.
  const auto a = ck::journal_key(fx::tuple("s", 3));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(ck::valid_journal_key(a));
  EXPECT_NE(a, ck::journal_key(fx::tuple("s", 4)));
  EXPECT_NE(a, ck::journal_key(fx::tuple("t", 3)));
  EXPECT_EQ(a, ck::journal_key(fx::tuple("s", 3)));
}

TEST_F(JournalStoreTest, AFileHoldingAnotherCloseIsATupleConflict) {
  const Record mine = fx::requested(fx::tuple("mine"));
  const Record other = fx::requested(fx::tuple("other"));
  const std::string key = ck::journal_key(mine.tuple);
  auto other_key = ck::write_journal_record(store, other);
  ASSERT_TRUE(other_key);
  stdfs::rename(folder / (*other_key + ".json"), folder / (key + ".json"));
  const std::string before = store_file_text(folder / (key + ".json"));

  EXPECT_EQ(store_error(ck::write_journal_record(store, mine).error()), "journal tuple conflict");
  EXPECT_EQ(store_file_text(folder / (key + ".json")), before);
  EXPECT_EQ(store_error(ck::load_journal_record(store, key).error()), "journal tuple conflict");
  EXPECT_EQ(store_names(folder), std::vector<std::string>{key + ".json"});
}

TEST_F(JournalStoreTest, OnlyNotFoundMeansNoRecord) {
  const std::string key = ck::write_journal_record(store, fx::requested()).value();
  ck::ExactCloseJournalStore failing{folder, [](ck::JournalFaultPoint point, std::string_view) {
                                       return point == ck::JournalFaultPoint::looking_up ? EACCES : 0;
                                     }};
  EXPECT_EQ(store_error(ck::load_journal_record(failing, key).error()), "journal I/O error: Permission denied");
  // A write cannot mistake the unreadable record for a missing one either.
  EXPECT_EQ(store_error(ck::write_journal_record(failing, fx::running()).error()),
            "journal I/O error: Permission denied");
  EXPECT_EQ(ck::load_journal_record(store, key).value(), fx::requested());
}

TEST_F(JournalStoreTest, SizeLimitIsExactAndOversizeFilesAreIsolated) {
  const Record record = fx::requested();
  const std::string key = ck::journal_key(record.tuple);
  std::string bytes = ck::serialize_journal_record(record);
  bytes.resize(ck::kMaxJournalRecordBytes, ' ');  // white space after the value is allowed
  store_put_file(folder / (key + ".json"), bytes);
  EXPECT_EQ(ck::load_journal_record(store, key).value(), record);

  store_put_file(folder / (key + ".json"), bytes + " ");
  EXPECT_EQ(store_error(ck::load_journal_record(store, key).error()), "journal record exceeds size limit");
  auto scan = ck::scan_journal(store);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->records.empty());
  ASSERT_EQ(scan->isolated.size(), 1u);
  EXPECT_EQ(scan->isolated[0], (ck::IsolatedJournalFile{key + ".json", "oversize"}));
  EXPECT_EQ(store_isolated(folder), std::vector<std::string>{"oversize"});
}

TEST_F(JournalStoreTest, ScanIsolatesDamagedAndMisnamedFilesButNotUnreadableOnes) {
  const Record good = fx::requested(fx::tuple("good"));
  const std::string good_key = ck::write_journal_record(store, good).value();
  const std::string conflict_key = ck::journal_key(fx::tuple("conflict"));
  store_put_file(folder / (conflict_key + ".json"), ck::serialize_journal_record(fx::requested(fx::tuple("elsewhere"))));
  const std::string broken_key = ck::journal_key(fx::tuple("broken"));
  store_put_file(folder / (broken_key + ".json"), "{not json");
  store_put_file(folder / "short.json", "{}");
  std::string upper = good_key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  store_put_file(folder / (upper + ".json"), "{}");
  store_put_file(folder / "notes.txt", "x");
  store_put_file(folder / "\xff\xfe.json", "x");

  auto scan = ck::scan_journal(store);
  ASSERT_TRUE(scan) << store_error(scan.error());
  ASSERT_EQ(scan->records.size(), 1u);
  EXPECT_EQ(scan->records[0].first, good_key);
  EXPECT_EQ(scan->records[0].second, good);
  EXPECT_FALSE(scan->more);
  EXPECT_EQ(store_isolated(folder),
            (std::vector<std::string>{"invalid_path", "invalid_path", "malformed", "tuple_conflict"}));
  const auto names = store_names(folder);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "notes.txt"));
  EXPECT_TRUE(std::count(names.begin(), names.end(), "\xff\xfe.json"));

  // A record that cannot be read right now is not damaged: it stays and comes back later.
  ck::ExactCloseJournalStore failing{folder, [](ck::JournalFaultPoint point, std::string_view) {
                                       return point == ck::JournalFaultPoint::reading ? EIO : 0;
                                     }};
  auto failed = ck::scan_journal(failing);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->records.empty());
  EXPECT_TRUE(failed->isolated.empty());
  auto again = ck::scan_journal(store);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->records.size(), 1u);
  EXPECT_EQ(again->records[0].first, good_key);
}

TEST_F(JournalStoreTest, ScanRepairsWhatInterruptedWritesLeft) {
  const Record installed = fx::requested(fx::tuple("installed"));
  const Record present = fx::requested(fx::tuple("present"));
  const std::string installed_key = ck::journal_key(installed.tuple);
  const std::string present_key = ck::write_journal_record(store, present).value();
  store_put_file(folder / (".tmp-" + installed_key + "-0123"), ck::serialize_journal_record(installed));
  store_put_file(folder / (".tmp-" + present_key + "-0123"), ck::serialize_journal_record(fx::running(present.tuple)));
  store_put_file(folder / (".tmp-" + present_key + "-4567"), ck::serialize_journal_record(installed));  // other key
  store_put_file(folder / ".tmp-garbage", "{\"journal_");
  store_put_file(folder / ".cursor-tmp-0123", "abc");

  auto scan = ck::scan_journal(store);
  ASSERT_TRUE(scan) << store_error(scan.error());
  EXPECT_TRUE(scan->isolated.empty());
  std::set<std::string> keys;
  for (const auto& [key, record] : scan->records) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{installed_key, present_key}));
  EXPECT_EQ(ck::load_journal_record(store, present_key).value(), present);  // the existing file wins
  EXPECT_EQ(ck::load_journal_record(store, installed_key).value(), installed);
  for (const auto& name : store_names(folder)) EXPECT_NE(name.rfind(".tmp-", 0), 0u) << name;
  for (const auto& name : store_names(folder)) EXPECT_NE(name.rfind(".cursor-tmp-", 0), 0u) << name;
}

// Writes `count` valid records straight into the folder; their keys, sorted.
std::vector<std::string> store_fill(const stdfs::path& folder, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    const Record record = fx::requested(fx::tuple("s" + std::to_string(i)));
    keys.push_back(ck::journal_key(record.tuple));
    store_put_file(folder / (keys.back() + ".json"), ck::serialize_journal_record(record));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> store_batch_keys(const ck::JournalScanResult& scan) {
  std::vector<std::string> keys;
  for (const auto& [key, record] : scan.records) keys.push_back(key);
  return keys;
}

TEST_F(JournalStoreTest, ScansWalkBatchesOf512WithAWrappingCursor) {
  const auto keys = store_fill(folder, 1000);
  auto first = ck::scan_journal(store);
  ASSERT_TRUE(first);
  EXPECT_EQ(store_batch_keys(*first), std::vector<std::string>(keys.begin(), keys.begin() + 512));
  EXPECT_TRUE(first->more);
  EXPECT_EQ(store_file_text(folder / ".scan-cursor"), keys[511]);

  auto second = ck::scan_journal(store);
  ASSERT_TRUE(second);
  std::vector<std::string> expected(keys.begin() + 512, keys.end());
  expected.insert(expected.end(), keys.begin(), keys.begin() + 24);
  EXPECT_EQ(store_batch_keys(*second), expected);
  EXPECT_TRUE(second->more);
  EXPECT_EQ(store_file_text(folder / ".scan-cursor"), keys[23]);
}

TEST_F(JournalStoreTest, CursorInTheMiddleWrapsAndBadCursorsAreHandled) {
  const auto keys = store_fill(folder, 3);
  store_put_file(folder / ".scan-cursor", keys[1]);
  auto scan = ck::scan_journal(store);
  ASSERT_TRUE(scan);
  EXPECT_EQ(store_batch_keys(*scan), (std::vector<std::string>{keys[2], keys[0], keys[1]}));
  EXPECT_FALSE(scan->more);

  store_put_file(folder / ".scan-cursor", std::string(65, 'f'));  // too long: deleted
  EXPECT_EQ(store_batch_keys(ck::scan_journal(store).value()).front(), keys[0]);
  store_put_file(folder / ".scan-cursor", "0123456789");  // not a key: ignored, then replaced
  EXPECT_EQ(store_batch_keys(ck::scan_journal(store).value()).front(), keys[0]);
  EXPECT_EQ(store_file_text(folder / ".scan-cursor"), keys[2]);
  // A cursor that cannot be read as text, or at all, counts as absent and is rewritten: a damaged
  // cursor must not stop every later scan.
  for (const std::string damaged : {std::string("\xff"), std::string("\xff\xff"), std::string(64, '\xff')}) {
    store_put_file(folder / ".scan-cursor", damaged);
    auto rescan = ck::scan_journal(store);
    ASSERT_TRUE(rescan) << store_error(rescan.error());
    EXPECT_EQ(store_batch_keys(*rescan).front(), keys[0]);
    EXPECT_EQ(store_file_text(folder / ".scan-cursor"), keys[2]);
  }
  stdfs::remove(folder / ".scan-cursor");
  ASSERT_EQ(::mkfifo((folder / ".scan-cursor").c_str(), 0600), 0);
  auto past_fifo = ck::scan_journal(store);
  ASSERT_TRUE(past_fifo) << store_error(past_fifo.error());
  EXPECT_EQ(store_batch_keys(*past_fifo).front(), keys[0]);
  EXPECT_EQ(store_file_text(folder / ".scan-cursor"), keys[2]);
}

TEST_F(JournalStoreTest, EmptyFolderScanDeletesTheCursor) {
  store_put_file(folder / ".scan-cursor", std::string(64, 'a'));
  auto scan = ck::scan_journal(store);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->records.empty());
  EXPECT_TRUE(scan->isolated.empty());
  EXPECT_FALSE(scan->more);
  EXPECT_TRUE(store_names(folder).empty());
}

TEST_F(JournalStoreTest, NoLinkIsFollowed) {
  // The folder replaced by a link to a real folder: refused, nothing written there.
  peers::TempDir elsewhere{"korvel-journal-elsewhere"};
  stdfs::remove(folder);
  stdfs::create_directory_symlink(elsewhere.path(), folder);
  EXPECT_EQ(store_error(ck::write_journal_record(store, fx::requested()).error()), "invalid journal path");
  EXPECT_EQ(store_error(ck::scan_journal(store).error()), "invalid journal path");
  EXPECT_TRUE(store_names(elsewhere.path()).empty());
  stdfs::remove(folder);
  stdfs::create_directory(folder);

  // A record file that is a link is not read through; a scan moves the link itself aside.
  const Record record = fx::requested();
  const std::string key = ck::journal_key(record.tuple);
  store_put_file(elsewhere / "target", ck::serialize_journal_record(record));
  stdfs::create_symlink(elsewhere / "target", folder / (key + ".json"));
  EXPECT_EQ(store_error(ck::load_journal_record(store, key).error()), "invalid journal path");
  auto scan = ck::scan_journal(store);
  ASSERT_TRUE(scan);
  EXPECT_EQ(store_isolated(folder), std::vector<std::string>{"malformed"});
  EXPECT_TRUE(stdfs::exists(elsewhere / "target"));
}

TEST_F(JournalStoreTest, AFailedStepLeavesTheEarlierRecordAndNoTemporaryFile) {
  const std::string key = ck::write_journal_record(store, fx::requested()).value();
  for (auto point : {ck::JournalFaultPoint::temp_created, ck::JournalFaultPoint::temp_half_written,
                     ck::JournalFaultPoint::temp_synced}) {
    ck::ExactCloseJournalStore failing{folder, [point](ck::JournalFaultPoint at, std::string_view) {
                                         return at == point ? ENOSPC : 0;
                                       }};
    EXPECT_EQ(store_error(ck::write_journal_record(failing, fx::running()).error()),
              "journal I/O error: No space left on device");
    EXPECT_EQ(ck::load_journal_record(store, key).value(), fx::requested());
    EXPECT_EQ(store_names(folder), std::vector<std::string>{key + ".json"});
  }
}

// The writer killed at each point of a write: the next start reads every committed record, and
// a record it reads is always one that was written whole.
TEST_F(JournalStoreTest, WriterKilledAtEveryStepLeavesNoTornRecord) {
  const Record committed_old = fx::requested(fx::tuple("kept"));
  const Record committed_new = fx::running(fx::tuple("kept"));
  const Record fresh = fx::requested(fx::tuple("fresh"));
  const std::string kept_key = ck::journal_key(committed_old.tuple);
  const std::string fresh_key = ck::journal_key(fresh.tuple);
  const ck::JournalFaultPoint points[] = {ck::JournalFaultPoint::temp_created, ck::JournalFaultPoint::temp_half_written,
                                          ck::JournalFaultPoint::temp_synced, ck::JournalFaultPoint::renamed,
                                          ck::JournalFaultPoint::folder_synced};
  for (const bool replacing : {true, false}) {
    for (const auto point : points) {
      SCOPED_TRACE(::testing::Message() << "point " << static_cast<int>(point) << (replacing ? " replacing" : " new"));
      stdfs::remove_all(folder);
      stdfs::create_directory(folder);
      ASSERT_TRUE(ck::write_journal_record(store, committed_old));

      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ck::ExactCloseJournalStore dying{folder, [point](ck::JournalFaultPoint at, std::string_view) {
                                           if (at == point) ::_exit(0);
                                           return 0;
                                         }};
        (void)ck::write_journal_record(dying, replacing ? committed_new : fresh);
        ::_exit(1);  // the kill point was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);

      // The next start.
      ck::ExactCloseJournalStore restarted{folder};
      auto scan = ck::scan_journal(restarted);
      ASSERT_TRUE(scan) << store_error(scan.error());
      EXPECT_TRUE(scan->isolated.empty());
      const bool renamed = point == ck::JournalFaultPoint::renamed || point == ck::JournalFaultPoint::folder_synced;
      std::map<std::string, Record> found(scan->records.begin(), scan->records.end());
      ASSERT_TRUE(found.contains(kept_key));
      if (replacing) {
        // Before the rename the old record stands (a leftover temporary file of an existing
        // record is deleted); after it the new one.
        EXPECT_EQ(found.at(kept_key), renamed ? committed_new : committed_old);
        EXPECT_EQ(found.size(), 1u);
      } else {
        // A complete temporary file of a new record is installed; a torn one is deleted.
        const bool complete = renamed || point == ck::JournalFaultPoint::temp_synced;
        EXPECT_EQ(found.at(kept_key), committed_old);
        EXPECT_EQ(found.contains(fresh_key), complete);
        if (complete) {
          EXPECT_EQ(found.at(fresh_key), fresh);
        }
      }
      for (const auto& name : store_names(restarted.folder())) EXPECT_NE(name.rfind(".tmp-", 0), 0u) << name;
    }
  }
}

// A scan killed at each point of its cursor write: the next scan still reads every record, and
// the cursor left behind is either none or a whole key.
TEST_F(JournalStoreTest, ScanKilledWhileWritingItsCursorLeavesAUsableFolder) {
  const auto keys = store_fill(folder, 3);
  const ck::JournalFaultPoint points[] = {ck::JournalFaultPoint::temp_created, ck::JournalFaultPoint::temp_half_written,
                                          ck::JournalFaultPoint::temp_synced, ck::JournalFaultPoint::renamed,
                                          ck::JournalFaultPoint::folder_synced};
  for (const auto point : points) {
    SCOPED_TRACE(::testing::Message() << "point " << static_cast<int>(point));
    stdfs::remove(folder / ".scan-cursor");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ck::ExactCloseJournalStore dying{folder, [point](ck::JournalFaultPoint at, std::string_view name) {
                                         const bool cursor = name.starts_with(".cursor-tmp-") || name == ".scan-cursor";
                                         if (cursor && at == point) ::_exit(0);
                                         return 0;
                                       }};
      (void)ck::scan_journal(dying);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    ck::ExactCloseJournalStore restarted{folder};
    auto scan = ck::scan_journal(restarted);
    ASSERT_TRUE(scan) << store_error(scan.error());
    auto found = store_batch_keys(*scan);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, keys);
    EXPECT_TRUE(scan->isolated.empty());
    for (const auto& name : store_names(folder)) EXPECT_NE(name.rfind(".cursor-tmp-", 0), 0u) << name;
    EXPECT_TRUE(ck::valid_journal_key(store_file_text(folder / ".scan-cursor")));
  }
}

// A file moved aside is flushed in both folders before the scan goes on, so the move survives a
// power loss as a whole.
TEST_F(JournalStoreTest, AMoveAsideIsFlushedBeforeTheScanGoesOn) {
  store_put_file(folder / "notes.json", "{}");
  std::vector<std::string> synced;
  ck::ExactCloseJournalStore watched{folder, [&synced](ck::JournalFaultPoint at, std::string_view name) {
                                       if (at == ck::JournalFaultPoint::folder_synced) synced.emplace_back(name);
                                       return 0;
                                     }};
  auto scan = ck::scan_journal(watched);
  ASSERT_TRUE(scan) << store_error(scan.error());
  EXPECT_EQ(store_isolated(folder), std::vector<std::string>{"invalid_path"});
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced[0].starts_with("invalid_path-")) << synced[0];
  EXPECT_EQ(mode_of(folder / "isolated"), 0700u);
}

TEST_F(JournalStoreTest, PreparesTheScopeFolderOnce) {
  auto path = ck::prepare_journal_folder(folder / "data", "https://api.example", "token");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), folder / "data" / "exact-close-v2");
  EXPECT_TRUE(ck::valid_journal_key(path->filename().string()));
  EXPECT_EQ(ck::prepare_journal_folder(folder / "data", "https://api.example", "token").value(), *path);
  EXPECT_NE(ck::prepare_journal_folder(folder / "data", "https://api.example", "other").value(), *path);
  EXPECT_EQ(store_error(ck::prepare_journal_folder(folder / "data", "https://api.example", "").error()),
            "invalid journal account scope");
  EXPECT_EQ(store_error(ck::prepare_journal_folder(folder / "data", "u", std::string(4097, 't')).error()),
            "invalid journal account scope");
  stdfs::create_directories(folder / "real");
  stdfs::create_directories(folder / "data3");
  stdfs::create_directory_symlink(folder / "real", folder / "data3" / "exact-close-v2");
  EXPECT_EQ(store_error(ck::prepare_journal_folder(folder / "data3", "https://api.example", "token").error()),
            "invalid journal path");
  EXPECT_TRUE(store_names(folder / "real").empty());
}

}  // namespace
