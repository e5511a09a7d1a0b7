// The runtime storage purge through the program's dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using command_test::text;
using nlohmann::json;

constexpr const char* kKey = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

// The runtime state folder points into a fresh temporary folder; set on the test's thread
// before any call is made, and cleared after the calls were answered.
class StorageCommands : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KORVEL_RUNTIME_STATE_DIR", temp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KORVEL_RUNTIME_STATE_DIR"); }

  std::string purge(json targets) {
    auto f = app_.invoke("main", "purge_chat_runtime_storage", json{{"targets", std::move(targets)}});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return text(f.get());
  }

  peers::TempDir temp_{"korvel-storage-commands"};
  shell::App app_ = command_test::make_app();
};

TEST_F(StorageCommands, PurgeChatRuntimeStorage) {
  const stdfs::path folder = temp_ / "claude_cli" / kKey;
  stdfs::create_directories(folder);
  std::ofstream(folder / "session.jsonl") << "x";

  EXPECT_EQ(purge(json::array()), "0");
  // The object form ignores other keys; the array form gives the two texts in order.
  EXPECT_EQ(purge(json::array({json{{"adapter_type", "claude_cli"}, {"runtime_storage_key", kKey}, {"chat", 1}},
                               json::array({"codex", "0f8fad5b-d9cb-469f-a165-70867728950e"})})),
            "2");
  EXPECT_FALSE(stdfs::exists(folder));

  EXPECT_EQ(purge(json::array({json::array({"claude_cli", "{6f9619ff-8b86-4d01-b42d-00cf4fc964ff}"})})),
            "error: runtime storage key is not canonical");
  EXPECT_EQ(purge(json::array({json::array({"Claude", kKey})})), "error: runtime adapter type is invalid");
  EXPECT_EQ(purge(json::array({json{{"adapter_type", "claude_cli"}}})),
            "error: invalid args `targets` for command `purge_chat_runtime_storage`: missing field "
            "`runtime_storage_key`");
}

}  // namespace
