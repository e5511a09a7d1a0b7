#include "app_lib/owner/owner.hpp"

#include <gtest/gtest.h>

#include "base/async/mutex.hpp"
#include "base/async/test_loop.hpp"
#include "app_lib/owner/stale_presentations.hpp"
#include "app_lib/owner/support.hpp"
#include "app_lib/windows_overlay.hpp"

namespace {

namespace owner = app_lib::owner;
namespace overlay = app_lib::windows_overlay;
using namespace owner_test;
using nlohmann::json;

TEST(OwnerState, EpochStepsOnlyOnRealChanges) {
  owner::OwnerState s;
  EXPECT_EQ(s.snapshot(), (owner::OwnerSnapshot{std::nullopt, 0}));
  EXPECT_EQ(s.change(std::nullopt), std::nullopt);  // clearing an absent owner
  EXPECT_EQ(s.change("display-1"), 1u);
  EXPECT_EQ(s.change("display-1"), std::nullopt);
  EXPECT_EQ(s.change("display-2"), 2u);
  EXPECT_EQ(s.change(std::nullopt), 3u);
  EXPECT_EQ(s.snapshot(), (owner::OwnerSnapshot{std::nullopt, 3}));
}

TEST(OwnerChoice, KeepsListedOwnerElseMainElseSmallestId) {
  owner::OwnerState s;
  EXPECT_EQ(overlay::choose_owner_label(s, {}), std::nullopt);
  EXPECT_EQ(overlay::choose_owner_label(s, {{5, false}, {3, true}, {4, true}}), "display-3");
  EXPECT_EQ(overlay::choose_owner_label(s, {{5, false}, {3, false}, {4, false}}), "display-3");
  s.change("display-5");
  EXPECT_EQ(overlay::choose_owner_label(s, {{5, false}, {3, true}}), "display-5");
  EXPECT_EQ(overlay::choose_owner_label(s, {{6, false}, {3, true}}), "display-3");
  s.change("main");
  EXPECT_EQ(overlay::choose_owner_label(s, {{7, false}, {9, false}}), "display-7");
}

// A stand-in for the presentation delivery registry: pending presentations behind an
// asynchronous lock that its cancellation takes too, and a log of what was asked of it.
struct RecordingDelivery {
  base::async::AsyncMutex lock;
  std::vector<owner::PendingPresentation> pending;
  std::vector<std::string> log;  // "cancel <presentation> <execution> after <n> page events"
  shell::App app;
  explicit RecordingDelivery(shell::App a) : app(std::move(a)) {}

  std::shared_ptr<owner::PresentationDelivery> seam(boost::asio::any_io_executor executor) {
    auto d = std::make_shared<owner::PresentationDelivery>();
    d->executor = std::move(executor);
    d->pending = [this]() -> boost::asio::awaitable<std::vector<owner::PendingPresentation>> {
      auto locking = lock.lock();
      auto guard = co_await std::move(locking);
      co_return pending;
    };
    d->cancel = [this](std::string p, std::string e) -> boost::asio::awaitable<void> {
      auto locking = lock.lock();
      auto guard = co_await std::move(locking);
      log.push_back("cancel " + p + " " + e + " after " + std::to_string(app.page_dom_events("main").size()) +
                    " page events");
    };
    return d;
  }
};

class OwnerChange : public testing::Test {
 protected:
  OwnerChange() : app(test_context()), state(std::make_shared<owner::OwnerState>()) {
    app.manage(state);
    app.create_window(window("main"));
    app.create_window(window("display-1"));
    app.create_window(window("display-2"));
  }
  std::vector<std::string> owner_events(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& e : app.page_events(label))
      if (e.name == "korvel://owner-changed") out.push_back(e.payload);
    return out;
  }
  shell::App app;
  std::shared_ptr<owner::OwnerState> state;
};

TEST_F(OwnerChange, AnnouncesEveryRealChangeToEveryWindow) {
  overlay::set_owner(*state, app, "display-1");
  overlay::set_owner(*state, app, "display-1");
  overlay::set_owner(*state, app, std::nullopt);
  for (const char* label : {"main", "display-1", "display-2"})
    EXPECT_EQ(owner_events(label), (std::vector<std::string>{R"({"epoch":1,"label":"display-1"})",
                                                             R"({"epoch":2,"label":null})"}))
        << label;
}

TEST_F(OwnerChange, GetOwnerLabelCommand) {
  dispatch(app, {{"get_owner_label", &owner::get_owner_label}});
  EXPECT_EQ(text(call(app, "main", "get_owner_label")), "null");
  overlay::set_owner(*state, app, "display-2");
  EXPECT_EQ(text(call(app, "display-1", "get_owner_label")), "\"display-2\"");

  shell::App bare(test_context());
  bare.create_window(window("main"));
  dispatch(bare, {{"get_owner_label", &owner::get_owner_label}});
  EXPECT_EQ(text(call(bare, "main", "get_owner_label")),
            "error: state not managed for field `state` on command `get_owner_label`. You must call `.manage()` "
            "before using this command");
}

TEST_F(OwnerChange, SetupPresenterMustBeTheOwnerOverlay) {
  overlay::set_owner(*state, app, "display-1");
  EXPECT_EQ(owner::require_setup_presenter(app, "setup").error(), "Workspace commands require a desktop overlay window");
  EXPECT_EQ(owner::require_setup_presenter(app, "pin-ab").error(),
            "Workspace commands require a desktop overlay window");
  EXPECT_EQ(owner::require_setup_presenter(app, "main").error(), "Only the current desktop owner may present setup");
  EXPECT_EQ(owner::require_setup_presenter(app, "display-2").error(),
            "Only the current desktop owner may present setup");
  EXPECT_TRUE(owner::require_setup_presenter(app, "display-1"));
  EXPECT_EQ(owner::require_setup_presenter(app, "display-01").error(),
            "Only the current desktop owner may present setup");  // byte for byte
}

