// The checkpoint journal store: atomic writes, crash repair, unreadable files set aside, and the
// bounded resumable scan.
#include "app_lib/companion_core/cli_runner/checkpoint_journal.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "peers/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace jr = app_lib::companion_core::cli_runner::checkpoint;
using Record = jr::JournalRecord;

constexpr const char* kUuid = "0f0e0d0c-0b0a-4908-8706-050403020100";

Record make_record(std::uint64_t close_generation, std::string summary = "") {
  Record tuple;
  tuple["conversation_id"] = kUuid;
  tuple["runtime_session_id"] = kUuid;
  tuple["cli_session_id"] = "session";
  tuple["execution_id"] = kUuid;
  tuple["runtime_generation"] = 0;
  tuple["close_generation"] = close_generation;
  tuple["project_id"] = kUuid;
  tuple["space_id"] = kUuid;
  tuple["project_agent_id"] = kUuid;
  Record record;
  record["journal_version"] = 1;
  record["tuple"] = tuple;
  record["phase"] = "requested";
  record["close"] = Record::object();
  if (!summary.empty()) record["summary"] = summary;
  record["extraction_config"] = Record::object();
  record["updated_at_unix_ms"] = 1;
  return record;
}

std::string key_of(const Record& r) { return jr::journal_file_name(r).value(); }

void put(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Journal : ::testing::Test {
  peers::TempDir dir;
  jr::JournalStore store{dir.path()};
};

TEST_F(Journal, WriteLoadRemove) {
  EXPECT_EQ(jr::load_journal_record(store, std::string(64, 'A')).error().text(), "invalid journal key");
  EXPECT_EQ(jr::load_journal_record(store, std::string(64, 'a')).value(), std::nullopt);
  const auto record = make_record(1);
  auto key = jr::write_journal_record(store, record);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(*key, key_of(record));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{*key + ".json"});
  EXPECT_EQ(jr::load_journal_record(store, *key).value(), record);
  auto changed = record;
  changed["phase"] = "summarizing";
  ASSERT_TRUE(jr::write_journal_record(store, changed).has_value());  // same tuple: replaced
  EXPECT_EQ((*jr::load_journal_record(store, *key).value())["phase"], "summarizing");
  ASSERT_TRUE(jr::remove_journal_record(store, *key).has_value());
  EXPECT_TRUE(jr::remove_journal_record(store, *key).has_value());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(Journal, StoredRecordOfAnotherTupleIsNotOverwritten) {
  const auto wanted = make_record(1);
  const auto other = make_record(2);
  const auto path = dir / (key_of(wanted) + ".json");
  put(path, other.dump());
  EXPECT_EQ(jr::write_journal_record(store, wanted).error().text(), "journal tuple conflict");
  EXPECT_EQ(read_all(path), other.dump());
  EXPECT_EQ(jr::load_journal_record(store, key_of(wanted)).error().text(), "journal tuple conflict");
}

TEST_F(Journal, SizeLimitIsExact) {
  auto base = make_record(1, "x");
  const std::size_t overhead = base.dump().size() - 1;
  EXPECT_TRUE(jr::write_journal_record(store, make_record(1, std::string(jr::kMaxRecordBytes - overhead, 'x'))).has_value());
  EXPECT_EQ(jr::write_journal_record(store, make_record(2, std::string(jr::kMaxRecordBytes - overhead + 1, 'x')))
                .error()
                .text(),
            "journal record exceeds size limit");
}

TEST_F(Journal, ValidationAndUnreadableTuples) {
  auto version = make_record(1);
  version["journal_version"] = 2;
  EXPECT_EQ(jr::write_journal_record(store, version).error().kind, jr::JournalError::Kind::InvalidRecord);
  auto tenth = make_record(1);
  const std::string key = key_of(tenth);
  tenth["tuple"]["extra"] = 1;
  put(dir / (key + ".json"), tenth.dump());
  EXPECT_EQ(jr::load_journal_record(store, key).error().text(), "malformed journal record");
  auto upper = make_record(1);
  upper["tuple"].erase("space_id");
  upper["tuple"]["Space_id"] = kUuid;
  EXPECT_FALSE(jr::journal_file_name(upper).has_value());
}

TEST_F(Journal, ScanRepairsInterruptedWritesAndSetsAsideWhatCannotBeTrusted) {
  const auto a = make_record(1);
  const auto b = make_record(2);
  const auto c = make_record(3);
  // A crash between write and rename, with nothing in place: completed.
  put(dir / (".tmp-" + key_of(a) + "-" + kUuid), a.dump());
  // The same with the record already in place: the temporary file goes.
  ASSERT_TRUE(jr::write_journal_record(store, b).has_value());
  put(dir / (".tmp-" + key_of(b) + "-" + kUuid), b.dump());
  // A temporary file named for one key holding another: removed; an unreadable one: removed.
  put(dir / (".tmp-" + key_of(c) + "-" + kUuid), a.dump());
  put(dir / (".tmp-junk"), "{");
  // Files that cannot be trusted.
  put(dir / "notes.json", "{}");
  put(dir / (std::string(64, 'A') + ".json"), "{}");
  put(dir / (std::string(64, 'e') + ".json"), "not json");
  put(dir / (key_of(c) + ".json"), a.dump());  // another tuple under c's name
  put(dir / "readme.txt", "left alone");

  auto scan = jr::scan_journal(store);
  ASSERT_TRUE(scan.has_value()) << scan.error().text();
  std::vector<std::string> keys;
  for (const auto& [key, record] : scan->records) keys.push_back(key);
  std::vector<std::string> expected{key_of(a), key_of(b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  std::map<std::string, std::string> isolated(scan->isolated.begin(), scan->isolated.end());
  EXPECT_EQ(isolated["notes.json"], "invalid_path");
  EXPECT_EQ(isolated[std::string(64, 'A') + ".json"], "invalid_path");
  EXPECT_EQ(isolated[std::string(64, 'e') + ".json"], "malformed");
  EXPECT_EQ(isolated[key_of(c) + ".json"], "tuple_conflict");
  EXPECT_EQ(stdfs::exists(dir / "readme.txt"), true);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "isolated"), stdfs::directory_iterator()), 4);
  for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".tmp-")) << name;
  EXPECT_FALSE(scan->has_more);
}

