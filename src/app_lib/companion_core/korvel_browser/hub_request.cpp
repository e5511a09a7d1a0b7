#include "app_lib/companion_core/korvel_browser/hub_request.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/request_log.hpp"

namespace app_lib::companion_core::korvel_browser::hub {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Released exactly once when the request ends, however it ends: removes a still-pending entry
// and, when there was one, tells its host (protocol 10 or higher) to cancel.
class RequestGuard {
 public:
  RequestGuard(std::shared_ptr<BrowserHub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
  ~RequestGuard() {
    auto host_id = hub_->remove_pending(id_);
    if (!host_id) return;
    auto protocol = hub_->protocol_of(*host_id);
    if (!protocol || *protocol < 10) return;
    json params = json::object();
    params["id"] = id_;
    hub_->send_to_host(HostSelector::Host(*host_id), "cancel", params);
  }

 private:
  std::shared_ptr<BrowserHub> hub_;
  std::uint64_t id_;
};

// Waits until a matching host is there or the deadline passes (then checks once more).
asio::awaitable<bool> host_by(BrowserHub& hub, base::async::Clock::TimePoint deadline, const HostSelector& selector) {
  for (;;) {
    auto changed = hub.changed().current();  // interest first, then the check
    if (hub.has_host(selector)) co_return true;
    if (hub.clock().now() >= deadline) co_return hub.has_host(selector);
    auto wait = changed->wait();
    auto woken = co_await base::async::with_deadline(hub.clock(), deadline, std::move(wait));
    if (!woken) co_return hub.has_host(selector);
  }
}

}  // namespace

std::string timeout_text(Duration timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return fmt::format("the browser did not answer within {} s", seconds < 0 ? 0 : seconds);
}

asio::awaitable<bool> wait_for_host(std::shared_ptr<BrowserHub> hub, Duration timeout, HostSelector selector) {
  const auto deadline = hub->clock().now() + timeout;
  co_return co_await host_by(*hub, deadline, selector);
}

asio::awaitable<std::expected<json, std::string>> request(std::shared_ptr<BrowserHub> hub, Duration timeout,
                                                          json params, HostSelector selector, std::string op) {
  using Result = std::expected<json, std::string>;
  const auto deadline = hub->clock().now() + timeout;
  const std::uint64_t id = hub->take_request_id();
  auto [reply_tx, reply_rx] = base::async::oneshot<BrowserReply>();
  RequestGuard guard(hub, id);

  if (selector.kind == HostSelector::Kind::host) {
    if (!hub->has_host(selector)) co_return Result(std::unexpected(std::string(kHostGone)));
  } else {
    const bool found = co_await host_by(*hub, deadline, selector);
    if (!found) co_return Result(std::unexpected(timeout_text(timeout)));
  }

  // Finished (its line written) before the guard is released: it is declared after it.
  request_log::RequestLogEntry log(hub->clock(), op, id, params);
  auto sent = hub->send_and_register(selector, id, op, params, reply_tx);
  if (!sent) co_return Result(std::unexpected(sent.error()));
  log.set_sent(sent->browser, sent->bytes);

  auto receiving = reply_rx.receive();
  auto waited = co_await base::async::with_deadline(hub->clock(), deadline, std::move(receiving));
  std::optional<BrowserReply> reply;
  bool closed = false;
  if (waited) {
    reply = std::move(*waited);
    closed = !reply;
  } else {
    reply = reply_rx.try_receive();  // a reply delivered at the deadline still counts
  }

  Result outcome;
  if (reply) {
    outcome = std::move(reply->outcome);
    log.set_outcome(outcome, reply->bytes, std::move(reply->timing));
  } else {
    outcome = std::unexpected(closed ? std::string(kDisconnectedBeforeAnswer) : timeout_text(timeout));
    log.set_outcome(outcome, 0, std::nullopt);
  }
  log.finish();
  co_return outcome;
}

}  // namespace app_lib::companion_core::korvel_browser::hub
