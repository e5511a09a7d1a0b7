#include "app_lib/companion_core/runtime_metadata.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "app_lib/companion_core/runtime_detect.hpp"
#include "base/async/test_loop.hpp"
#include "base/fs/file.hpp"
#include "peers/agent_script.hpp"
#include "peers/log_capture.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"

namespace app_lib::companion_core::runtime_metadata {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(RuntimeMetadata, CacheLocation) {
  {
    peers::ScopedEnv home("HOME", "/h");
    peers::ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(cache_path(), fs::path("/h/.korvel/runtime-metadata-v1.json"));
  }
  {
    peers::ScopedEnv home("HOME", "");
    EXPECT_EQ(cache_path(), fs::path(".korvel/runtime-metadata-v1.json"));
  }
  peers::ScopedEnv home("HOME", std::nullopt);
  {
    peers::ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(cache_path(), fs::path("/p/.korvel/runtime-metadata-v1.json"));
  }
  peers::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_FALSE(cache_path());
  EXPECT_TRUE(load_cache().empty());
  save_cache({{"x", Metadata{}}});  // nowhere to write: nothing happens
}

TEST(RuntimeMetadata, ReadsAndWritesTheFormat) {
  const std::string text =
      R"({"b":{"checked_at":5,"version":"2.1.290 Claude Code","latest_version":"2.1.291","models":[{"id":"m"},3],"model_catalog_checked":true,"extra":1},)"
      R"("a":{"checked_at":1,"version":"","models":[]},"a":{"checked_at":2,"version":"v","latest_version":null,"models":[]}} )";
  auto cache = parse_cache(text);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 2u);
  EXPECT_EQ(cache->at("a"), (Metadata{2, "v", std::nullopt, {}, false}));  // a repeated stamp keeps its later value
  EXPECT_EQ(cache->at("b").models, (std::vector<json>{json{{"id", "m"}}, json(3)}));
  EXPECT_EQ(write_cache(*cache),
            R"({"a":{"checked_at":2,"version":"v","latest_version":null,"models":[],"model_catalog_checked":false},)"
            R"("b":{"checked_at":5,"version":"2.1.290 Claude Code","latest_version":"2.1.291","models":[{"id":"m"},3],"model_catalog_checked":true}})");
  EXPECT_EQ(parse_cache(write_cache(*cache)), cache);

  const char* invalid[] = {
      "[]",
      R"({"a":{"version":"","models":[]}})",                                   // no checked_at
      R"({"a":{"checked_at":1,"models":[]}})",                                 // no version
      R"({"a":{"checked_at":1,"version":""}})",                                // no models
      R"({"a":{"checked_at":1,"checked_at":2,"version":"","models":[]}})",     // a member twice
      R"({"a":{"checked_at":-1,"version":"","models":[]}})",
      R"({"a":{"checked_at":1.0,"version":"","models":[]}})",
      R"({"a":{"checked_at":1,"version":2,"models":[]}})",
      R"({"a":{"checked_at":1,"version":"","models":{}}})",
      R"({"a":{"checked_at":1,"version":"","models":[],"model_catalog_checked":"yes"}})",
      R"({"a":{"checked_at":1,"version":"","models":[]}} x)",
      R"({"a":7})",
      "{\"a\":",
      "",
  };
  for (const char* t : invalid) EXPECT_FALSE(parse_cache(t)) << t;
  // Nesting deeper than the reader allows is refused, not recursed into.
  EXPECT_FALSE(parse_cache(R"({"a":{"checked_at":1,"version":"","models":[)" + std::string(5000, '[') + "]}}"));
}

