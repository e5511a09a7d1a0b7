#include "app_lib/companion_core/adapter_bridge_storage.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "app_lib/companion_core/cli_runner/storage_key.hpp"
#include "peers/log_capture.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace storage = app_lib::companion_core::adapter_bridge_storage;
namespace stdfs = std::filesystem;
using app_lib::companion_core::cli_runner::valid_runtime_storage_key;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return base::async::default_runtime().block_on(std::move(aw));
}

const base::text::Uuid kKey = *base::text::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read(const stdfs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists_no_follow(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found;
}

class RuntimeStorage : public ::testing::Test {
 protected:
  stdfs::path root() const { return temp_ / "runtime-sessions"; }
  stdfs::path storage_dir(const std::string& adapter = "claude_cli") const {
    return root() / adapter / kKey.canonical();
  }
  // A runtime folder with files at two depths.
  stdfs::path make_storage() {
    write(storage_dir() / "session.jsonl", "x");
    write(storage_dir() / "nested" / "deeper" / "notes.txt", "y");
    return storage_dir();
  }
  // A folder outside the runtime state folder that links may point to.
  stdfs::path make_outside() {
    write(temp_ / "outside" / "keep.txt", "keep");
    return temp_ / "outside";
  }
  std::expected<void, std::string> purge(const std::string& adapter, bool refuse_when_bound) {
    return run(storage::purge_runtime_storage_in(root(), adapter, kKey, refuse_when_bound));
  }

  peers::TempDir temp_{"korvel-storage"};
};

TEST(RuntimeStorageKeyRule, AdapterTypes) {
  const std::string longest(64, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"claude_cli", true},  {"a", true},           {"codex2", true},          {"a_1_b", true},
      {longest, true},       {longest + "a", false}, {"", false},              {"Claude_cli", false},
      {"claudE", false},     {"1claude", false},    {"_claude", false},        {"claude-cli", false},
      {"claude cli", false}, {"../x", false},       {"claude/cli", false},     {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_runtime_storage_key(c.text), c.valid);
  }
}

TEST_F(RuntimeStorage, AdapterTypeIsCheckedBeforeTheRootAndTheDisk) {
  // A folder that a bad adapter type would name stays.
  write(storage_dir("Claude_cli") / "f", "x");
  for (const std::string& adapter : std::vector<std::string>{"Claude_cli", "1claude", "", "../claude_cli", std::string(65, 'a')}) {
    SCOPED_TRACE(adapter);
    EXPECT_EQ(run(storage::purge_runtime_storage_in(std::nullopt, adapter, kKey, false)).error(),
              storage::kAdapterTypeInvalid);
    EXPECT_EQ(purge(adapter, false).error(), storage::kAdapterTypeInvalid);
    EXPECT_EQ(run(storage::purge_runtime_storage(adapter, kKey, false)).error(), storage::kAdapterTypeInvalid);
  }
  EXPECT_TRUE(stdfs::exists(storage_dir("Claude_cli") / "f"));
  EXPECT_EQ(run(storage::purge_runtime_storage_in(std::nullopt, "claude_cli", kKey, true)).error(),
            storage::kRootUnavailable);
}

