#include "app_lib/companion_core/korvel_browser/hub.hpp"

#include <algorithm>
#include <limits>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/host_channel.hpp"
#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::korvel_browser::hub {

using nlohmann::json;

namespace {

constexpr std::size_t kHelloWindows = 64;

bool is_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A window of a hello that counts: an integer id within i64 and four numbers.
bool counting_window(const json& window) {
  if (!window.is_object()) return false;
  auto id = window.find("id");
  if (id == window.end() || !id->is_number_integer()) return false;
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  for (const char* key : {"left", "top", "width", "height"}) {
    auto it = window.find(key);
    if (it == window.end() || !it->is_number()) return false;
  }
  return true;
}

bool focused_window_in(const json& hello) {
  auto windows = hello.find("windows");
  if (windows == hello.end() || !windows->is_array()) return false;
  std::size_t seen = 0;
  for (const auto& window : *windows) {
    if (seen++ == kHelloWindows) break;
    if (counting_window(window) && is_true(window, "focused")) return true;
  }
  return false;
}

}  // namespace

bool valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

HostRegistration& HostRegistration::operator=(HostRegistration&& other) noexcept {
  if (this != &other) {
    end();
    hub_ = std::move(other.hub_);
    host_id_ = other.host_id_;
  }
  return *this;
}

void HostRegistration::end() {
  if (auto hub = std::move(hub_)) hub->unregister_host(host_id_);
}

BrowserHub::BrowserHub(base::async::Clock& clock, PopupHandlers popups) : clock_(clock), popups_(std::move(popups)) {}

const std::shared_ptr<BrowserHub>& BrowserHub::instance() {
  static const std::shared_ptr<BrowserHub> hub = std::make_shared<BrowserHub>(
      base::async::real_clock(),
      PopupHandlers{[](const json& report) { popups::on_popup_seen(report); },
                    [](const json& report) { popups::on_popup_cleared(report); }});
  return hub;
}

// ---------------------------------------------------------------------------------------------
// Host table

bool BrowserHub::turned_off_for(const HostPeer& peer) const {
  if (peer.korvel_profile) return false;
  const BrowserDescriptor* row = find_browser(peer.browser);
  return row != nullptr && turned_off_.contains(row->id);
}

HostRegistration BrowserHub::register_host(HostPeer peer, std::shared_ptr<OutgoingQueue> outgoing) {
  const std::uint64_t id = next_host_id_.fetch_add(1);
  {
    std::lock_guard off(turned_off_mutex_);  // turned_off before hosts
    const bool disconnected = turned_off_for(peer);
    std::lock_guard lock(hosts_mutex_);
    Host host;
    host.peer = std::move(peer);
    host.outgoing = std::move(outgoing);
    host.disconnected = disconnected;
    hosts_.emplace(id, std::move(host));
  }
  changed_.signal();
  return HostRegistration(shared_from_this(), id);
}

void BrowserHub::unregister_host(std::uint64_t host_id) {
  {
    std::lock_guard lock(hosts_mutex_);
    auto it = hosts_.find(host_id);
    if (it != hosts_.end()) {
      base::log::info(kLogTarget, "korvel browser: host from {} disconnected", it->second.peer.browser);
      hosts_.erase(it);
    }
  }
  std::vector<Pending> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.host_id == host_id) {
        dropped.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();  // closes their reply channels without a reply
  changed_.signal();
}

void BrowserHub::set_disconnected_browsers(std::set<BrowserId> browsers) {
  {
    std::lock_guard off(turned_off_mutex_);
    turned_off_ = std::move(browsers);
    std::lock_guard lock(hosts_mutex_);
    for (auto& [id, host] : hosts_) host.disconnected = turned_off_for(host.peer);
  }
  changed_.signal();
}

