// Receipts: the step report rule, the advice it derives, staleness on lookup, and their files
// (restart marking, redaction, keys, the cap on records held in memory).
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"
#include "app_lib/companion_core/presentation_delivery/receipt_storage.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace pd = app_lib::companion_core::presentation_delivery;
namespace receipts = pd::receipts;
namespace storage = pd::receipt_storage;
using nlohmann::json;
using namespace std::chrono_literals;

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(rt_.block_on(storage::configure_receipt_folder(registry_, dir_.path())));
  }
  // A new presentation's record, as the receiver writes it.
  void create(const std::string& p, json request, std::uint64_t attempt = 1) {
    auto record = receipts::initial_record(p, "ex", request, "f", registry_.now_unix_ms());
    record.receipt["playback_attempt"] = attempt;
    registry_.store.records.insert_or_assign(receipts::receipt_key(p, "ex"), std::move(record));
  }
  std::string report(const std::string& p, const std::string& step, const std::string& component,
                     const std::string& state, std::optional<std::string> reason = std::nullopt) {
    auto outcome = rt_.block_on(receipts::build_step_receipt(registry_, p, "ex", step, component, state, reason));
    return outcome ? outcome->text() : "ok";
  }
  json receipt(const std::string& p) { return *rt_.block_on(receipts::lookup_receipt(registry_, p, "ex", false)); }
  void finish(const std::string& p, const std::string& step) {
    for (auto [component, state] : {std::pair{"visual", "rendered"}, {"speech", "skipped"}, {"user_action", "skipped"},
                                    {"step", "finished"}})
      EXPECT_EQ(report(p, step, component, state), "ok");
  }

  peers::TempDir dir_{"korvel-receipts"};
  base::async::ManualClock clock_;
  base::async::Runtime rt_{{.workers = 1, .blocking = 1}};
  pd::PresentationDeliveryRegistry registry_{&clock_};
  json draw_only_ = {{"steps", {{{"step_id", "a"}, {"kind", "draw"}}, {{"step_id", "b"}, {"kind", "point"}}}}};
};

TEST_F(ReceiptsTest, StepReportsDeriveTheStatusAndTheAdvice) {
  create("p", draw_only_);
  EXPECT_EQ(report("p", "a", "step", "finished"), "presentation delivery request is invalid");  // not drawn yet
  EXPECT_EQ(report("p", "zz", "visual", "rendered"), "presentation acknowledgement is not pending");
  finish("p", "a");
  EXPECT_EQ(receipt("p")["status"], "running");
  EXPECT_EQ(report("p", "b", "user_action", "waiting"), "ok");
  EXPECT_EQ(report("p", "a", "step", "waiting"), "ok");
  EXPECT_EQ(receipt("p")["status"], "waiting_for_user");
  EXPECT_EQ(report("p", "b", "user_action", "finished"), "ok");
  finish("p", "b");
  json done = receipt("p");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["acknowledgement"], "completed");
  EXPECT_EQ(done["next_action"], "continue");
  EXPECT_TRUE(done.contains("terminal_ms"));
  EXPECT_EQ(report("p", "a", "step", "failed"), "ok");  // nothing changes after the end
  EXPECT_EQ(receipt("p")["status"], "completed");
  // A cancellation leaves a completed receipt completed.
  rt_.block_on(receipts::persist_cancellation(registry_, "p", "ex"));
  EXPECT_EQ(receipt("p")["status"], "completed");
}

