#pragma once
// A scripted Korvel extension at hub level: it registers as one host, says hello when told,
// records every request frame the hub queues for it and answers the ops it has a script for (on
// the given executor, never inside the hub's locks). Ops without a script go unanswered.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"

namespace korvel_browser_fakes {

namespace kb = app_lib::companion_core::korvel_browser;
using nlohmann::json;

inline kb::hub::HostPeer chrome_peer(std::uint32_t browser_pid = 100, bool korvel_profile = false) {
  return {"/opt/google/chrome/chrome", "Google Chrome", browser_pid, browser_pid + 1, korvel_profile};
}

class FakeExtension {
 public:
  // The reply message to a request (the whole {id, ok, result|error} object), or none to stay
  // silent.
  using Script = std::function<std::optional<json>(const json& request)>;

  FakeExtension(std::shared_ptr<kb::hub::BrowserHub> hub, boost::asio::any_io_executor executor,
                kb::hub::HostPeer peer = chrome_peer())
      : hub_(std::move(hub)), executor_(std::move(executor)), peer_(std::move(peer)),
        queue_(std::make_shared<Queue>(this)) {}
  ~FakeExtension() {
    queue_->owner = nullptr;
    registration_.end();
  }

  void connect() { registration_ = hub_->register_host(peer_, queue_); }
  void disconnect() {
    queue_->closed = true;
    registration_.end();
  }
  std::uint64_t host_id() const { return registration_.host_id(); }

  // Sends a message as the extension (through the per-message hook, as the host channel does).
  void send(const json& message) {
    kb::hub_hello::on_host_message(registration_, peer_.korvel_profile, message, message.dump().size() + 4);
  }
  void say_hello(json extra = json::object()) {
    json hello = {{"hello", true}, {"protocol", 11}, {"version", "1.0.0"}};
    hello.update(extra);
    send(hello);
  }

  void on(const std::string& op, Script script) { scripts_[op] = std::move(script); }
  // Answers `op` with ok and this result.
  void answer(const std::string& op, json result) {
    on(op, [result](const json& request) -> std::optional<json> {
      return json{{"id", request["id"]}, {"ok", true}, {"result", result}};
    });
  }

  std::vector<json> requests() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->frames;
  }
  std::vector<json> requests_of(const std::string& op) const {
    std::vector<json> out;
    for (auto& r : requests())
      if (r["op"] == op) out.push_back(r);
    return out;
  }

 private:
  struct Queue final : kb::hub::OutgoingQueue, std::enable_shared_from_this<Queue> {
    explicit Queue(FakeExtension* o) : owner(o) {}
    bool is_closed() const override { return closed; }
    bool push(kb::hub::Frame frame) override {
      if (closed) return false;
      auto body = kb::host_channel::parse_frame_body(std::span(frame).subspan(4));
      json request = body ? *body : json();
      {
        std::lock_guard lock(mutex);
        frames.push_back(request);
      }
      // Answer later, outside the hub's locks.
      boost::asio::post(owner->executor_, [weak = weak_from_this(), request] {
        auto self = weak.lock();
        if (!self || self->owner == nullptr) return;
        FakeExtension* owner = self->owner;
        auto it = owner->scripts_.find(request.value("op", ""));
        if (it == owner->scripts_.end()) return;
        if (auto reply = it->second(request)) owner->send(*reply);
      });
      return true;
    }
    FakeExtension* owner;
    bool closed = false;
    mutable std::mutex mutex;
    std::vector<json> frames;
  };

  std::shared_ptr<kb::hub::BrowserHub> hub_;
  boost::asio::any_io_executor executor_;
  kb::hub::HostPeer peer_;
  std::shared_ptr<Queue> queue_;
  kb::hub::HostRegistration registration_;
  std::map<std::string, Script> scripts_;
};

}  // namespace korvel_browser_fakes