bool BrowserHub::is_browser_disconnected(std::string_view app_name) const {
  const BrowserDescriptor* row = find_browser(app_name);
  if (row == nullptr) return false;
  std::lock_guard off(turned_off_mutex_);
  return turned_off_.contains(row->id);
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool BrowserHub::matches(std::uint64_t id, const Host& host, const HostSelector& selector) {
  switch (selector.kind) {
    case HostSelector::Kind::korvel_browser:
      return host.peer.korvel_profile;
    case HostSelector::Kind::browser:
      return !host.peer.korvel_profile &&
             (ascii_equal_ignoring_case(host.peer.browser, selector.text) || host.peer.exe_path == selector.text);
    case HostSelector::Kind::profile:
      return host.profile_id && *host.profile_id == selector.text;
    case HostSelector::Kind::host:
      return id == selector.host_id;
  }
  return false;
}

BrowserHostInfo BrowserHub::info_of(std::uint64_t id, const Host& host) {
  BrowserHostInfo info;
  info.exe_path = host.peer.exe_path;
  info.profile_id = host.profile_id;
  info.browser = host.peer.browser;
  info.host_id = id;
  info.browser_pid = host.peer.browser_pid;
  info.korvel_profile = host.peer.korvel_profile;
  if (host.hello && host.hello->is_object()) {
    if (auto v = host.hello->find("version"); v != host.hello->end() && v->is_string())
      info.version = v->get<std::string>();
    if (auto p = host.hello->find("protocol");
        p != host.hello->end() && p->is_number_integer() && (p->is_number_unsigned() || p->get<std::int64_t>() >= 0))
      info.protocol = p->get<std::uint64_t>();
  }
  return info;
}

const BrowserHub::Host* BrowserHub::find_host(const HostSelector& selector, std::uint64_t* id) const {
  for (const auto& [host_id, host] : hosts_) {
    if (eligible(host) && matches(host_id, host, selector)) {
      if (id != nullptr) *id = host_id;
      return &host;
    }
  }
  return nullptr;
}

bool BrowserHub::has_host(const HostSelector& selector) const {
  std::lock_guard lock(hosts_mutex_);
  return find_host(selector, nullptr) != nullptr;
}

std::optional<BrowserHostInfo> BrowserHub::host_info(const HostSelector& selector) const {
  std::lock_guard lock(hosts_mutex_);
  std::uint64_t id = 0;
  const Host* host = find_host(selector, &id);
  if (host == nullptr) return std::nullopt;
  return info_of(id, *host);
}

std::optional<json> BrowserHub::host_hello(const HostSelector& selector) const {
  std::lock_guard lock(hosts_mutex_);
  const Host* host = find_host(selector, nullptr);
  if (host == nullptr) return std::nullopt;
  return host->hello;
}

std::vector<BrowserHostInfo> BrowserHub::list_connections(const HostSelector& selector) const {
  std::vector<BrowserHostInfo> out;
  {
    std::lock_guard lock(hosts_mutex_);
    for (const auto& [id, host] : hosts_)
      if (eligible(host) && matches(id, host, selector)) out.push_back(info_of(id, host));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.host_id < b.host_id; });
  return out;
}

std::vector<BrowserHostInfo> BrowserHub::list_hosts() const {
  std::vector<BrowserHostInfo> out;
  {
    std::lock_guard lock(hosts_mutex_);
    for (const auto& [id, host] : hosts_)
      if (eligible(host)) out.push_back(info_of(id, host));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.host_id < b.host_id; });
  return out;
}

std::optional<BrowserHostInfo> BrowserHub::newest_matching_host(const HostSelector& selector,
                                                                std::uint64_t left_out) const {
  std::lock_guard lock(hosts_mutex_);
  const Host* best = nullptr;
  std::uint64_t best_id = 0;
  for (const auto& [id, host] : hosts_) {
    if (id == left_out || !eligible(host) || !matches(id, host, selector)) continue;
    if (best == nullptr || host.hello_seq > best->hello_seq) {
      best = &host;
      best_id = id;
    }
  }
  if (best == nullptr) return std::nullopt;
  return info_of(best_id, *best);
}

