#include "base/async/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/event.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/test_loop.hpp"

namespace base::async {
namespace {

using boost::asio::awaitable;

TEST(Channel, BoundedChannelDeliversInOrderAndSendWaitsWhenFull) {
  TestLoop loop;
  auto ch = make_channel<std::string>(loop.executor(), 2);
  std::vector<std::string> got;
  // Named lambdas: a coroutine lambda must outlive the task it starts.
  auto produce = [&]() -> awaitable<void> {
    for (std::string s : {"a", "b", "c", "d"}) co_await send(*ch, s);
  };
  auto consume = [&]() -> awaitable<void> {
    for (int i = 0; i < 4; ++i) got.push_back(*co_await receive(*ch));
  };
  auto producer = loop.spawn(produce());
  EXPECT_FALSE(producer.done());  // two buffered, the third waits
  auto consumer = loop.spawn(consume());
  EXPECT_TRUE(producer.done());
  EXPECT_TRUE(consumer.done());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Channel, CloseEndsReceiversAndFailsSenders) {
  TestLoop loop;
  auto ch = make_unbounded_channel<int>(loop.executor());
  auto receiver = loop.spawn(receive(*ch));
  EXPECT_FALSE(receiver.done());
  ch->close();
  loop.drain();
  ASSERT_TRUE(receiver.done());
  EXPECT_EQ(receiver.get(), std::nullopt);
  EXPECT_FALSE(loop.run(send(*ch, 1)));
  EXPECT_FALSE(try_send(*ch, 2));
}

TEST(Channel, UnboundedTrySendNeverRefusesAndEndMarkerDeliversEverything) {
  TestLoop loop;
  auto ch = make_unbounded_channel<std::optional<int>>(loop.executor());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(try_send(*ch, i));
  ASSERT_TRUE(try_send(*ch, std::nullopt));
  int sum = 0;
  loop.run([&]() -> awaitable<void> {
    while (auto v = co_await receive(*ch)) {
      if (!*v) break;
      sum += **v;
    }
  }());
  EXPECT_EQ(sum, 999 * 1000 / 2);
}

TEST(Oneshot, DeliversOneValueWhicheverSideComesFirst) {
  TestLoop loop;
  {
    auto [tx, rx] = oneshot<std::string>();
    auto r = loop.spawn(rx.receive());
    EXPECT_FALSE(r.done());
    EXPECT_TRUE(tx.send("late"));
    loop.drain();
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.get(), "late");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(loop.run(rx.receive()), "early");
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // taken
  }
}

TEST(Oneshot, DroppedSenderEndsTheReceiverAndDroppedReceiverIsSeen) {
  TestLoop loop;
  auto pair = oneshot<int>();
  auto r = loop.spawn(pair.second.receive());
  { auto tx = std::move(pair.first); }
  loop.drain();
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.get(), std::nullopt);

  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Event, ReleasesCurrentAndLaterWaiters) {
  TestLoop loop;
  Event ev;
  auto a = loop.spawn(ev.wait());
  auto b = loop.spawn(ev.wait());
  EXPECT_FALSE(a.done() || b.done());
  ev.set();
  EXPECT_FALSE(a.done());  // resumes on its executor, not inside set()
  loop.drain();
  EXPECT_TRUE(a.done() && b.done());
  EXPECT_TRUE(loop.spawn(ev.wait()).done());
}

}  // namespace
}  // namespace base::async
