#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "app_lib/companion_core/korvel_browser/route.hpp"
#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/just_started.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::pinning {

namespace {

using hub::BrowserHostInfo;
using hub::HostSelector;

struct PinTable {
  std::mutex mutex;
  std::map<std::string, HostPin> pins;
  std::mutex waited_mutex;
  std::set<std::uint32_t> waited_in_vain;
  std::mutex services_mutex;
  std::optional<PinningServices> services;
};

PinTable& pins() {
  static PinTable t;
  return t;
}

base::async::Clock& clock_of(const PinningServices& s) { return s.clock ? *s.clock : base::async::real_clock(); }

HostKey key_of(const BrowserHostInfo& host) {
  if (host.profile_id) return *host.profile_id;
  return host.host_id;
}

HostSelector selector_of(const HostKey& key) {
  if (const auto* profile = std::get_if<std::string>(&key)) return HostSelector::Profile(*profile);
  return HostSelector::Host(std::get<std::uint64_t>(key));
}

// Runs a blocking service off the runtime's workers; `fallback` when it is missing or fails.
template <class T>
boost::asio::awaitable<T> blocking_or(std::function<T()> fn, T fallback) {
  if (!fn) co_return fallback;
  std::optional<T> out;
  try {
    auto running = base::async::run_blocking(std::move(fn));
    out = co_await std::move(running);
  } catch (...) {
    out.reset();
  }
  if (!out) co_return fallback;
  co_return std::move(*out);
}

std::optional<HostSelector> selector_of_choice(const BrowserChoice& choice) {
  switch (choice.kind) {
    case BrowserChoice::Kind::unnamed: return std::nullopt;
    case BrowserChoice::Kind::korvel_browser: return HostSelector::KorvelBrowser();
    case BrowserChoice::Kind::named: return HostSelector::Browser(choice.name);
  }
  return std::nullopt;
}

}  // namespace

PinningServices system_services() {
  PinningServices s;
  s.hub = hub::BrowserHub::instance();
  s.front_window_processes = [] {
    auto desktop = platform::desktop::system_desktop();
    return desktop ? front_window_processes(*desktop) : std::vector<std::uint32_t>{};
  };
  s.browser_of_process = [](std::uint32_t pid) -> std::optional<std::string> {
    auto desktop = platform::desktop::system_desktop();
    if (!desktop) return std::nullopt;
    auto path = desktop->process_image_path(pid);
    if (!path) return std::nullopt;
    for (const auto& b : web_browser_windows::registered_browsers())
      if (b.exe == *path) {
        if (const BrowserDescriptor* row = browser_for_executable(*path)) return std::string(row->app_name);
        return b.name;
      }
    return std::nullopt;
  };
  s.started_recently = [](const std::string& name) -> std::optional<std::uint32_t> {
    auto started = windows_browser::browser_just_started(name);
    if (!started.recent) return std::nullopt;
    return started.pid;
  };
  s.extension_state_all_profiles = [](const std::string& name) { return extension_state_in_any_profile(name); };
  s.extension_state_last_profile = [](const std::string& name) { return extension_state_in_last_profile(name); };
  s.korvel_lane_chosen = [] { return settings::read_lane_settings() == settings::Lane::korvel; };
  s.korvel_browser_set_up = [] { return korvel_profile_ready(); };
  s.installed_browser_name = [](const std::string& name) { return web_browser_windows::installed_browser_name(name); };
  s.default_browser_name = []() -> std::optional<std::string> {
    auto id = cached_default_browser_id();
    if (!id) return std::nullopt;
    return std::string(descriptor(*id).app_name);
  };
  return s;
}

void set_services(PinningServices s) {
  std::lock_guard lock(pins().services_mutex);
  pins().services = std::move(s);
}

PinningServices services() {
  std::lock_guard lock(pins().services_mutex);
  if (!pins().services) pins().services = system_services();
  return *pins().services;
}

