#include "app_lib/companion_core/cli_runner/restart_payloads.hpp"

#include <gtest/gtest.h>

namespace {

namespace cr = app_lib::companion_core::cli_runner;
using Value = nlohmann::json;

TEST(RestartPayloadsTest, ConfigUpdateTakesListedTopLevelKeysOverConfig) {
  EXPECT_EQ(cr::config_update({{"config", {{"model", "a"}, {"temperature", "b"}}}, {"model", "c"}}),
            (Value{{"model", "c"}, {"temperature", "b"}}));
  EXPECT_EQ(cr::config_update({{"config", 5}, {"timeout", nullptr}, {"project_id", "p"}}),
            (Value{{"timeout", nullptr}}));
  EXPECT_EQ(cr::config_update(Value("x")), Value::object());
  Value payload = Value::array();
  cr::merge_config(payload, {{"model", "m"}});
  EXPECT_EQ(payload, Value::array());
}

TEST(RestartPayloadsTest, ResumePayloadsKeepAgentPromptAndDropRepeats) {
  auto turn = [](std::optional<std::string> id, Value prompt, std::optional<Value> payload) {
    return cr::QueuedTurn{std::move(id), std::nullopt, std::move(prompt), std::move(payload)};
  };
  auto r = cr::resume_payload(turn("e1", "new", Value{{"agent_prompt", nullptr}, {"execution_id", "old"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, (Value{{"agent_prompt", nullptr}, {"execution_id", "e1"}, {"resume", true}}));
  EXPECT_FALSE(cr::resume_payload(turn(std::nullopt, "p", Value::object())));
  EXPECT_FALSE(cr::resume_payload(turn("e", "p", std::nullopt)));

  std::vector<cr::QueuedTurn> queue;
  queue.push_back(turn("e1", "a", Value::object()));
  queue.push_back(turn("", "x", Value::object()));
  queue.push_back(turn("e2", "b", Value::object()));
  queue.push_back(turn("e1", "c", Value::object()));
  auto payloads = cr::pause::queued_resume_payloads(std::move(queue));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], (Value{{"agent_prompt", "a"}, {"execution_id", "e1"}, {"resume", true}}));
  EXPECT_EQ(payloads[1]["execution_id"], "e2");
}

TEST(ActiveExecutionIdsTest, BusyRuntimesAndQueuesWithTheirExceptions) {
  cr::RegistryTable table;
  auto add = [&](std::string key, std::string exec, bool idle, Value meta, std::vector<std::optional<std::string>> q) {
    cr::RuntimeEntry e;
    e.key = key;
    e.execution_id = exec;
    e.idle = idle;
    e.metadata = std::move(meta);
    for (auto& id : q) e.queue.push_back(cr::QueuedTurn{id, std::nullopt, nullptr, std::nullopt});
    table.entries[key] = std::move(e);
  };
  EXPECT_TRUE(cr::runtime_registry::active_execution_ids(table).empty());
  add("a", "idle", true, Value::object(), {"q1", std::nullopt, "q2"});
  add("b", "compacting", false, {{"_korvel_auto_compaction_running", true}}, {"q3"});
  add("c", "prewarm-1", false, Value::object(), {});
  add("d", "claimed", false, Value::object(), {});
  add("e", "busy", false, {{"_korvel_auto_compaction_running", "true"}}, {});
  table.claimed.insert("claimed");
  EXPECT_EQ(cr::runtime_registry::active_execution_ids(table), (std::vector<std::string>{"q1", "q2", "q3", "busy"}));
}

}  // namespace
