#include "app_lib/companion_core/korvel_browser/connections.hpp"

#include <unistd.h>

#include <cmath>

#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::connections {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

Readiness score(const hub::BrowserHub& hub, const hub::BrowserHostInfo& host) {
  if (host.protocol < 11) return Readiness::outdated;
  return hub_hello::consent_given(hub, host) ? Readiness::consent : Readiness::no_consent;
}

void keep_best(std::optional<Readiness>& best, Readiness r) {
  if (!best || static_cast<int>(r) > static_cast<int>(*best)) best = r;
}

std::optional<double> number_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool bounds_fit(const HelloWindow& h, const WindowHashes& d) {
  auto near = [](double a, double b) { return std::fabs(a - b) <= 8.0; };
  return near(h.left, d.left) && near(h.top, d.top) && near(h.left + h.width, d.left + d.width) &&
         near(h.top + h.height, d.top + d.height);
}

bool title_fits(const HelloWindow& h, const WindowHashes& d) {
  if (!h.title_hash) return false;
  for (const auto& hash : d.title_hashes)
    if (hash == *h.title_hash) return true;
  return false;
}

bool only_white(std::string_view text) { return base::text::trim_white_space(text).empty(); }

awaitable<void> pause(base::async::Clock& clock, std::chrono::milliseconds d) { co_await clock.sleep_for(d); }

}  // namespace

std::string_view text_form(ExtensionStatus status) {
  switch (status) {
    case ExtensionStatus::connected: return "connected";
    case ExtensionStatus::consent: return "consent";
    case ExtensionStatus::outdated: return "outdated";
    case ExtensionStatus::installed: return "installed";
    case ExtensionStatus::disabled: return "disabled";
    case ExtensionStatus::turned_off: return "turned_off";
    case ExtensionStatus::missing: return "missing";
    case ExtensionStatus::disconnected: return "disconnected";
  }
  return "missing";
}

ExtensionStatus status_of(Readiness readiness) {
  switch (readiness) {
    case Readiness::consent: return ExtensionStatus::connected;
    case Readiness::no_consent: return ExtensionStatus::consent;
    case Readiness::outdated: return ExtensionStatus::outdated;
  }
  return ExtensionStatus::outdated;
}

ExtensionStatus status_of(ExtensionState state) {
  switch (state) {
    case ExtensionState::absent: return ExtensionStatus::missing;
    case ExtensionState::disabled: return ExtensionStatus::disabled;
    case ExtensionState::turned_off: return ExtensionStatus::turned_off;
    case ExtensionState::on: return ExtensionStatus::installed;
  }
  return ExtensionStatus::missing;
}

BrowserPresence browser_presence(const BrowserDescriptor& row, const hub::BrowserHub& hub) {
  BrowserPresence out;
  if (row.id != BrowserId::safari && is_served_here(row))
    for (const BrowserDescriptor* installed : installed_browsers())
      if (installed->id == row.id) out.installed = true;
  out.turned_off = hub.is_browser_disconnected(row.app_name);
  return out;
}

nlohmann::ordered_json to_json(const BrowserConnection& c) {
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  for (const auto& w : c.windows)
    windows.push_back({{"extension_window", w.extension_window}, {"window_id", w.window_id}, {"focused", w.focused}});
  nlohmann::ordered_json out;
  out["id"] = c.host.host_id;
  out["browser"] = c.host.browser;
  out["program"] = c.host.exe_path;
  out["pid"] = c.host.browser_pid;
  out["profile_id"] = c.host.profile_id ? nlohmann::ordered_json(*c.host.profile_id) : nullptr;
  out["korvel_profile"] = c.host.korvel_profile;
  out["extension_version"] = c.host.version ? nlohmann::ordered_json(*c.host.version) : nullptr;
  out["protocol"] = c.host.protocol;
  out["windows"] = std::move(windows);
  return out;
}

std::optional<Readiness> connections_readiness(const hub::BrowserHub& hub, const std::vector<BrowserConnection>& list) {
  std::optional<Readiness> best;
  for (const auto& c : list)
    if (!c.host.korvel_profile) keep_best(best, score(hub, c.host));
  return best;
}

std::optional<Readiness> korvel_profile_readiness(const hub::BrowserHub& hub,
                                                  const std::vector<hub::BrowserHostInfo>& hosts) {
  std::optional<Readiness> best;
  for (const auto& h : hosts)
    if (h.korvel_profile) keep_best(best, score(hub, h));
  return best;
}

WindowLister system_window_lister() {
  return []() -> std::expected<std::vector<DesktopWindowInfo>, std::string> {
    auto desktop = platform::desktop::system_desktop();
    if (!desktop) return std::unexpected(std::string("no desktop is available"));
    auto handles = desktop->top_level_windows();
    if (!handles) return std::unexpected(handles.error());
    auto facts = desktop->window_facts(*handles);
    std::vector<DesktopWindowInfo> out;
    for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
      if (!facts[i] || !facts[i]->frame || facts[i]->pid == static_cast<std::uint32_t>(::getpid())) continue;
      const auto& f = *facts[i]->frame;
      const double width = static_cast<double>(f.right) - f.left, height = static_cast<double>(f.bottom) - f.top;
      if (width <= 20 || height <= 20) continue;
      out.push_back({std::to_string((*handles)[i]), facts[i]->pid, facts[i]->title, static_cast<double>(f.left),
                     static_cast<double>(f.top), width, height});
    }
    return out;
  };
}