TEST_F(OwnerChange, CancelsStalePresentationsThenTellsEveryPage) {
  base::async::TestLoop loop;
  RecordingDelivery delivery(app);
  delivery.pending = {{"p1", "e1", 0}, {"p1", "e1", 0}, {"p2", "e2", 1}, {"p3", "e3", 0}};
  app.manage(delivery.seam(loop.executor()));

  overlay::set_owner(*state, app, "display-1");
  EXPECT_TRUE(delivery.log.empty());  // the change does not wait for the task
  EXPECT_TRUE(app.page_dom_events("main").empty());
  loop.drain();

  // The pair issued under the new epoch stays; the duplicate pair is cancelled once; every
  // cancellation finishes before the first page event.
  EXPECT_EQ(delivery.log, (std::vector<std::string>{"cancel p1 e1 after 0 page events",
                                                    "cancel p3 e3 after 0 page events"}));
  EXPECT_FALSE(delivery.lock.is_locked());
  for (const char* label : {"main", "display-1", "display-2"}) {
    auto events = app.page_dom_events(label);
    ASSERT_EQ(events.size(), 2u) << label;
    EXPECT_EQ(events[0].name, "korvel:presentation-delivery-failed");
    EXPECT_EQ(events[0].detail,
              R"({"executionId":"e1","outcome":"cancelled","playbackAttempt":null,"presentationId":"p1"})");
    EXPECT_EQ(events[1].detail,
              R"({"executionId":"e3","outcome":"cancelled","playbackAttempt":null,"presentationId":"p3"})");
  }

  delivery.log.clear();
  overlay::set_owner(*state, app, "display-1");  // no change: no task
  loop.drain();
  EXPECT_TRUE(delivery.log.empty());
  EXPECT_EQ(app.page_dom_events("main").size(), 2u);
}

TEST_F(OwnerChange, TwoQuickChangesEachCompareWithTheirOwnEpoch) {
  base::async::TestLoop loop;
  RecordingDelivery delivery(app);
  delivery.pending = {{"p", "e", 1}};
  app.manage(delivery.seam(loop.executor()));
  overlay::set_owner(*state, app, "display-1");  // epoch 1: "p" is current
  overlay::set_owner(*state, app, "display-2");  // epoch 2: "p" is stale
  loop.drain();
  EXPECT_EQ(delivery.log, (std::vector<std::string>{"cancel p e after 0 page events"}));
  EXPECT_EQ(app.page_dom_events("display-2").size(), 1u);
}

TEST_F(OwnerChange, NothingPendingDispatchesNothing) {
  base::async::TestLoop loop;
  RecordingDelivery delivery(app);
  delivery.pending = {{"p", "e", 1}};
  app.manage(delivery.seam(loop.executor()));
  overlay::set_owner(*state, app, "display-2");
  loop.drain();
  EXPECT_TRUE(delivery.log.empty());
  EXPECT_TRUE(app.page_dom_events("main").empty());
}

TEST_F(OwnerChange, FailuresNeverEscapeTheTask) {
  base::async::TestLoop loop;
  auto throwing = std::make_shared<owner::PresentationDelivery>();
  throwing->pending = []() -> boost::asio::awaitable<std::vector<owner::PendingPresentation>> {
    co_return std::vector<owner::PendingPresentation>{{"p", "e", 0}};
  };
  throwing->cancel = [](std::string, std::string) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto task = loop.spawn(owner::cancel_stale_owner_presentations(app, throwing, 1));
  ASSERT_TRUE(task.done());
  EXPECT_FALSE(task.failed());
  EXPECT_EQ(app.page_dom_events("display-1").size(), 1u);  // the pair still gets its page event

  auto broken = std::make_shared<owner::PresentationDelivery>();
  broken->pending = []() -> boost::asio::awaitable<std::vector<owner::PendingPresentation>> {
    throw std::runtime_error("gone");
    co_return std::vector<owner::PendingPresentation>{};
  };
  auto second = loop.spawn(owner::cancel_stale_owner_presentations(app, broken, 1));
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(second.failed());
}

TEST_F(OwnerChange, OwnerPassesOnWhenItsOverlayIsDestroyed) {
  auto overlays = std::make_shared<overlay::OverlayState>();
  app.manage(overlays);
  overlays->replace({display(1, {0, 0, 100, 100}, {0, 0, 100, 90}, 1, true),
                     display(2, {100, 0, 100, 100}, {100, 0, 100, 90}, 1, false)});
  overlay::set_owner(*state, app, "display-1");
  overlay::on_overlay_destroyed(app, "display-2");  // not the owner: nothing
  EXPECT_EQ(state->label(), "display-1");
  overlay::on_overlay_destroyed(app, "display-1");
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{"display-2", 2}));

  overlays->replace({display(2, {100, 0, 100, 100}, {100, 0, 100, 90}, 1, false)});
  overlay::on_overlay_destroyed(app, "display-2");  // the last one: the label stays
  EXPECT_EQ(state->snapshot(), (owner::OwnerSnapshot{"display-2", 2}));
}

}  // namespace