TEST(RuntimeStateDir, FromTheEnvironment) {
  using Env = platform::host::Env;
  const struct {
    Env env;
    std::optional<stdfs::path> expected;
  } cases[] = {
      {{{"KORVEL_RUNTIME_STATE_DIR", "/srv/state"}, {"HOME", "/home/u"}}, stdfs::path("/srv/state")},
      {{{"HOME", "/home/u"}}, stdfs::path("/home/u/.korvel-companion/runtime-sessions")},
      // An empty value names no folder: the home folder is used.
      {{{"KORVEL_RUNTIME_STATE_DIR", ""}, {"HOME", "/home/u"}}, stdfs::path("/home/u/.korvel-companion/runtime-sessions")},
      {{{"KORVEL_RUNTIME_STATE_DIR", "   "}, {"HOME", "/home/u"}}, stdfs::path("/home/u/.korvel-companion/runtime-sessions")},
      {{{"KORVEL_RUNTIME_STATE_DIR", "  /srv/state  "}}, stdfs::path("/srv/state")},
      {{{"KORVEL_RUNTIME_STATE_DIR", "~/state"}, {"HOME", "/home/u"}}, stdfs::path("/home/u/state")},
      {{{"KORVEL_RUNTIME_STATE_DIR", "~//state"}, {"HOME", "/home/u"}}, stdfs::path("/home/u/state")},
      {{{"KORVEL_RUNTIME_STATE_DIR", "~"}, {"HOME", "/home/u"}}, stdfs::path("/home/u")},
      {{{"KORVEL_RUNTIME_STATE_DIR", "~"}}, std::nullopt},
      {{{"KORVEL_RUNTIME_STATE_DIR", "~name/x"}, {"HOME", "/home/u"}}, stdfs::path("~name/x")},
      {{{"USERPROFILE", "/home/u"}}, std::nullopt},
      {{{"HOME", "relative/home"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::runtime_state_dir(c.env), c.expected);
  }
}

TEST_F(RuntimeStorage, MissingFolderIsSuccessWithNothingDone) {
  EXPECT_TRUE(purge("claude_cli", true));  // no runtime state folder at all
  stdfs::create_directories(root() / "claude_cli");
  write(root() / "claude_cli" / "other", "x");
  EXPECT_TRUE(purge("claude_cli", true));
  EXPECT_TRUE(stdfs::exists(root() / "claude_cli" / "other"));
}

TEST_F(RuntimeStorage, IdentityFileRefusesOnlyWhenAsked) {
  make_storage();
  write(storage_dir() / ".korvel-execution-identity.json", "{}");
  EXPECT_EQ(purge("claude_cli", true).error(), "runtime storage is still active");
  EXPECT_TRUE(stdfs::exists(storage_dir() / "nested" / "deeper" / "notes.txt"));

  EXPECT_TRUE(purge("claude_cli", false));
  EXPECT_FALSE(exists_no_follow(storage_dir()));
  EXPECT_TRUE(stdfs::is_directory(root() / "claude_cli"));  // only the runtime's own folder goes

  make_storage();
  EXPECT_TRUE(purge("claude_cli", true));  // no identity file: removed
  EXPECT_FALSE(exists_no_follow(storage_dir()));
}

TEST_F(RuntimeStorage, IdentityFolderOrLinkCountsAsPresent) {
  make_storage();
  stdfs::create_directory(storage_dir() / ".korvel-execution-identity.json");
  EXPECT_EQ(purge("claude_cli", true).error(), storage::kStillActive);
  stdfs::remove(storage_dir() / ".korvel-execution-identity.json");
  stdfs::create_symlink(temp_ / "nowhere", storage_dir() / ".korvel-execution-identity.json");  // dangling
  EXPECT_EQ(purge("claude_cli", true).error(), storage::kStillActive);
  EXPECT_TRUE(stdfs::exists(storage_dir() / "session.jsonl"));
}

TEST_F(RuntimeStorage, LinkOrFileInPlaceOfTheFolderIsRefusedAndItsTargetUntouched) {
  const stdfs::path outside = make_outside();
  stdfs::create_directories(root() / "claude_cli");
  stdfs::create_directory_symlink(outside, storage_dir());
  for (bool refuse : {true, false}) {
    EXPECT_EQ(purge("claude_cli", refuse).error(), "runtime storage target is not a real directory");
  }
  EXPECT_TRUE(stdfs::is_symlink(storage_dir()));
  EXPECT_EQ(read(outside / "keep.txt"), "keep");

  stdfs::remove(storage_dir());
  write(storage_dir(), "a file");
  EXPECT_EQ(purge("claude_cli", false).error(), storage::kNotRealDirectory);
  EXPECT_EQ(read(storage_dir()), "a file");
}

TEST_F(RuntimeStorage, LinksInsideTheFolderAreRemovedNotFollowed) {
  const stdfs::path outside = make_outside();
  make_storage();
  stdfs::create_directory_symlink(outside, storage_dir() / "linked-folder");
  stdfs::create_symlink(outside / "keep.txt", storage_dir() / "nested" / "linked-file");
  EXPECT_TRUE(purge("claude_cli", true));
  EXPECT_FALSE(exists_no_follow(storage_dir()));
  EXPECT_EQ(read(outside / "keep.txt"), "keep");
}

TEST_F(RuntimeStorage, InspectionFailuresCarryTheSystemsError) {
  // The adapter folder is a file: the target cannot be looked at.
  write(root() / "claude_cli", "x");
  EXPECT_EQ(purge("claude_cli", true).error(), "inspect runtime storage: Not a directory (os error 20)");
  stdfs::remove(root() / "claude_cli");

  // A runtime folder whose identity path is longer than the system takes.
  std::string deep = root().string();
  constexpr std::size_t kTargetLength = 4070;  // below PATH_MAX; the identity path is not
  const std::size_t tail = std::string("/claude_cli/").size() + 36;
  while (deep.size() + tail < kTargetLength) {
    const std::size_t need = kTargetLength - (deep.size() + tail);
    deep += "/" + std::string(std::min<std::size_t>(200, need > 1 ? need - 1 : 1), 'd');
  }
  const stdfs::path target = stdfs::path(deep) / "claude_cli" / kKey.canonical();
  stdfs::create_directories(target);
  EXPECT_EQ(run(storage::purge_runtime_storage_in(stdfs::path(deep), "claude_cli", kKey, true)).error(),
            "inspect runtime identity: File name too long (os error 36)");
  EXPECT_TRUE(stdfs::is_directory(target));
}

TEST_F(RuntimeStorage, RemovalFailureReportsAndKeepsWhatCouldNotGo) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  make_storage();
  write(storage_dir() / "locked" / "inner.txt", "x");
  ::chmod((storage_dir() / "locked").c_str(), 0500);
  EXPECT_EQ(purge("claude_cli", true).error(), "remove runtime storage: Permission denied (os error 13)");
  EXPECT_TRUE(stdfs::exists(storage_dir() / "locked" / "inner.txt"));
  ::chmod((storage_dir() / "locked").c_str(), 0700);
}

// ---- release ----

struct Recorder {
  std::vector<std::string> steps;
  storage::ReleaseSteps release_steps() {
    return storage::ReleaseSteps([this] { steps.push_back("unbind"); },
                                 [this](const std::string& id) { steps.push_back("revoke " + id); });
  }
};

class RuntimeRelease : public RuntimeStorage {
 protected:
  void release(storage::PreparedRunStorage run_storage) {
    run(storage::release_runtime_storage_in(root(), recorder.release_steps(), std::move(run_storage)));
  }
  // What the bridge makes for a run, below the runtime state folder.
  stdfs::path bridge_dir() const { return root() / "bridge"; }
  Recorder recorder;
};

TEST(RuntimeReleaseSteps, EveryStepIsRequired) {
  EXPECT_THROW(storage::ReleaseSteps({}, [](const std::string&) {}), std::invalid_argument);
  EXPECT_THROW(storage::ReleaseSteps([] {}, {}), std::invalid_argument);
  EXPECT_NO_THROW(storage::ReleaseSteps([] {}, [](const std::string&) {}));
}

TEST_F(RuntimeRelease, WithoutExtrasOnlyUnbinds) {
  make_storage();
  release({});
  EXPECT_EQ(recorder.steps, std::vector<std::string>{"unbind"});
  EXPECT_TRUE(stdfs::exists(storage_dir() / "session.jsonl"));
}

TEST_F(RuntimeRelease, GivesBackWhatTheRunAddedButNotTheRuntimeFolder) {
  make_storage();
  write(bridge_dir() / "mcp.json", "{}");
  write(bridge_dir() / "run-1" / "sub" / "prompt.md", "p");
  release({.agent_token_id = "tok-7",
           .mcp_config_path = (bridge_dir() / "mcp.json").string(),
           .run_dir = (bridge_dir() / "run-1").string()});
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"unbind", "revoke tok-7"}));
  EXPECT_FALSE(exists_no_follow(bridge_dir() / "mcp.json"));
  EXPECT_FALSE(exists_no_follow(bridge_dir() / "run-1"));
  EXPECT_TRUE(stdfs::exists(storage_dir() / "session.jsonl"));
}