std::vector<std::string> title_pieces(std::string_view title) {
  std::vector<std::string> pieces = {std::string(title)};
  for (std::string_view separator : {" - ", " \u2013 ", " \u2014 "}) {
    for (auto at = title.find(separator); at != std::string_view::npos; at = title.find(separator, at + 1))
      pieces.emplace_back(title.substr(0, at));
  }
  std::erase_if(pieces, [](const std::string& p) { return only_white(p); });
  return pieces;
}

std::vector<std::string> hash_title_pieces(std::string_view title, std::string_view salt) {
  std::vector<std::string> out;
  if (salt.empty()) return out;
  for (const auto& piece : title_pieces(title)) out.push_back(desktop_browser_tabs::sha256_hex(salt, piece));
  return out;
}

std::vector<HelloWindow> read_hello_windows(const json& windows) {
  std::vector<HelloWindow> out;
  if (!windows.is_array()) return out;
  std::size_t looked = 0;
  for (const json& w : windows) {
    if (looked++ == 64) break;
    if (!w.is_object()) continue;
    auto id = w.find("id");
    if (id == w.end() || !id->is_number_integer()) continue;
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    auto l = number_of(w, "left"), t = number_of(w, "top"), wd = number_of(w, "width"), h = number_of(w, "height");
    if (!l || !t || !wd || !h) continue;
    HelloWindow hw{id->get<std::int64_t>(), *l, *t, *wd, *h, false, std::nullopt};
    if (auto f = w.find("focused"); f != w.end() && f->is_boolean()) hw.focused = f->get<bool>();
    if (auto th = w.find("title_hash"); th != w.end() && th->is_string() && th->get_ref<const std::string&>().size() == 64)
      hw.title_hash = th->get<std::string>();
    out.push_back(std::move(hw));
  }
  return out;
}

std::vector<ConnectionWindow> match_windows(const std::vector<HelloWindow>& hello,
                                            const std::vector<WindowHashes>& desktop, bool shared_process) {
  std::vector<bool> hello_taken(hello.size()), desktop_taken(desktop.size());
  std::vector<ConnectionWindow> out;
  using Test = bool (*)(const HelloWindow&, const WindowHashes&);
  const Test both = [](const HelloWindow& h, const WindowHashes& d) { return bounds_fit(h, d) && title_fits(h, d); };
  std::vector<Test> passes = {both};
  if (!shared_process) {
    passes.push_back(&bounds_fit);
    passes.push_back(&title_fits);
  }
  for (Test test : passes) {
    std::vector<std::pair<std::size_t, std::size_t>> candidates;
    for (std::size_t h = 0; h < hello.size(); ++h)
      for (std::size_t d = 0; d < desktop.size(); ++d)
        if (!hello_taken[h] && !desktop_taken[d] && test(hello[h], desktop[d])) candidates.emplace_back(h, d);
    for (const auto& [h, d] : candidates) {
      bool alone = true;
      for (const auto& [h2, d2] : candidates)
        if ((h2 == h) != (d2 == d)) alone = false;
      if (!alone) continue;
      hello_taken[h] = desktop_taken[d] = true;
      out.push_back({hello[h].id, desktop[d].window_id, hello[h].focused});
    }
  }
  return out;
}

awaitable<std::expected<HostWindows, std::string>> read_host_windows(std::shared_ptr<hub::BrowserHub> hub,
                                                                   hub::BrowserHostInfo host, WindowLister lister) {
  auto asking = hub::request(hub, std::chrono::seconds(5), json::object(), hub::HostSelector::Host(host.host_id), "hello");
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  std::string salt;
  if (reply->is_object())
    if (auto s = reply->find("title_salt"); s != reply->end() && s->is_string()) salt = s->get<std::string>();
  auto listing = [lister] {
    return lister ? lister() : std::expected<std::vector<DesktopWindowInfo>, std::string>(std::vector<DesktopWindowInfo>{});
  };
  auto windows = co_await base::async::run_blocking(std::move(listing));
  if (!windows) co_return std::unexpected(windows.error());
  HostWindows out;
  for (const auto& other : hub->list_hosts())
    if (other.host_id != host.host_id && other.browser_pid == host.browser_pid) out.shared_process = true;
  for (const auto& w : *windows) {
    if (w.pid != host.browser_pid) continue;
    out.desktop_windows.push_back({w.window_id, hash_title_pieces(w.title, salt), w.left, w.top, w.width, w.height});
  }
  if (reply->is_object())
    if (auto it = reply->find("windows"); it != reply->end()) out.hello_windows = read_hello_windows(*it);
  co_return out;
}

awaitable<std::vector<ConnectionWindow>> connection_windows(std::shared_ptr<hub::BrowserHub> hub,
                                                            hub::BrowserHostInfo host, WindowLister lister) {
  auto first_reading = read_host_windows(hub, host, lister);
  auto first = co_await std::move(first_reading);
  if (!first) {
    base::log::debug(kBridgeLogTarget, "korvel browser: windows of {}: {}", host.browser, first.error());
    co_return std::vector<ConnectionWindow>{};
  }
  auto pairs = match_windows(first->hello_windows, first->desktop_windows, first->shared_process);
  if (pairs.size() >= first->hello_windows.size() || pairs.size() >= first->desktop_windows.size()) co_return pairs;
  co_await pause(hub->clock(), std::chrono::milliseconds(250));
  auto second_reading = read_host_windows(hub, host, lister);
  auto second = co_await std::move(second_reading);
  if (!second) co_return pairs;
  auto again = match_windows(second->hello_windows, second->desktop_windows, second->shared_process);
  co_return again.size() >= pairs.size() ? again : pairs;
}

}  // namespace app_lib::companion_core::korvel_browser::connections