TEST_F(Journal, ScansWalkTheJournalInBatchesBehindTheCursor) {
  std::vector<std::string> keys;
  for (std::uint64_t g = 1; g <= 600; ++g) {
    auto record = make_record(g);
    keys.push_back(key_of(record));
    put(dir / (keys.back() + ".json"), record.dump());
  }
  std::sort(keys.begin(), keys.end());
  auto first = jr::scan_journal(store);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->records.size(), 600u);
  EXPECT_FALSE(first->has_more);
  EXPECT_EQ(read_all(dir / ".scan-cursor"), keys.back());
  auto second = jr::scan_journal(store);
  ASSERT_EQ(second->records.size(), 512u);
  EXPECT_TRUE(second->has_more);
  EXPECT_EQ(second->records.front().first, keys.front());
  EXPECT_EQ(read_all(dir / ".scan-cursor"), keys[511]);
  auto third = jr::scan_journal(store);
  ASSERT_EQ(third->records.size(), 512u);
  EXPECT_EQ(third->records.front().first, keys[512]);
  EXPECT_EQ(third->records[88].first, keys[0]);
}

TEST_F(Journal, CursorFilesThatAreNotKeys) {
  put(dir / ".scan-cursor", std::string(63, 'a'));
  ASSERT_TRUE(jr::scan_journal(store).has_value());
  EXPECT_FALSE(stdfs::exists(dir / ".scan-cursor"));  // an empty batch removes the cursor
  put(dir / ".scan-cursor", std::string(65, 'a'));
  ASSERT_TRUE(jr::write_journal_record(store, make_record(1)).has_value());
  auto scan = jr::scan_journal(store);
  ASSERT_EQ(scan->records.size(), 1u);
  EXPECT_EQ(read_all(dir / ".scan-cursor"), scan->records[0].first);
}

TEST_F(Journal, FolderReplacedByALinkIsRefused) {
  peers::TempDir other;
  const auto link = dir / "journal";
  stdfs::create_directory_symlink(other.path(), link);
  jr::JournalStore linked{link};
  EXPECT_EQ(jr::write_journal_record(linked, make_record(1)).error().text(), "invalid journal path");
}

}  // namespace