TEST_F(RuntimeRelease, GoesOnPastEveryFailure) {
  write(bridge_dir() / "run-1" / "prompt.md", "p");
  int revoked = 0;
  storage::ReleaseSteps steps([] { throw std::runtime_error("unbind failed"); },
                              [&](const std::string&) { ++revoked; });
  // The configuration file is already gone; the run folder still goes.
  run(storage::release_runtime_storage_in(root(), steps,
                                          {.agent_token_id = "t",
                                           .mcp_config_path = (bridge_dir() / "gone.json").string(),
                                           .run_dir = (bridge_dir() / "run-1").string()}));
  EXPECT_EQ(revoked, 1);
  EXPECT_FALSE(exists_no_follow(bridge_dir() / "run-1"));

  // Nothing left to remove at all, or no runtime state folder: still completes.
  storage::PreparedRunStorage gone{.agent_token_id = std::nullopt,
                                   .mcp_config_path = (root() / "gone").string(),
                                   .run_dir = (root() / "gone-too").string()};
  release(gone);
  run(storage::release_runtime_storage_in(std::nullopt, recorder.release_steps(), gone));
}

TEST_F(RuntimeRelease, RemovesALinkedRunFolderAsALink) {
  const stdfs::path outside = make_outside();
  stdfs::create_directories(bridge_dir());
  stdfs::create_directory_symlink(outside, bridge_dir() / "run-link");
  release({.agent_token_id = std::nullopt, .mcp_config_path = std::nullopt,
           .run_dir = (bridge_dir() / "run-link").string()});
  EXPECT_FALSE(exists_no_follow(bridge_dir() / "run-link"));
  EXPECT_EQ(read(outside / "keep.txt"), "keep");
}