bool is_korvel_browser_name(std::string_view text) {
  std::string s(base::text::trim_white_space(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "korvel browser" || s.ends_with("(korvel browser)");
}

std::string setup_offer_text(std::string_view n) {
  return fmt::format("offer to set up the Korvel extension in {0}; only if the user agrees, call korvel_app "
                     "{{action:'connect_browser', browser:'{0}'}}",
                     n);
}

std::string not_connected_text(const hub::BrowserHub& hub, const HostSelector& selector) {
  const std::string n = selector.kind == HostSelector::Kind::browser ? selector.text : "that browser";
  std::vector<std::string> names;
  for (const auto& h : hub.list_hosts()) names.push_back(h.browser);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty())
    return fmt::format("No browser is connected to Korvel, so nothing can be done in {}. To work in it, {}.", n,
                       setup_offer_text(n));
  return fmt::format("The Korvel extension is not connected in {0}. Connected: {1}. To work in {0}, {2}.", n,
                     fmt::join(names, ", "), setup_offer_text(n));
}

void pin_host(const std::string& viewer, const BrowserHostInfo& host) {
  PinTable& t = pins();
  const auto now = clock_of(services()).now();
  std::lock_guard lock(t.mutex);
  t.pins[viewer] = HostPin{key_of(host), host.browser, host.korvel_profile, now};
  if (t.pins.size() > kMaxPins) {
    auto oldest = t.pins.begin();
    for (auto it = t.pins.begin(); it != t.pins.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    t.pins.erase(oldest);
  }
}

void unpin(const std::optional<std::string>& viewer) {
  if (!viewer) return;
  std::lock_guard lock(pins().mutex);
  pins().pins.erase(*viewer);
}

std::optional<HostPin> pin_of(const std::string& viewer) {
  std::lock_guard lock(pins().mutex);
  auto it = pins().pins.find(viewer);
  if (it == pins().pins.end()) return std::nullopt;
  return it->second;
}

void pin_to_browser(const hub::BrowserHub& hub, const std::string& viewer, const std::string& browser) {
  auto host = hub.host_info(HostSelector::Browser(browser));
  if (host) pin_host(viewer, *host);
}

void clear_pins() {
  {
    std::lock_guard lock(pins().mutex);
    pins().pins.clear();
  }
  std::lock_guard lock(pins().waited_mutex);
  pins().waited_in_vain.clear();
}

std::size_t pin_count() {
  std::lock_guard lock(pins().mutex);
  return pins().pins.size();
}

std::vector<std::uint32_t> front_window_processes(platform::desktop::Desktop& desktop) {
  auto windows = desktop.top_level_windows();
  if (!windows) return {};
  auto facts = desktop.window_facts(*windows);
  std::vector<std::uint32_t> shown, hidden;
  for (const auto& f : facts) {
    if (!f || !f->visible || f->tool_window || f->no_activate || f->owned || f->shell || f->title.empty()) continue;
    if (f->pid == 0) continue;
    const bool is_hidden = f->iconic || f->cloaked.value_or(false);
    (is_hidden ? hidden : shown).push_back(f->pid);
  }
  shown.insert(shown.end(), hidden.begin(), hidden.end());
  return shown;
}

std::expected<std::optional<BrowserHostInfo>, std::string> repin_browser(const PinningServices& s,
                                                                        const std::optional<HostSelector>& selector,
                                                                        const std::optional<std::string>& viewer) {
  hub::BrowserHub& hub = *s.hub;
  std::optional<HostPin> pin;
  if (viewer) pin = pin_of(*viewer);
  if (pin && pin->korvel_profile) pin.reset();
  std::optional<BrowserHostInfo> chosen;
  if (!selector && pin) {
    chosen = hub.host_info(selector_of(pin->host));
    if (!chosen) {
      unpin(viewer);
      return std::unexpected(fmt::format(
          "The browser this task was working in ({}) is no longer connected to Korvel, so nothing was done. Open the "
          "page again (desktop_interact open:{{url}}).",
          pin->browser));
    }
  } else if (!selector) {
    std::vector<std::uint32_t> order;
    if (hub.list_hosts().size() >= 2 && s.front_window_processes) order = s.front_window_processes();
    chosen = hub.best_host(order);
    if (!chosen) return std::optional<BrowserHostInfo>{};
  } else {
    chosen = hub.host_info(*selector);
    if (!chosen) return std::unexpected(not_connected_text(hub, *selector));
  }
  if (viewer) pin_host(*viewer, *chosen);
  return chosen;
}

Offer offer_setup(const PinningServices& s, std::string_view browser) {
  auto id = find_browser_by_name(browser);
  if (!id) return Offer::not_offered;
  const BrowserDescriptor& row = descriptor(*id);
  if (!row.windows_exe || row.publishers.empty()) return Offer::not_offered;
  if (s.hub && s.hub->is_browser_disconnected(row.app_name)) return Offer::disconnected_by_user;
  if (!s.emit_offer || !s.emit_offer(text_form(*id))) return Offer::not_offered;
  return Offer::offered;
}

boost::asio::awaitable<ExtensionState> extension_state(std::string browser) {
  auto s = services();
  auto reader = s.extension_state_last_profile;
  std::function<ExtensionState()> read;
  if (reader) read = [reader, browser] { return reader(browser); };
  ExtensionState state = co_await blocking_or<ExtensionState>(std::move(read), ExtensionState::absent);
  co_return state;
}

boost::asio::awaitable<std::pair<bool, std::optional<std::string>>> front_or_default_browser(
    std::optional<std::string> viewer) {
  auto s = services();
  using Found = std::optional<std::pair<bool, std::string>>;
  std::function<Found()> look = [s, viewer]() -> Found {
    hub::BrowserHub::TaskBrowserServices task_services;
    task_services.front_window_process_ids = s.front_window_processes;
    task_services.browser_display_name_of_process = s.browser_of_process;
    task_services.pin_task_to_host = [](const std::string& v, const BrowserHostInfo& host) { pin_host(v, host); };
    task_services.unpin_task = [](const std::string& v) { unpin(v); };
    auto choice = s.hub->choose_task_browser(viewer, task_services);
    if (choice.host) return std::pair{true, choice.host->browser};
    if (choice.browser_without_extension) return std::pair{false, *choice.browser_without_extension};
    return std::nullopt;
  };
  Found found = co_await blocking_or<Found>(std::move(look), std::nullopt);
  if (found) co_return std::pair{found->first, std::optional<std::string>(found->second)};
  std::function<std::optional<std::string>()> fallback = s.default_browser_name;
  std::optional<std::string> name = co_await blocking_or<std::optional<std::string>>(std::move(fallback), std::nullopt);
  co_return std::pair{false, name};
}

namespace {

// Builds the pin of a choice (and records it with a task when asked).
BrowserPin build_pin(const PinningServices& s, const std::optional<std::string>& viewer,
                     const std::optional<std::string>& task, const std::optional<std::string>& requested,
                     const std::optional<std::string>& chosen, bool from_host, bool korvel_lane, bool store) {
  BrowserPin pin;
  pin.browser = chosen;
  if (korvel_lane && (!requested || is_korvel_browser_name(*requested))) pin.route = RouteKind::korvel_profile;
  else if (from_host) pin.route = RouteKind::extension;
  else pin.route = RouteKind::accessibility;
  if (!store) return pin;
  if (pin.route == RouteKind::accessibility && chosen) {
    const BrowserDescriptor* row = find_browser(*chosen);
    if (row && row->windows_exe && row->windows_data) {
      pin.extension_missing = offer_setup(s, *chosen) != Offer::disconnected_by_user;
    }
  }
  if (task) route::record_route(route::new_route(viewer, *task), {requested, chosen, pin.route, pin.extension_missing});
  return pin;
}

}  // namespace

boost::asio::awaitable<std::expected<BrowserPin, std::string>> resolve_pin(BrowserChoice choice,
                                                                           std::optional<std::string> viewer,
                                                                           std::optional<std::string> task,
                                                                           bool store_route) {
  auto s = services();
  hub::BrowserHub& hub = *s.hub;
  const std::optional<std::string> requested = choice.requested_name();
  const std::optional<HostSelector> selector = selector_of_choice(choice);

  if (auto stored = route::stored_route(viewer, task, requested, store_route)) {
    if (stored->moved_to_extension && stored->browser && viewer) pin_to_browser(hub, *viewer, *stored->browser);
    co_return *stored;
  }

  // A browser started moments ago gets the time to connect its extension.
  if (choice.kind == BrowserChoice::Kind::named && !hub.has_host(*selector) &&
      !hub.is_browser_disconnected(choice.name)) {
    const std::string name = choice.name;
    auto recent_fn = s.started_recently;
    std::function<std::optional<std::uint32_t>()> recent;
    if (recent_fn) recent = [recent_fn, name] { return recent_fn(name); };
    std::optional<std::uint32_t> pid =
        co_await blocking_or<std::optional<std::uint32_t>>(std::move(recent), std::nullopt);
    bool waited_before = false;
    if (pid) {
      std::lock_guard lock(pins().waited_mutex);
      waited_before = pins().waited_in_vain.contains(*pid);
    }
    if (pid && !waited_before) {
      auto all_fn = s.extension_state_all_profiles;
      std::function<ExtensionState()> read_all;
      if (all_fn) read_all = [all_fn, name] { return all_fn(name); };
      ExtensionState state = co_await blocking_or<ExtensionState>(std::move(read_all), ExtensionState::absent);
      if (state == ExtensionState::on) {
        auto waiting = hub::wait_for_host(s.hub, s.host_wait, *selector);
        const bool connected = co_await std::move(waiting);
        if (!connected) {
          std::lock_guard lock(pins().waited_mutex);
          pins().waited_in_vain.insert(*pid);
        }
        base::log::info(kLogTarget, "korvel browser: waited for a just-started browser to connect, connected={}",
                        connected);
      }
    }
  }

  auto set_up_fn = s.korvel_browser_set_up;
  auto korvel_ready = [&]() -> boost::asio::awaitable<bool> {
    if (hub.has_host(HostSelector::KorvelBrowser())) co_return true;
    std::function<bool()> check = set_up_fn;
    const bool set_up = co_await blocking_or<bool>(std::move(check), false);
    co_return set_up;
  };

  bool korvel_lane = false;
  if (choice.kind == BrowserChoice::Kind::korvel_browser) {
    if (!co_await korvel_ready()) co_return std::unexpected(std::string(kKorvelNotSetUp));
    korvel_lane = true;
  } else {
    std::function<bool()> lane_check = s.korvel_lane_chosen;
    const bool chosen_lane = co_await blocking_or<bool>(std::move(lane_check), false);
    if (chosen_lane) korvel_lane = co_await korvel_ready();
  }

  std::optional<std::string> chosen;
  bool from_host = false;
  if (choice.kind == BrowserChoice::Kind::named) {
    auto host = hub.host_info(*selector);
    if (host && hub.is_usable(*host)) {
      chosen = choice.name;
      from_host = true;
    } else {
      const std::string name = choice.name;
      auto lookup_fn = s.installed_browser_name;
      using Looked = std::optional<std::expected<std::string, std::string>>;
      std::function<Looked()> lookup;
      if (lookup_fn) lookup = [lookup_fn, name]() -> Looked { return lookup_fn(name); };
      Looked looked = co_await blocking_or<Looked>(std::move(lookup), std::nullopt);
      if (!looked) co_return std::unexpected(std::string(kLookupStopped));
      if (!*looked) co_return std::unexpected(looked->error());
      chosen = **looked;
    }
  } else if (choice.kind == BrowserChoice::Kind::unnamed && !korvel_lane) {
    auto found = co_await front_or_default_browser(viewer);
    from_host = found.first;
    chosen = found.second;
  }
  co_return build_pin(s, viewer, task, requested, chosen, from_host, korvel_lane, store_route);
}

}  // namespace app_lib::companion_core::korvel_browser::pinning
