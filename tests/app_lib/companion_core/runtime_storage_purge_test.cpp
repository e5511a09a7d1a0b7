#include "app_lib/companion_core/runtime_storage_purge.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace purge = app_lib::companion_core::runtime_storage_purge;
namespace stdfs = std::filesystem;
using purge::RuntimeStorageTarget;
using nlohmann::json;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return base::async::default_runtime().block_on(std::move(aw));
}

constexpr const char* kA = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
constexpr const char* kB = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kC = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(RuntimeStorageKey, OnlyTheHyphenatedFormPasses) {
  const struct {
    std::string key;
    std::string outcome;  // canonical text, or the error
  } cases[] = {
      {kA, kA},
      {"6F9619FF-8B86-4D01-B42D-00CF4FC964FF", kA},
      {"6f9619FF-8b86-4D01-b42d-00CF4fc964ff", kA},
      {"6f9619ff8b864d01b42d00cf4fc964ff", "runtime storage key is not canonical"},
      {"{6f9619ff-8b86-4d01-b42d-00cf4fc964ff}", "runtime storage key is not canonical"},
      {"urn:uuid:6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "runtime storage key is not canonical"},
      {"not a uuid", "runtime storage key is invalid"},
      {"", "runtime storage key is invalid"},
      {"6f9619ff-8b86-4d01-b42d-00cf4fc964f", "runtime storage key is invalid"},
      {"../../../../etc/passwd-aaaaaaaaaaaaaaaa", "runtime storage key is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = purge::parse_storage_key(c.key);
    EXPECT_EQ(key ? key->canonical() : key.error(), c.outcome);
  }
}

TEST(RuntimeStorageTargetRecord, ObjectOrArrayOfTwoTexts) {
  const RuntimeStorageTarget expected{"claude_cli", kA};
  EXPECT_EQ(base::json::read<RuntimeStorageTarget>(
                json{{"adapter_type", "claude_cli"}, {"runtime_storage_key", kA}, {"chat_id", 5}}),
            expected);
  EXPECT_EQ(base::json::read<RuntimeStorageTarget>(json::array({"claude_cli", kA})), expected);

  const struct {
    json value;
    std::string error;
  } failures[] = {
      {json{{"adapter_type", "claude_cli"}}, "missing field `runtime_storage_key`"},
      {json{{"adapter_type", 1}, {"runtime_storage_key", kA}}, "invalid type: integer `1`, expected a string"},
      {json::array({"claude_cli"}), "invalid length 1, expected struct RuntimeStorageTarget with 2 elements"},
      {"claude_cli", "invalid type: string \"claude_cli\", expected struct RuntimeStorageTarget"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.value.dump());
    auto read = base::json::read<RuntimeStorageTarget>(f.value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), f.error);
  }
}

class ChatStoragePurge : public ::testing::Test {
 protected:
  stdfs::path root() const { return temp_ / "runtime-sessions"; }
  stdfs::path folder(const std::string& key, const std::string& adapter = "claude_cli") const {
    return root() / adapter / key;
  }
  void make(const std::string& key, const std::string& adapter = "claude_cli") {
    stdfs::create_directories(folder(key, adapter));
    std::ofstream(folder(key, adapter) / "session.jsonl") << "x";
  }
  std::expected<std::size_t, std::string> purge_targets(std::vector<RuntimeStorageTarget> targets) {
    return run(purge::purge_chat_runtime_storage_in(root(), std::move(targets)));
  }

  peers::TempDir temp_{"korvel-chat-purge"};
};

TEST_F(ChatStoragePurge, AnswersTheNumberOfTargets) {
  make(kA);
  make(kC, "codex");
  EXPECT_EQ(purge_targets({}), 0u);
  // Upper-case key, a folder that does not exist, then a second agent kind.
  EXPECT_EQ(purge_targets({{"claude_cli", "6F9619FF-8B86-4D01-B42D-00CF4FC964FF"}, {"claude_cli", kB}, {"codex", kC}}),
            3u);
  EXPECT_FALSE(stdfs::exists(folder(kA)));
  EXPECT_FALSE(stdfs::exists(folder(kC, "codex")));
}

TEST_F(ChatStoragePurge, FirstFailureStopsWithEarlierTargetsPurged) {
  const struct {
    RuntimeStorageTarget failing;
    std::string error;
  } cases[] = {
      {{"claude_cli", "not-a-uuid"}, "runtime storage key is invalid"},
      {{"claude_cli", "0f8fad5bd9cb469fa16570867728950e"}, "runtime storage key is not canonical"},
      {{"Claude_cli", kB}, "runtime adapter type is invalid"},
      {{"claude_cli", kB}, "runtime storage is still active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    make(kA);
    make(kB);
    make(kC);
    std::ofstream(folder(kB) / ".korvel-execution-identity.json") << "{}";
    EXPECT_EQ(purge_targets({{"claude_cli", kA}, c.failing, {"claude_cli", kC}}).error(), c.error);
    EXPECT_FALSE(stdfs::exists(folder(kA)));
    EXPECT_TRUE(stdfs::exists(folder(kB) / "session.jsonl"));
    EXPECT_TRUE(stdfs::exists(folder(kC) / "session.jsonl"));
    stdfs::remove_all(root());
  }
}

TEST_F(ChatStoragePurge, LinkedFolderIsRefusedAndItsTargetKept) {
  stdfs::create_directories(temp_ / "elsewhere");
  std::ofstream(temp_ / "elsewhere" / "keep.txt") << "keep";
  stdfs::create_directories(root() / "claude_cli");
  stdfs::create_directory_symlink(temp_ / "elsewhere", folder(kA));
  EXPECT_EQ(purge_targets({{"claude_cli", kA}}).error(), "runtime storage target is not a real directory");
  EXPECT_TRUE(stdfs::exists(temp_ / "elsewhere" / "keep.txt"));
}

TEST(ChatStoragePurgeRoot, NoRootIsReported) {
  EXPECT_EQ(run(purge::purge_chat_runtime_storage_in(std::nullopt, {{"claude_cli", kA}})).error(),
            "runtime storage root is unavailable");
  // The key is checked first.
  EXPECT_EQ(run(purge::purge_chat_runtime_storage_in(std::nullopt, {{"claude_cli", "x"}})).error(),
            "runtime storage key is invalid");
}

}  // namespace