// Paths the bridge reports are removed only below the runtime state folder, reached without a
// link: anything else stays where it is and is logged.
TEST_F(RuntimeRelease, LeavesPathsOutsideTheRuntimeStateFolderInPlace) {
  const stdfs::path outside = make_outside();  // stands for $HOME/Documents
  write(outside / "mcp.json", "{}");
  stdfs::create_directories(root());
  stdfs::create_directory_symlink(outside, root() / "via-link");
  write(root() / "sibling.json", "{}");

  const struct {
    std::string path;
    stdfs::path kept;
  } cases[] = {
      {outside.string(), outside / "keep.txt"},
      {(root() / ".." / "outside").string(), outside / "keep.txt"},
      {(root() / "via-link" / "keep.txt").string(), outside / "keep.txt"},
      {root().string(), root() / "sibling.json"},
      {(root().string() + "/"), root() / "sibling.json"},
      {"outside/keep.txt", outside / "keep.txt"},
      {(root().string() + "-sibling/x"), outside / "keep.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    peers::LogCapture logs;
    release({.agent_token_id = std::nullopt, .mcp_config_path = c.path, .run_dir = c.path});
    EXPECT_TRUE(exists_no_follow(c.kept));
    bool warned = false;
    for (const auto& l : logs.records())
      warned = warned || (l.level == base::log::Level::Warn && l.message.find(c.path) != std::string::npos);
    EXPECT_TRUE(warned);
  }
  EXPECT_EQ(read(outside / "mcp.json"), "{}");
  EXPECT_TRUE(exists_no_follow(root() / "via-link"));
}

}  // namespace
