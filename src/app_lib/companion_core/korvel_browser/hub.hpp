#pragma once
// The application's one picture of the browser extensions connected right now: one entry per
// connected native-messaging host, their hellos, the user's turned-off browsers, and the pending
// requests waiting for their replies.
//
// Thread contract: every member may be called from any thread. Locks, in the only order in which
// two are ever held together: `turned_off` before `hosts`, and `pending` before `hosts`; the
// reload-tried set's mutex is taken last (inside `hosts` by best_host). No lock is held while a
// frame is queued beyond the push itself (pushing never waits), nor across any co_await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"
#include "app_lib/companion_core/korvel_browser/host_peer_windows.hpp"
#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/oneshot.hpp"

namespace app_lib::companion_core::korvel_browser::hub {

using host_peer_windows::HostPeer;
using Frame = std::vector<std::uint8_t>;

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::hub";

// The sending end of one host's outgoing queue of encoded frames. Pushing never waits.
class OutgoingQueue {
 public:
  virtual ~OutgoingQueue() = default;
  virtual bool is_closed() const = 0;
  // Appends a frame; false when the queue is closed.
  virtual bool push(Frame frame) = 0;
};

// A copy of one host's state, handed to callers.
struct BrowserHostInfo {
  std::string exe_path;
  std::optional<std::string> profile_id;
  std::optional<std::string> version;
  std::string browser;
  std::uint64_t host_id = 0;
  std::uint64_t protocol = 0;
  std::uint32_t browser_pid = 0;
  bool korvel_profile = false;
};

// The four ways to name a host.
struct HostSelector {
  enum class Kind { korvel_browser, browser, profile, host };
  Kind kind = Kind::korvel_browser;
  std::string text;          // browser: a name (app_name or executable path); profile: the id
  std::uint64_t host_id = 0;  // host

  static HostSelector KorvelBrowser() { return {Kind::korvel_browser, {}, 0}; }
  static HostSelector Browser(std::string name) { return {Kind::browser, std::move(name), 0}; }
  static HostSelector Profile(std::string id) { return {Kind::profile, std::move(id), 0}; }
  static HostSelector Host(std::uint64_t id) { return {Kind::host, {}, id}; }
};

// What the intake hands a waiting request.
struct BrowserReply {
  std::expected<nlohmann::json, std::string> outcome;
  std::optional<nlohmann::json> timing;
  std::uint64_t bytes = 0;
};

struct SentFrame {
  std::string browser;
  std::uint64_t host_id = 0;
  std::uint64_t bytes = 0;
};

inline constexpr std::string_view kNotConnected = "the browser's Korvel extension is not connected";
inline constexpr std::string_view kDisconnected = "the browser disconnected";

// A change signal: `signal()` wakes every task waiting at that moment. A waiter takes the
// current event *before* it checks the state it waits for, so a change between the check and the
// wait is never missed.
class ChangeSignal {
 public:
  ChangeSignal() : event_(std::make_shared<base::async::Event>()) {}
  std::shared_ptr<base::async::Event> current() const {
    std::lock_guard lock(mutex_);
    return event_;
  }
  void signal() {
    std::shared_ptr<base::async::Event> fired;
    {
      std::lock_guard lock(mutex_);
      fired = std::exchange(event_, std::make_shared<base::async::Event>());
    }
    fired->set();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<base::async::Event> event_;
};

class BrowserHub;

// A host's place in the hub; ending it (destruction or `end()`) removes the host.
class HostRegistration {
 public:
  HostRegistration() = default;
  HostRegistration(std::shared_ptr<BrowserHub> hub, std::uint64_t host_id)
      : hub_(std::move(hub)), host_id_(host_id) {}
  HostRegistration(HostRegistration&& other) noexcept
      : hub_(std::move(other.hub_)), host_id_(other.host_id_) {}
  HostRegistration& operator=(HostRegistration&& other) noexcept;
  HostRegistration(const HostRegistration&) = delete;
  HostRegistration& operator=(const HostRegistration&) = delete;
  ~HostRegistration() { end(); }

  void end();
  const std::shared_ptr<BrowserHub>& hub() const { return hub_; }
  std::uint64_t host_id() const { return host_id_; }

 private:
  std::shared_ptr<BrowserHub> hub_;
  std::uint64_t host_id_ = 0;
};

class BrowserHub : public std::enable_shared_from_this<BrowserHub> {
 public:
  // Handlers of the extension's pop-up reports; called without any hub lock held.
  struct PopupHandlers {
    std::function<void(const nlohmann::json&)> seen;
    std::function<void(const nlohmann::json&)> cleared;
  };

  explicit BrowserHub(base::async::Clock& clock = base::async::real_clock(), PopupHandlers popups = {});
  BrowserHub(const BrowserHub&) = delete;
  BrowserHub& operator=(const BrowserHub&) = delete;

  // The process-wide hub, built on first use and never dropped.
  static const std::shared_ptr<BrowserHub>& instance();

  base::async::Clock& clock() const { return clock_; }
  ChangeSignal& changed() { return changed_; }

  // ---- host table (the host channel) ----
  HostRegistration register_host(HostPeer peer, std::shared_ptr<OutgoingQueue> outgoing);
  void unregister_host(std::uint64_t host_id);

  // ---- turned-off browsers ----
  void set_disconnected_browsers(std::set<BrowserId> browsers);
  bool is_browser_disconnected(std::string_view app_name) const;

