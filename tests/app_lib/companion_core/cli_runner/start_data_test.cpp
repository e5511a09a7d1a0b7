// Start data readers: the folder check, the configuration signature and compaction bookkeeping.
#include "app_lib/companion_core/cli_runner/start_data.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace cr = app_lib::companion_core::cli_runner;

TEST(LocalDirectories, OnlyPlainAbsoluteFolders) {
  json ok{{"cwd", "/home/u/p"}, {"directories", json::array({"/a", 3, "//server/share", "rel"})}};
  EXPECT_FALSE(cr::check_local_directories(ok).has_value());
  EXPECT_EQ(ok["directories"], json::array({"/a"}));
  json share{{"cwd", "//server/share"}, {"directories", json::array({3})}};
  EXPECT_EQ(cr::check_local_directories(share), "Korvel only works in folders on this computer, not //server/share.");
  EXPECT_EQ(share["directories"], json::array({3}));  // left unchanged
  json relative{{"cwd", ""}, {"working_directory", "src"}};
  EXPECT_EQ(cr::check_local_directories(relative), "Korvel only works in folders on this computer, not src.");
}

TEST(ContentEmptiness, TextAndBlocks) {
  EXPECT_TRUE(cr::is_empty_content(""));
  EXPECT_FALSE(cr::is_empty_content("x"));
  EXPECT_TRUE(cr::is_empty_content(json::array()));
  EXPECT_TRUE(cr::is_empty_content(json::parse(R"([{"type":"text","text":""},{"type":"text"}])")));
  EXPECT_FALSE(cr::is_empty_content(json::parse(R"([{"type":"text","text":""},{"type":"image"}])")));
  EXPECT_FALSE(cr::is_empty_content(nullptr));
}

TEST(ConfigSignature, DifferencesThatSplitRuntimes) {
  json current{{"model", "m"}, {"cli_login_id", ""}, {"runtime_source", "a"}, {"adapter_type", "opencode_cli"}};
  json requested{{"model", "m"}, {"cli_login_id", nullptr}, {"runtime_source", "b"}, {"adapter_type", "opencode_cli"},
                 {"prompt", "ignored"}};
  EXPECT_TRUE(cr::json_values_match(current, requested));
  requested["model"] = "n";
  EXPECT_EQ(cr::differing_config_keys(current, requested), std::vector<std::string>{"model"});
  EXPECT_TRUE(cr::config_matches_allowing_new_session(json{{"model", "m"}},
                                                      json{{"model", "m"}, {"conversation_id", "c"}}));
  EXPECT_FALSE(cr::config_matches_allowing_new_session(json{{"model", "m"}, {"conversation_id", "a"}},
                                                       json{{"model", "m"}, {"conversation_id", "c"}}));
}

TEST(AutoCompaction, DueAtTheExactBounds) {
  json m = json::object();
  EXPECT_FALSE(cr::update_auto_compaction_state(m, 120'000, 200'000));
  EXPECT_TRUE(cr::update_auto_compaction_state(m, 120'001, 200'000));
  EXPECT_EQ(m["_korvel_auto_compaction_pending"], true);
  EXPECT_FALSE(cr::update_auto_compaction_state(m, 0, 200'000));
  EXPECT_FALSE(m.contains("_korvel_auto_compaction_pending"));
  EXPECT_FALSE(cr::update_auto_compaction_state(m, 160'000, 1'000'000));
  EXPECT_TRUE(cr::update_auto_compaction_state(m, 160'001, 1'000'000));

  json after{{"_korvel_auto_compaction_compacted", true}, {"_korvel_auto_compaction_pending", true}};
  EXPECT_FALSE(cr::update_auto_compaction_state(after, 50'000, 100'000));
  EXPECT_EQ(after["_korvel_auto_compaction_baseline"], 50'000);
  EXPECT_FALSE(after.contains("_korvel_auto_compaction_compacted"));
  EXPECT_FALSE(cr::update_auto_compaction_state(after, 89'999, 100'000));
  EXPECT_TRUE(cr::update_auto_compaction_state(after, 90'000, 100'000));

  json running{{"_korvel_auto_compaction_running", true}, {"_korvel_auto_compaction_pending", true}};
  EXPECT_FALSE(cr::update_auto_compaction_state(running, 0, 0));
  EXPECT_TRUE(running.contains("_korvel_auto_compaction_pending"));

  json next{{"compaction_count", 1}};
  cr::carry_compaction_count(json{{"compaction_count", 3}}, next);
  EXPECT_EQ(next["compaction_count"], 3);
  json none = json::object();
  cr::carry_compaction_count(json{{"compaction_count", 0}}, none);
  EXPECT_FALSE(none.contains("compaction_count"));
}

}  // namespace
