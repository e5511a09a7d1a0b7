#include "base/async/stop.hpp"

#include <memory>

#include "base/async/event.hpp"

namespace base::async {

boost::asio::awaitable<void> wait_for_stop(StopToken token) {
  auto stopped = std::make_shared<Event>();
  StopCallback callback(token, [stopped] { stopped->set(); });
  co_await stopped->wait();
}

}  // namespace base::async
