// The overlay page's step wait: answered by the receipt, woken by the step's acknowledgement, by a
// cancellation and by the presentation's end; and the guards that take dropped waits' entries
// out of the registry.
#include "app_lib/companion_core/presentation_delivery/waiter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/receipt_storage.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"
#include "app_lib/lib/commands/command_test_app.hpp"
#include "peers/temp_dir.hpp"
#include "peers/wait.hpp"

namespace {

namespace pd = app_lib::companion_core::presentation_delivery;
namespace er = app_lib::companion_core::event_receiver;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls a condition that another thread makes true (never a timed expectation).
template <class F>
bool until_true(F condition) {
  return peers::poll_until(condition, peers::kWaitTimeout, std::chrono::milliseconds(1));
}

class StepWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.manage<pd::PresentationDeliveryRegistry>(registry_));
    ASSERT_FALSE(rt_.block_on(pd::receipt_storage::configure_receipt_folder(*registry_, dir_.path())));
  }

  // A pending presentation of steps s1, s2 on display 2, with a receipt unless told otherwise.
  std::shared_ptr<pd::PendingDelivery> present(const std::string& p, bool receipt = true) {
    er::AcknowledgementPlan plan;
    plan.presentation_id = p;
    for (const char* id : {"s1", "s2"}) plan.steps.push_back(er::StepExpectation{.step_id = id, .display_id = 2});
    auto entry = pd::make_pending_delivery(plan, "ex", std::nullopt, 0, clock_.now());
    EXPECT_TRUE(registry_->insert_delivery(entry, plan));
    if (receipt) {
      json request = {{"steps", {{{"step_id", "s1"}, {"kind", "point"}}, {{"step_id", "s2"}, {"kind", "point"}}}}};
      auto record = pd::receipts::initial_record(p, "ex", request, "f", registry_->now_unix_ms());
      record.receipt["playback_attempt"] = 1;
      registry_->store.records.insert_or_assign(pd::receipts::receipt_key(p, "ex"), std::move(record));
    }
    return entry;
  }

  json wait_args(const std::string& p, const std::string& step, std::uint64_t attempt = 1) {
    return {{"progress", {p, "ex", step, 2, 0, attempt}}};
  }
  std::future<shell::InvokeResult> start_wait(const std::string& p, const std::string& step,
                                              const std::string& window = "display-2") {
    return app_.invoke(window, "await_presentation_step", wait_args(p, step));
  }
  static std::string answer(std::future<shell::InvokeResult>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return "no answer";
    auto r = f.get();
    return r ? base::json::dump(*r) : "error: " + r.error();
  }
  // The overlay's command, answered as the page reads it.
  std::string page(const std::string& command, json args) {
    auto f = app_.invoke("display-2", command, std::move(args));
    return answer(f);
  }
  std::string finish(const std::string& p, const std::string& step) {
    std::string out = page("acknowledge_presentation_delivery",
                           {{"acknowledgement",
                             {{"presentationId", p}, {"executionId", "ex"}, {"stepId", step}, {"displayId", 2},
                              {"state", "rendered"}, {"ownerEpoch", 0}}}});
    for (auto [component, state] : {std::pair{"speech", "skipped"}, {"user_action", "skipped"}, {"step", "finished"}})
      out += " " + page("report_presentation_step_progress",
                        {{"progress",
                          {{"presentationId", p}, {"executionId", "ex"}, {"stepId", step}, {"displayId", 2},
                           {"ownerEpoch", 0}, {"component", component}, {"state", state}}}});
    return out;
  }
  // The waits are asleep on their signals (and their re-check timers).
  bool waiting(std::size_t n) {
    const bool ok = until_true([&] { return registry_->waiter_count() == n && clock_.sleepers() == n; });
    if (!ok) ADD_FAILURE() << "waiters " << registry_->waiter_count() << " sleepers " << clock_.sleepers();
    return ok;
  }

  peers::TempDir dir_{"korvel-step-wait"};
  base::async::ManualClock clock_;
  base::async::Runtime rt_{{.workers = 1, .blocking = 1}};
  shell::App app_ = command_test::make_app();
  std::shared_ptr<pd::PresentationDeliveryRegistry> registry_ = std::make_shared<pd::PresentationDeliveryRegistry>(&clock_);
};

TEST_F(StepWaitTest, RefusalsAndTheAnswersTheReceiptGivesAtOnce) {
  present("p");
  present("bare", false);
  auto f = start_wait("p", "s1", "main");
  EXPECT_EQ(answer(f), "error: presentation acknowledgement came from the wrong display");
  f = app_.invoke("display-2", "await_presentation_step", wait_args("p", "s1", 2));
  EXPECT_EQ(answer(f), "error: presentation acknowledgement has a stale owner epoch");
  f = start_wait("p", "zz");
  EXPECT_EQ(answer(f), "error: presentation acknowledgement is not pending");
  f = app_.invoke("display-2", "await_presentation_step", json{{"progress", {"p", "ex", "s1", 2}}});
  EXPECT_EQ(answer(f),
            "error: invalid args `progress` for command `await_presentation_step`: invalid length 4, expected struct "
            "StepWait with 6 elements");
  // A presentation that keeps no receipt has nothing to wait for.
  f = start_wait("bare", "s1");
  EXPECT_EQ(answer(f), "true");
  // A failed receipt answers false even though it shows the step finished.
  EXPECT_EQ(finish("p", "s1"), "null null null null");
  registry_->store.records.at(pd::receipts::receipt_key("p", "ex")).receipt["status"] = "failed";
  f = start_wait("p", "s1");
  EXPECT_EQ(answer(f), "false");
  EXPECT_TRUE(until_true([&] { return registry_->waiter_count() == 0; }));
}