TEST(RuntimeMetadata, FreshnessRule) {
  Metadata entry{1000, "", std::nullopt, {}, true};
  EXPECT_TRUE(is_fresh(entry, "codex_cli", 1000));
  EXPECT_TRUE(is_fresh(entry, "codex_cli", 1000 + 86'399));
  EXPECT_FALSE(is_fresh(entry, "codex_cli", 1000 + 86'400));
  EXPECT_FALSE(is_fresh(entry, "codex_cli", 999));  // checked in the future
  EXPECT_TRUE(is_fresh(entry, "claude_cli", 1001));
  entry.model_catalog_checked = false;
  EXPECT_FALSE(is_fresh(entry, "claude_cli", 1001));
  EXPECT_TRUE(is_fresh(entry, "opencode_cli", 1001));
}

TEST(RuntimeMetadata, PrunesTheLeastRecentlyChecked) {
  Cache cache;
  for (int i = 0; i < 31; ++i) cache["s" + std::to_string(100 + i)] = Metadata{static_cast<std::uint64_t>(10 + i), "", {}, {}, true};
  cache["b-equal"] = Metadata{5, "", {}, {}, true};
  cache["a-equal"] = Metadata{5, "", {}, {}, true};
  prune_cache(cache);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_FALSE(cache.contains("a-equal"));  // equal times: the stamp sorting first goes
  EXPECT_TRUE(cache.contains("b-equal"));
  cache.erase("b-equal");
  prune_cache(cache);
  EXPECT_EQ(cache.size(), 31u);
}

TEST(RuntimeMetadata, StampsFollowTheFile) {
  peers::TempDir dir;
  const auto exe = peers::write_agent_script(dir.path(), "claude", "exit 0");
  fs::create_symlink(exe, dir / "link");
  auto stamp = file_stamp("claude_cli", exe);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(file_stamp("claude_cli", dir / "link"), stamp);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(*stamp, "claude_cli:" + fs::canonical(exe).string() + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + fmt::format("{:09}", st.st_mtim.tv_nsec));
  EXPECT_TRUE(file_stamp("opencode_cli:korvel_starter", exe)->starts_with("opencode_cli:korvel_starter:/"));
  const timespec times[2] = {{0, UTIME_OMIT}, {1234, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_NE(file_stamp("claude_cli", exe), stamp);
  EXPECT_TRUE(file_stamp("claude_cli", exe)->ends_with(":1234000000005"));
  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), before_1970, 0), 0);
  EXPECT_FALSE(file_stamp("claude_cli", exe));
  EXPECT_FALSE(file_stamp("claude_cli", dir / "missing"));
}

TEST(RuntimeMetadata, SavesAtomicallyAndLogsFailures) {
  peers::TempDir home;
  peers::ScopedEnv env("HOME", home.path().string());
  const auto exe = peers::write_agent_script(home.path(), "opencode", "exit 0");
  Cache cache{{*file_stamp("opencode_cli", exe), Metadata{7, "1.0.0", "1.0.1", {json{{"id", "a/b"}}}, true}}};
  save_cache(cache);
  EXPECT_EQ(load_cache(), cache);
  EXPECT_EQ(cached_models("opencode_cli", exe), (std::vector<json>{json{{"id", "a/b"}}}));
  EXPECT_TRUE(cached_models("claude_cli", exe).empty());
  const auto text = base::fs::read_file(home / ".korvel" / "runtime-metadata-v1.json", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(home / ".korvel")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  // A damaged or newer-format file reads as empty; the next save replaces it whole.
  std::ofstream(home / ".korvel" / "runtime-metadata-v1.json") << R"({"stamp":{"checked_at":1,"version":"","models":[],"schema":{"v":2}},"x":[1,)";
  EXPECT_TRUE(load_cache().empty());
  EXPECT_TRUE(cached_models("opencode_cli", exe).empty());
  save_cache(cache);
  EXPECT_EQ(load_cache(), cache);

  // A file where the folder should be: nothing written, one debug line.
  peers::TempDir other;
  peers::ScopedEnv env2("HOME", other.path().string());
  std::ofstream(other / ".korvel") << "not a folder";
  peers::LogCapture logs;
  save_cache(cache);
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.level == base::log::Level::Debug && r.target == kTarget &&
           r.message.starts_with("Runtime metadata cache write failed: ");
  }));
  EXPECT_TRUE(load_cache().empty());
}

}  // namespace
}  // namespace app_lib::companion_core::runtime_metadata