TEST_F(ReceiptsTest, FailuresAdviseResumeOnlyWhenAReplayCanHelp) {
  struct Case {
    json request;
    std::uint64_t attempt;
    std::string reason;
    bool retryable;
    std::string next_action;
    std::string final_reason;
  };
  const json click = {{"steps", {{{"step_id", "a"}, {"kind", "click"}}}}};
  const Case cases[] = {
      {draw_only_, 1, "timed out", true, "resume", "timed out"},
      {draw_only_, 1, "CAPTURE lost", false, "inspect_failure", "CAPTURE lost"},
      {draw_only_, 3, "timed out", false, "inspect_failure", "playback_attempt_limit_reached"},
      {click, 1, "timed out", false, "inspect_failure", "timed out"},
      {draw_only_, 1, "cursor_control_paused: the user stopped", false, "await_user", "cursor_control_paused: the user stopped"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string p = "p" + std::to_string(n++);
    create(p, c.request, c.attempt);
    EXPECT_EQ(report(p, "a", "step", "failed", c.reason), "ok");
    json r = receipt(p);
    EXPECT_EQ(r["status"], "failed") << c.reason;
    EXPECT_EQ(r["retryable"], c.retryable) << c.reason;
    EXPECT_EQ(r["next_action"], c.next_action) << c.reason;
    EXPECT_EQ(r["reason"], c.final_reason);
  }
  // The pause marker only in its own letter case, and also while the status stays running.
  create("q", draw_only_);
  EXPECT_EQ(report("q", "a", "speech", "started", "CURSOR_CONTROL_PAUSED: x"), "ok");
  EXPECT_EQ(receipt("q")["next_action"], "wait");
  EXPECT_EQ(report("q", "b", "speech", "started", "cursor_control_paused: x"), "ok");
  EXPECT_EQ(receipt("q")["requires_user_continue"], true);
  EXPECT_EQ(receipt("q")["status"], "running");
}

TEST_F(ReceiptsTest, UnacknowledgedPlaybackTurnsUnknownOnLookup) {
  create("p", draw_only_);
  clock_.advance(29s);
  EXPECT_EQ(receipt("p")["status"], "queued");
  clock_.advance(2s);
  json r = receipt("p");
  EXPECT_EQ(r["status"], "unknown");
  EXPECT_EQ(r["reason"], "playback_acknowledgement_missing");
  EXPECT_EQ(r["next_action"], "inspect_playback");
  // Observed, but running unchanged for more than ten minutes.
  create("q", draw_only_);
  EXPECT_EQ(report("q", "a", "visual", "rendered"), "ok");
  clock_.advance(600s);
  EXPECT_EQ(receipt("q")["status"], "running");
  clock_.advance(1ms);
  EXPECT_EQ(receipt("q")["status"], "unknown");
  // A late report still counts for an unknown receipt.
  EXPECT_EQ(report("q", "a", "speech", "skipped"), "ok");
  EXPECT_EQ(receipt("q")["status"], "running");
  // The wait returns at once for a settled receipt, and after the deadline for a moving one.
  EXPECT_EQ((*rt_.block_on(receipts::wait_for_receipt(registry_, "q", "ex", 0, true)))["status"], "running");
  EXPECT_FALSE(rt_.block_on(receipts::wait_for_receipt(registry_, "none", "ex", 0, true)));
}

TEST_F(ReceiptsTest, FilesAreRedactedKeyedAndMarkedAfterARestart) {
  json request = {{"steps", {{{"step_id", "a"}, {"kind", "point"}, {"edit_expectation", {{"text", "secret"}}}}}}};
  create("p", request);
  ASSERT_FALSE(rt_.block_on(storage::persist_receipt(registry_, receipts::receipt_key("p", "ex"))));
  const auto path = *storage::receipt_path(registry_.store, receipts::receipt_key("p", "ex"));
  EXPECT_EQ(path.filename().string().size(), 64u + 5u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find(R"("edit_expectation_redacted":true)"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"execution_id":"ex","presentation_id":"p","fingerprint":"f","event":)"));
  // The record in memory keeps the expectation.
  EXPECT_TRUE(registry_.store.records.begin()->second.event["steps"][0].contains("edit_expectation"));

  // Another run reads it back: an unfinished receipt cannot have finished meanwhile.
  pd::PresentationDeliveryRegistry restarted(&clock_);
  ASSERT_FALSE(rt_.block_on(storage::configure_receipt_folder(restarted, dir_.path())));
  json r = *rt_.block_on(receipts::lookup_receipt(restarted, "p", "ex", true));
  EXPECT_EQ(r["status"], "unknown");
  EXPECT_EQ(r["reason"], "app_restarted_before_completion_receipt");
  EXPECT_EQ(r["duplicate"], true);
  // A file under another presentation's name is refused; a missing one is no receipt.
  std::filesystem::copy_file(path, *storage::receipt_path(restarted.store, receipts::receipt_key("other", "ex")));
  EXPECT_EQ(rt_.block_on(storage::load_receipts(restarted, receipts::receipt_key("other", "ex")))->text(),
            "presentation delivery request is invalid");
  EXPECT_FALSE(rt_.block_on(receipts::lookup_receipt(restarted, "missing", "ex", false)));

  EXPECT_EQ(storage::deserialize_record(R"({"execution_id":"e","presentation_id":"p","fingerprint":"f","event":1})").error(),
            "missing field `receipt` at line 1 column 70");
  auto defaults = storage::deserialize_record(R"(["e","p","f",null,{}])");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->updated_ms, 0u);
  EXPECT_FALSE(defaults->observed);
}

TEST_F(ReceiptsTest, OnlyFinishedRecordsLeaveMemoryBeyondTheCap) {
  auto add = [&](const std::string& p, const char* status, std::uint64_t updated) {
    pd::Record r;
    r.presentation_id = p;
    r.execution_id = "ex";
    r.receipt = {{"status", status}};
    r.updated_ms = updated;
    registry_.store.records.insert_or_assign(receipts::receipt_key(p, "ex"), r);
  };
  for (int i = 0; i < 257; ++i) add("run" + std::to_string(i), "running", 10);
  storage::prune_receipts(registry_.store, "");
  EXPECT_EQ(registry_.store.records.size(), 257u);
  registry_.store.records.clear();
  for (int i = 0; i < 256; ++i) add("done" + std::to_string(i), "completed", 100 + i);
  add("current", "completed", 1);
  storage::prune_receipts(registry_.store, receipts::receipt_key("current", "ex"));
  EXPECT_EQ(registry_.store.records.size(), 256u);
  EXPECT_TRUE(registry_.store.records.contains(receipts::receipt_key("current", "ex")));
  EXPECT_FALSE(registry_.store.records.contains(receipts::receipt_key("done0", "ex")));
}

// The service's report that it could not deliver a presentation fails the step the overlay had
// not finished, once, and wakes whoever waits on it.
TEST_F(ReceiptsTest, AServiceFailureFailsTheUnfinishedStepOnceAndWakesTheWaiters) {
  auto pend = [&](const std::string& p) {
    app_lib::companion_core::event_receiver::AcknowledgementPlan plan;
    plan.presentation_id = p;
    for (const char* id : {"a", "b"})
      plan.steps.push_back(app_lib::companion_core::event_receiver::StepExpectation{.step_id = id});
    auto entry = pd::make_pending_delivery(plan, "ex", std::nullopt, 0, clock_.now());
    EXPECT_TRUE(registry_.insert_delivery(entry, plan));
    return entry;
  };
  create("p", draw_only_);
  finish("p", "a");
  auto entry = pend("p");
  auto woken = entry->change_signal();
  rt_.block_on(pd::record_service_failure(registry_, "p", "ex", "presentation_delivery_rejected"));
  EXPECT_TRUE(woken->is_set());
  EXPECT_TRUE(entry->stop_flag->load());
  EXPECT_EQ(entry->progress().paint_failure, (std::pair<std::string, std::string>{"b", "presentation_delivery_rejected"}));
  json failed = receipt("p");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["reason"], "presentation_delivery_rejected");
  EXPECT_EQ(failed["steps"][0]["step"], "finished");
  EXPECT_EQ(failed["steps"][1]["step"], "failed");
  EXPECT_EQ(failed["retryable"], true);  // a drawing can be played again
  EXPECT_EQ(failed["next_action"], "resume");

  // A second report of the ended delivery, and one of no delivery, change nothing.
  rt_.block_on(pd::record_service_failure(registry_, "p", "ex", "other"));
  EXPECT_EQ(receipt("p")["reason"], "presentation_delivery_rejected");
  EXPECT_EQ(entry->progress().paint_failure->second, "presentation_delivery_rejected");
  rt_.block_on(pd::record_service_failure(registry_, "nobody", "ex", "other"));

  // Without a receipt the delivery's first step is the one that failed.
  auto bare = pend("q");
  rt_.block_on(pd::record_service_failure(registry_, "q", "ex", "cursor_control_paused: stopped"));
  EXPECT_EQ(bare->progress().paint_failure, (std::pair<std::string, std::string>{"a", "cursor_control_paused: stopped"}));
}

}  // namespace