std::optional<BrowserHostInfo> BrowserHub::best_host(const std::vector<std::uint32_t>& front_pids) const {
  std::lock_guard lock(hosts_mutex_);
  constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  const Host* best = nullptr;
  std::uint64_t best_id = 0;
  std::size_t best_rank = kAbsent;
  for (const auto& [id, host] : hosts_) {
    if (!eligible(host) || host.peer.korvel_profile) continue;
    auto info = info_of(id, host);
    if (!is_usable(info)) continue;
    auto at = std::find(front_pids.begin(), front_pids.end(), host.peer.browser_pid);
    const std::size_t rank = at == front_pids.end() ? kAbsent : static_cast<std::size_t>(at - front_pids.begin());
    bool better = best == nullptr;
    if (!better) {
      if (rank != best_rank) {
        better = rank < best_rank;
      } else if (host.focused_at != best->focused_at) {
        better = host.focused_at && (!best->focused_at || *host.focused_at > *best->focused_at);
      } else {
        better = host.hello_seq > best->hello_seq;
      }
    }
    if (better) {
      best = &host;
      best_id = id;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return info_of(best_id, *best);
}

BrowserHub::BrowserChoice BrowserHub::choose_task_browser(const std::optional<std::string>& task_key,
                                                         const TaskBrowserServices& services) const {
  const std::vector<std::uint32_t> front =
      services.front_window_process_ids ? services.front_window_process_ids() : std::vector<std::uint32_t>{};
  BrowserChoice choice;
  if (auto host = best_host(front)) {
    if (task_key && services.pin_task_to_host) services.pin_task_to_host(*task_key, *host);
    choice.host = std::move(host);
    return choice;
  }
  const auto hosts = list_hosts();
  std::set<std::uint32_t> looked_at;
  for (std::uint32_t pid : front) {
    if (!looked_at.insert(pid).second) continue;
    const bool served = std::any_of(hosts.begin(), hosts.end(), [&](const BrowserHostInfo& host) {
      return host.browser_pid == pid && (host.korvel_profile || is_usable(host));
    });
    if (served) continue;
    if (!services.browser_display_name_of_process) break;
    if (auto name = services.browser_display_name_of_process(pid)) {
      choice.browser_without_extension = std::move(name);
      break;
    }
  }
  if (task_key && services.unpin_task) services.unpin_task(*task_key);
  return choice;
}

bool BrowserHub::claim_extension_reload(const BrowserHostInfo& info) {
  std::lock_guard lock(reload_mutex_);
  return reload_tried_.emplace(info.host_id, info.browser_pid).second;
}

bool BrowserHub::is_usable(const BrowserHostInfo& info) const {
  if (info.protocol > 10) return true;
  std::lock_guard lock(reload_mutex_);
  return !reload_tried_.contains({info.host_id, info.browser_pid});
}

// ---------------------------------------------------------------------------------------------
// Sending

std::expected<SentFrame, std::string> BrowserHub::send_locked(const HostSelector& selector, std::uint64_t id,
                                                             std::string_view op, const json& params) {
  json request = json::object();
  request["id"] = id;
  request["op"] = op;
  request["params"] = params;
  auto frame = host_channel::encode_frame(request, host_channel::kOneMiB);
  if (!frame) return std::unexpected(fmt::format("the {} request is too large for the browser", op));
  std::lock_guard lock(hosts_mutex_);
  std::uint64_t host_id = 0;
  const Host* host = find_host(selector, &host_id);
  if (host == nullptr) return std::unexpected(std::string(kNotConnected));
  const std::uint64_t bytes = frame->size();
  if (host->outgoing == nullptr || host->outgoing->is_closed() || !host->outgoing->push(std::move(*frame)))
    return std::unexpected(std::string(kDisconnected));
  return SentFrame{host->peer.browser, host_id, bytes};
}

std::expected<SentFrame, std::string> BrowserHub::send_frame(const HostSelector& selector, std::uint64_t id,
                                                            std::string_view op, const json& params) {
  return send_locked(selector, id, op, params);
}

void BrowserHub::send_to_host(const HostSelector& selector, std::string_view op, const json& params) {
  auto sent = send_frame(selector, take_request_id(), op, params);
  if (!sent) base::log::warn(kLogTarget, "korvel browser: {} not sent: {}", op, sent.error());
}

std::expected<SentFrame, std::string> BrowserHub::send_and_register(const HostSelector& selector, std::uint64_t id,
                                                                   std::string_view op, const json& params,
                                                                   base::async::OneshotSender<BrowserReply>& reply) {
  std::lock_guard lock(pending_mutex_);  // pending before hosts (send_locked takes hosts)
  auto sent = send_locked(selector, id, op, params);
  if (sent) pending_.insert_or_assign(id, Pending{sent->host_id, std::move(reply)});
  return sent;
}

std::optional<std::uint64_t> BrowserHub::remove_pending(std::uint64_t id) {
  std::optional<Pending> removed;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    removed.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return removed->host_id;
}

std::optional<std::uint64_t> BrowserHub::protocol_of(std::uint64_t host_id) const {
  std::lock_guard lock(hosts_mutex_);
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return std::nullopt;
  return info_of(host_id, it->second).protocol;
}

std::size_t BrowserHub::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::size_t BrowserHub::connected_hosts() const {
  std::lock_guard lock(hosts_mutex_);
  return hosts_.size();
}

// ---------------------------------------------------------------------------------------------
// Intake

std::optional<std::pair<std::string, bool>> BrowserHub::record_hello(std::uint64_t host_id, const json& hello) {
  std::pair<std::string, bool> answer;
  {
    std::lock_guard lock(hosts_mutex_);
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return std::nullopt;
    Host& host = it->second;
    answer = {host.peer.browser, host.hello.has_value()};
    const std::uint64_t seq = hello_counter_.fetch_add(1) + 1;
    host.profile_id.reset();
    if (hello.is_object()) {
      if (auto p = hello.find("profile_id"); p != hello.end() && p->is_string() && valid_profile_id(p->get_ref<const std::string&>()))
        host.profile_id = p->get<std::string>();
      if (focused_window_in(hello)) host.focused_at = clock_.now();
    }
    host.hello = hello;
    host.hello_seq = seq;
  }
  changed_.signal();
  return answer;
}

void BrowserHub::handle_host_message(std::uint64_t host_id, const json& message, std::uint64_t frame_size) {
  if (message.is_object()) {
    if (auto it = message.find("page_cleared"); it != message.end()) {
      if (popups_.cleared) popups_.cleared(*it);
      return;
    }
    if (auto it = message.find("page_popup_seen"); it != message.end()) {
      if (popups_.seen) popups_.seen(*it);
      return;
    }
    if (is_true(message, "focus")) {
      std::lock_guard lock(hosts_mutex_);
      if (auto it = hosts_.find(host_id); it != hosts_.end()) it->second.focused_at = clock_.now();
      return;
    }
    if (is_true(message, "hello")) {
      if (auto recorded = record_hello(host_id, message))
        base::log::info(kLogTarget, "korvel browser: extension in {} {}", recorded->first,
                        recorded->second ? "said hello again" : "said hello");
      return;
    }
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer() &&
                                      (id->is_number_unsigned() || id->get<std::int64_t>() >= 0)) {
      BrowserReply reply;
      if (is_true(message, "ok")) {
        auto result = message.find("result");
        reply.outcome = result == message.end() ? json(nullptr) : *result;
      } else {
        auto error = message.find("error");
        reply.outcome = std::unexpected(error != message.end() && error->is_string()
                                            ? error->get<std::string>()
                                            : std::string("the browser reported an unknown error"));
      }
      if (auto timing = message.find("timing"); timing != message.end()) reply.timing = *timing;
      reply.bytes = frame_size;
      std::optional<Pending> delivered;
      {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(id->get<std::uint64_t>());
        if (it != pending_.end() && it->second.host_id == host_id) {
          delivered.emplace(std::move(it->second));
          pending_.erase(it);
        }
      }
      if (delivered) delivered->reply.send(std::move(reply));
      return;
    }
  }
  base::log::warn(kLogTarget, "korvel browser: message without an id ignored");
}

}  // namespace app_lib::companion_core::korvel_browser::hub