TEST_F(StepWaitTest, TheStepsAcknowledgementWakesEveryWaitOnIt) {
  present("p");
  // Pages of several displays' reloads wait at once, on the multi-threaded runtime.
  std::vector<std::future<shell::InvokeResult>> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(start_wait("p", "s1"));
  auto other = start_wait("p", "s2");
  ASSERT_TRUE(waiting(7));
  EXPECT_EQ(finish("p", "s1"), "null null null null");
  for (auto& w : waits) EXPECT_EQ(answer(w), "true");
  // The wait on the other step is still asleep; the clock never moved.
  EXPECT_TRUE(waiting(1));
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(finish("p", "s2"), "null null null null");
  EXPECT_EQ(answer(other), "true");
  EXPECT_TRUE(until_true([&] { return registry_->waiter_count() == 0; }));
}

TEST_F(StepWaitTest, CancellationAndTheEndOfThePresentationAnswerFalse) {
  present("p");
  present("q");
  present("r");
  auto on_p = start_wait("p", "s1");
  auto on_q = start_wait("q", "s1");
  auto on_r = start_wait("r", "s2");
  ASSERT_TRUE(waiting(3));
  // The page cancels one presentation.
  EXPECT_EQ(page("cancel_presentation_delivery", {{"presentationId", "p"}, {"executionId", "ex"}, {"ownerEpoch", 0}}),
            "null");
  EXPECT_EQ(answer(on_p), "false");
  // Another fails to paint a step other than the one awaited.
  EXPECT_EQ(page("fail_presentation_delivery",
                 {{"failure",
                   {{"presentationId", "q"}, {"executionId", "ex"}, {"stepId", "s2"}, {"displayId", 2},
                    {"ownerEpoch", 0}, {"reason", "no canvas"}}}}),
            "null");
  EXPECT_EQ(answer(on_q), "false");
  // The third is never acknowledged: re-checked every 30 seconds, it ends once its receipt has
  // gone more than 30 seconds without one.
  ASSERT_TRUE(waiting(1));
  clock_.advance(29s);
  EXPECT_EQ(on_r.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  ASSERT_TRUE(waiting(1));
  EXPECT_EQ(on_r.wait_for(0s), std::future_status::timeout);
  clock_.advance(30s);
  EXPECT_EQ(answer(on_r), "false");
  EXPECT_EQ(rt_.block_on(pd::receipts::lookup_receipt(*registry_, "r", "ex", false)).value()["status"], "unknown");
  EXPECT_TRUE(until_true([&] { return registry_->waiter_count() == 0; }));
}

TEST_F(StepWaitTest, CancellingEverythingWakesEveryWaiter) {
  present("p");
  present("q");
  auto on_p = start_wait("p", "s1");
  auto on_q = start_wait("q", "s2");
  ASSERT_TRUE(waiting(2));
  // A waiter whose presentation has already left the table is woken through the waiter table.
  auto lone = std::make_shared<pd::DeliveryWaiter>();
  registry_->add_waiter("lone", lone);
  rt_.block_on(pd::cancellation::cancel_task(*registry_));
  EXPECT_TRUE(lone->cancelled());
  EXPECT_EQ(answer(on_p), "false");
  EXPECT_EQ(answer(on_q), "false");
  EXPECT_EQ(registry_->waiter_count(), 0u);
  EXPECT_EQ(registry_->pending_steps(), 0u);
}

TEST_F(StepWaitTest, DroppedGuardsCleanUpOnlyWhatIsStillTheirs) {
  auto ex = rt_.executor();
  // A waiter guard dropped after a newer waiter took its key leaves the newer one.
  auto old_waiter = std::make_shared<pd::DeliveryWaiter>();
  auto new_waiter = std::make_shared<pd::DeliveryWaiter>();
  auto gone = std::make_shared<pd::DeliveryWaiter>();
  {
    pd::WaiterGuard old_guard(ex, "k", registry_, old_waiter);
    registry_->add_waiter("k", old_waiter);
    registry_->add_waiter("k", new_waiter);
    registry_->add_waiter("g", gone);
    pd::WaiterGuard gone_guard(ex, "g", registry_, gone);
  }
  EXPECT_TRUE(until_true([&] { return registry_->waiter_count() == 1; }));
  EXPECT_EQ(registry_->find_waiter("k"), new_waiter);

  // A pending-entry guard forgets an unreceipted presentation and keeps a receipted one; a
  // dismissed guard (its holder released the entry itself) starts nothing.
  auto dismissed = present("dismissed", false);
  auto bare = present("bare", false);
  auto kept = present("kept");
  {
    pd::PendingEntryGuard guard(ex, registry_, dismissed);
    guard.dismiss();
  }
  { pd::PendingEntryGuard guard(ex, registry_, bare); }
  { pd::PendingEntryGuard guard(ex, registry_, kept); }
  EXPECT_TRUE(until_true([&] { return registry_->pending_steps() == 4; }));
  EXPECT_FALSE(registry_->find_step("bare", "ex", "s1"));
  EXPECT_TRUE(registry_->find_step("kept", "ex", "s1"));
  EXPECT_TRUE(registry_->find_step("dismissed", "ex", "s2"));
  // Once the runtime has stopped, a dropped guard only lets go of what it holds.
  auto late = std::make_shared<pd::DeliveryWaiter>();
  registry_->add_waiter("late", late);
  rt_.shutdown();
  { pd::WaiterGuard guard(ex, "late", registry_, late); }
  EXPECT_EQ(registry_->find_waiter("late"), late);
}

}  // namespace
