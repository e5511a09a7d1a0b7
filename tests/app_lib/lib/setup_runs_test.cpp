#include "app_lib/lib/setup_runs.hpp"

#include <gtest/gtest.h>

#include "base/async/event.hpp"
#include "base/json/text.hpp"

namespace {

namespace lib = app_lib::lib;

TEST(SetupSessionId, LettersDigitsDashAndUnderscoreUpTo128) {
  const std::string max(128, 'a');
  for (const std::string& id : {std::string("a"), std::string("Run-1_b"), max, std::string("0123456789")}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(lib::check_setup_session_id(id));
  }
  for (const std::string& id : {max + "a", std::string(), std::string("run.1"), std::string("run 1"),
                                std::string("r\u00e9n"), std::string("run/1"), std::string("run\n"),
                                std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto checked = lib::check_setup_session_id(id);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "invalid setup session id");
  }
}

TEST(SetupRunCancel, MarksAndWakesOnlyTheNamedRun) {
  lib::SetupRunRegistry registry;
  auto first = lib::new_setup_run_handle("run-1");
  auto second = lib::new_setup_run_handle("run-2");
  registry.insert(first);
  registry.insert(second);

  auto bad = lib::cancel_setup_run(registry, "run.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid setup session id");
  EXPECT_FALSE(first.cancel->load());

  EXPECT_TRUE(lib::cancel_setup_run(registry, "not-registered"));
  EXPECT_TRUE(lib::cancel_setup_run(registry, "RUN-1"));  // ids are compared byte for byte
  EXPECT_FALSE(first.cancel->load());

  EXPECT_TRUE(lib::cancel_setup_run(registry, "run-1"));
  EXPECT_TRUE(first.cancel->load());
  EXPECT_TRUE(first.wake->is_set());
  EXPECT_FALSE(second.cancel->load());
  EXPECT_FALSE(second.wake->is_set());

  EXPECT_TRUE(lib::cancel_setup_run(registry, "run-1"));  // again: still cancelled
  EXPECT_TRUE(first.cancel->load());
  EXPECT_EQ(registry.size(), 2u);  // cancelling never removes a handle
}

TEST(SetupRunCancel, AllMarksEveryRun) {
  lib::SetupRunRegistry registry;
  lib::cancel_all_setup_runs(registry);  // nothing registered: nothing to do
  std::vector<lib::SetupRunHandle> handles;
  for (const char* id : {"b", "a", "c"}) {
    handles.push_back(lib::new_setup_run_handle(id));
    registry.insert(handles.back());
  }
  lib::cancel_all_setup_runs(registry);
  for (const auto& handle : handles) {
    EXPECT_TRUE(handle.cancel->load()) << handle.run_id;
    EXPECT_TRUE(handle.wake->is_set()) << handle.run_id;
  }
  registry.remove("a");
  EXPECT_EQ(registry.size(), 2u);
}

TEST(SetupRunCancel, ProcessWideRegistry) {
  auto handle = lib::new_setup_run_handle("global-run");
  lib::setup_run_registry().insert(handle);
  EXPECT_TRUE(lib::cancel_setup_run("global-run"));
  EXPECT_TRUE(handle.cancel->load());
  EXPECT_FALSE(lib::cancel_setup_run(""));
  lib::cancel_all_setup_runs();
  lib::setup_run_registry().remove("global-run");
}

TEST(RuntimeSetupRunEvent, BothFormsKeyByKey) {
  struct Case {
    const char* name;
    lib::RuntimeSetupRunEvent event;
    const char* text;
  };
  using lib::SetupFailureReason;
  using lib::SetupRunOutcome;
  const std::vector<Case> cases = {
      {"running", lib::SetupRunProgress{"r1", lib::SetupRunState::running, false},
       R"({"type":"progress","run_id":"r1","state":"running","sign_in_page":false})"},
      {"awaiting browser", lib::SetupRunProgress{"r1", lib::SetupRunState::awaiting_browser, true},
       R"({"type":"progress","run_id":"r1","state":"awaiting_browser","sign_in_page":true})"},
      {"cancelled", lib::SetupRunFinished{"r1", SetupRunOutcome::cancelled, {}, {}},
       R"({"type":"finished","run_id":"r1","outcome":"cancelled","reason":null,"exit_code":null})"},
      {"failed", lib::SetupRunFinished{"r1", SetupRunOutcome::failed, SetupFailureReason::port_in_use, -1},
       R"({"type":"finished","run_id":"r1","outcome":"failed","reason":"port_in_use","exit_code":-1})"},
      {"succeeded", lib::SetupRunFinished{"r1", SetupRunOutcome::succeeded, {}, 0},
       R"({"type":"finished","run_id":"r1","outcome":"succeeded","reason":null,"exit_code":0})"},
      {"timed out", lib::SetupRunFinished{"r1", SetupRunOutcome::timed_out, SetupFailureReason::installer_busy, {}},
       R"({"type":"finished","run_id":"r1","outcome":"timed_out","reason":"installer_busy","exit_code":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::dump(lib::serialize_setup_run_event(c.event)), c.text);
  }
  EXPECT_EQ(base::json::dump(lib::serialize_setup_failure_reason(SetupFailureReason::network)), R"("network")");
  EXPECT_EQ(base::json::dump(lib::serialize_setup_failure_reason(std::nullopt)), "null");
}

}  // namespace