  // ---- lookups (eligible hosts only: greeted and not turned off) ----
  bool has_host(const HostSelector& selector) const;
  std::optional<BrowserHostInfo> host_info(const HostSelector& selector) const;
  std::optional<nlohmann::json> host_hello(const HostSelector& selector) const;
  std::vector<BrowserHostInfo> list_connections(const HostSelector& selector) const;
  std::vector<BrowserHostInfo> list_hosts() const;
  std::optional<BrowserHostInfo> newest_matching_host(const HostSelector& selector, std::uint64_t left_out) const;
  // The best host that is not the Korvel browser's and that is_usable admits, ranked by the
  // position of its browser among `front_pids` (front first), then the latest focus, then the
  // latest hello.
  std::optional<BrowserHostInfo> best_host(const std::vector<std::uint32_t>& front_pids) const;

  // What a task works in: a connected host, a browser without a connected extension (its display
  // name), or nothing. Blocking (it reads the desktop's windows and processes).
  struct BrowserChoice {
    std::optional<BrowserHostInfo> host;
    std::optional<std::string> browser_without_extension;
  };
  struct TaskBrowserServices {
    std::function<std::vector<std::uint32_t>()> front_window_process_ids;  // front to back
    std::function<std::optional<std::string>(std::uint32_t)> browser_display_name_of_process;
    std::function<void(const std::string& task, const BrowserHostInfo& host)> pin_task_to_host;
    std::function<void(const std::string& task)> unpin_task;
  };
  BrowserChoice choose_task_browser(const std::optional<std::string>& task_key,
                                    const TaskBrowserServices& services) const;

  // ---- reload-tried set ----
  bool claim_extension_reload(const BrowserHostInfo& info);
  bool is_usable(const BrowserHostInfo& info) const;

  // ---- sending ----
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1); }
  // Encodes {id, op, params} (1 MiB limit) and queues it on a matching host.
  std::expected<SentFrame, std::string> send_frame(const HostSelector& selector, std::uint64_t id,
                                                  std::string_view op, const nlohmann::json& params);
  // Sends with a new id and waits for nothing; a failure is logged.
  void send_to_host(const HostSelector& selector, std::string_view op, const nlohmann::json& params);
  // Under the pending table's lock: sends the frame and, when it went out, registers `reply` for
  // its id, so the reply can never arrive before its entry exists.
  std::expected<SentFrame, std::string> send_and_register(const HostSelector& selector, std::uint64_t id,
                                                         std::string_view op, const nlohmann::json& params,
                                                         base::async::OneshotSender<BrowserReply>& reply);
  // Removes a pending entry; answers the host it named when there was one.
  std::optional<std::uint64_t> remove_pending(std::uint64_t id);
  // The protocol of a registered host (0 without one in its hello); none when it is gone.
  std::optional<std::uint64_t> protocol_of(std::uint64_t host_id) const;
  std::size_t pending_count() const;
  // The id of the most recently registered host (0 before any).
  std::uint64_t latest_host_id() const { return next_host_id_.load() - 1; }
  // Registered hosts, greeted or not.
  std::size_t connected_hosts() const;

  // ---- intake ----
  void handle_host_message(std::uint64_t host_id, const nlohmann::json& message, std::uint64_t frame_size);
  // Records a hello on a host: its browser and whether it had said hello before; none when no
  // host has that id.
  std::optional<std::pair<std::string, bool>> record_hello(std::uint64_t host_id, const nlohmann::json& hello);

 private:
  struct Host {
    HostPeer peer;
    std::optional<std::string> profile_id;
    std::optional<base::async::Clock::TimePoint> focused_at;
    std::optional<nlohmann::json> hello;
    std::shared_ptr<OutgoingQueue> outgoing;
    std::uint64_t hello_seq = 0;
    bool disconnected = false;
  };
  struct Pending {
    std::uint64_t host_id = 0;
    base::async::OneshotSender<BrowserReply> reply;
  };

  bool turned_off_for(const HostPeer& peer) const;  // with turned_off_mutex_ held
  static bool eligible(const Host& host) { return host.hello_seq != 0 && !host.disconnected; }
  static bool matches(std::uint64_t id, const Host& host, const HostSelector& selector);
  static BrowserHostInfo info_of(std::uint64_t id, const Host& host);
  const Host* find_host(const HostSelector& selector, std::uint64_t* id) const;  // with hosts_mutex_ held
  std::expected<SentFrame, std::string> send_locked(const HostSelector& selector, std::uint64_t id,
                                                   std::string_view op, const nlohmann::json& params);

  base::async::Clock& clock_;
  PopupHandlers popups_;
  ChangeSignal changed_;

  mutable std::mutex turned_off_mutex_;
  std::set<BrowserId> turned_off_;
  mutable std::mutex hosts_mutex_;
  std::map<std::uint64_t, Host> hosts_;
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  mutable std::mutex reload_mutex_;
  std::set<std::pair<std::uint64_t, std::uint32_t>> reload_tried_;

  std::atomic<std::uint64_t> next_request_id_{1};
  std::atomic<std::uint64_t> next_host_id_{1};
  std::atomic<std::uint64_t> hello_counter_{0};
};

// The rule for a profile id worth keeping: 1 to 64 bytes of ASCII letters, digits and "-".
bool valid_profile_id(std::string_view id);

}  // namespace app_lib::companion_core::korvel_browser::hub
