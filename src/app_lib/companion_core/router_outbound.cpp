#include "app_lib/companion_core/router_outbound.hpp"

#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

namespace app_lib::companion_core::router_outbound {

namespace {

class LinkOutbound final : public message_router::Outbound {
 public:
  explicit LinkOutbound(ws_client::sender::WsSender sender) : sender_(std::move(sender)) {}

  boost::asio::awaitable<void> send_frame(message_router::Value frame) override {
    // A failed write has already been reported to the link by the sender.
    auto sending = ws_client::sender::send_frame(sender_, std::move(frame));
    co_await std::move(sending);
  }

  void acknowledge_terminal(const message_router::Value& data) override {
    if (sender_.terminal) sender_.terminal->acknowledge(data);
  }

 private:
  ws_client::sender::WsSender sender_;
};

}  // namespace

std::shared_ptr<message_router::Outbound> make_router_outbound(ws_client::sender::WsSender sender) {
  return std::make_shared<LinkOutbound>(std::move(sender));
}

}  // namespace app_lib::companion_core::router_outbound
