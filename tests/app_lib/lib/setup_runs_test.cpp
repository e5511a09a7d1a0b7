#include "app_lib/lib/setup_runs.hpp"

#include <gtest/gtest.h>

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

struct FakeRun {
  std::string id;
  app_lib::companion_core::one_shot_cli::process::CancelSignal cancel;
  lib::RunDoneSender done;
  lib::SetupRunEntry entry() const { return {id, std::nullopt, cancel, done.receiver()}; }
};

TEST(SetupRunRegistry, CancelByIdOnlyMarksTheNamedRun) {
  lib::SetupRunRegistry registry;
  FakeRun first{"run-1"}, second{"run-2"};
  EXPECT_FALSE(registry.register_run({"codex", std::nullopt}, first.entry()));
  EXPECT_FALSE(registry.register_run({"claude", std::nullopt}, second.entry()));

  auto bad = lib::cancel_setup_run(registry, "run.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid setup session id");
  EXPECT_TRUE(lib::cancel_setup_run(registry, "not-registered"));
  EXPECT_TRUE(lib::cancel_setup_run(registry, "RUN-1"));  // ids are compared byte for byte
  EXPECT_FALSE(first.cancel.is_cancelled());

  EXPECT_TRUE(lib::cancel_setup_run(registry, "run-1"));
  EXPECT_TRUE(first.cancel.is_cancelled());
  EXPECT_FALSE(second.cancel.is_cancelled());
  EXPECT_EQ(registry.size(), 2u);  // cancelling never removes an entry
  lib::cancel_all_setup_runs(registry);
  EXPECT_TRUE(second.cancel.is_cancelled());
}

TEST(SetupRunRegistry, ANewerRunOfTheSamePairReplacesAndCancelsTheOlder) {
  lib::SetupRunRegistry registry;
  FakeRun older{"old"}, newer{"new"}, other_login{"added"};
  const lib::SetupRunKey key{"claude", std::nullopt};
  EXPECT_FALSE(registry.register_run(key, older.entry()));
  // The same agent with an added login lives beside it.
  EXPECT_FALSE(registry.register_run({"claude", "login-a"}, other_login.entry()));
  auto replaced = registry.register_run(key, newer.entry());
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(older.cancel.is_cancelled());
  EXPECT_FALSE(other_login.cancel.is_cancelled());
  EXPECT_FALSE(replaced->has_ended());
  older.done.reset();
  EXPECT_TRUE(replaced->has_ended());

  // The replaced run's removal leaves its successor in place.
  EXPECT_FALSE(registry.forget_run(key, "old"));
  EXPECT_TRUE(registry.contains("new"));
  EXPECT_EQ(registry.store_sign_in_url("new", std::nullopt), false);
  EXPECT_EQ(registry.store_sign_in_url("new", "https://claude.ai/x"), true);
  EXPECT_EQ(registry.store_sign_in_url("new", std::nullopt), true);  // a notice keeps the address
  EXPECT_EQ(registry.sign_in_url("new"), "https://claude.ai/x");
  EXPECT_EQ(registry.store_sign_in_url("old", "https://claude.ai/y"), std::nullopt);

  auto of_login = registry.cancel_login("login-a");
  ASSERT_EQ(of_login.size(), 1u);
  EXPECT_TRUE(other_login.cancel.is_cancelled());
  EXPECT_FALSE(newer.cancel.is_cancelled());
  EXPECT_TRUE(registry.forget_run(key, "new"));
  EXPECT_EQ(registry.size(), 1u);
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
