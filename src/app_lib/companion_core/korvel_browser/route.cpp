#include "app_lib/companion_core/korvel_browser/route.hpp"

#include <map>
#include <mutex>

#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::korvel_browser {

std::string_view route_kind_text(RouteKind kind) {
  switch (kind) {
    case RouteKind::extension: return "extension";
    case RouteKind::korvel_profile: return "korvel_profile";
    case RouteKind::apple_events: return "apple_events";
    case RouteKind::accessibility: return "accessibility";
  }
  return "extension";
}

std::optional<RouteKind> parse_route_kind(std::string_view text) {
  for (auto k : {RouteKind::extension, RouteKind::korvel_profile, RouteKind::apple_events, RouteKind::accessibility})
    if (route_kind_text(k) == text) return k;
  return std::nullopt;
}

std::optional<std::string> BrowserChoice::requested_name() const {
  switch (kind) {
    case Kind::unnamed: return std::nullopt;
    case Kind::korvel_browser: return std::string(kKorvelBrowserName);
    case Kind::named: return name;
  }
  return std::nullopt;
}

std::chrono::seconds operation_budget(std::string_view action) {
  if (action == "act") return std::chrono::seconds(120);
  if (action == "open") return std::chrono::seconds(60);
  return std::chrono::seconds(30);
}

}  // namespace app_lib::companion_core::korvel_browser

namespace app_lib::companion_core::korvel_browser::route {

namespace {

struct Entry {
  std::optional<std::string> requested_browser;
  std::optional<std::string> browser;
  std::optional<std::string> fallback_browser;  // the name the apple_events way looks up
  bool extension_fallback = false;              // a failed korvel_profile way moves to the extension
  bool apple_events_allowed = false;
  bool probed = false;                          // the browser's extension answered the probe
  bool extension_missing = false;
  base::async::Clock::TimePoint changed_at{};
  bool switched = false;
  bool checked = false;
  RouteKind mode = RouteKind::extension;
  std::optional<RouteKind> return_mode;
};

struct Table {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Entry> entries;
  RouteServices services;
};

Table& table() {
  static Table t;
  return t;
}

base::async::Clock& clock_of(const RouteServices& s) { return s.clock ? *s.clock : base::async::real_clock(); }

bool desktop_kind(RouteKind k) { return k == RouteKind::apple_events || k == RouteKind::accessibility; }

bool served_row(const std::string& name) {
  const BrowserDescriptor* row = find_browser(name);
  return row && is_served(*row);
}

bool ready(const RouteServices& s, const std::string& name) { return s.extension_ready && s.extension_ready(name); }

// The decision of an entry, with needs_extension worked out once per route. Table lock held.
RouteDecision decision_of(Entry& e, const RouteServices& s) {
  RouteDecision d{e.browser, false, false, e.mode};
  if (!e.checked && e.browser && desktop_kind(e.mode) && served_row(*e.browser)) {
    e.checked = true;
    const bool offered = s.offer_setup ? s.offer_setup(*e.browser) : true;
    d.needs_extension = offered;
  }
  return d;
}

Entry* find(Table& t, const std::optional<std::string>& viewer, const std::optional<std::string>& task) {
  if (!task) return nullptr;
  auto it = t.entries.find({viewer.value_or(""), *task});
  return it == t.entries.end() ? nullptr : &it->second;
}

}  // namespace

void set_route_services(RouteServices services) {
  std::lock_guard lock(table().mutex);
  table().services = std::move(services);
}

RouteKey new_route(const std::optional<std::string>& viewer, const std::string& task) {
  return {viewer.value_or(""), task};
}

void record_route(const RouteKey& key, NewRoute route) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Entry e;
  e.requested_browser = std::move(route.requested_browser);
  e.browser = std::move(route.browser);
  e.mode = route.kind;
  e.extension_missing = route.extension_missing;
  e.changed_at = clock_of(t.services).now();
  t.entries[{key.viewer, key.task}] = std::move(e);
  if (t.entries.size() > kMaxRoutes) {
    auto oldest = t.entries.begin();
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
      if (it->second.changed_at < oldest->second.changed_at) oldest = it;
    t.entries.erase(oldest);
  }
}

std::optional<BrowserPin> stored_route(const std::optional<std::string>& viewer, const std::optional<std::string>& task,
                                       const std::optional<std::string>& requested, bool store_route) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Entry* e = find(t, viewer, task);
  if (!e) return std::nullopt;
  if (requested && (!e->requested_browser || !ascii_equal_ignoring_case(*e->requested_browser, *requested)))
    return std::nullopt;
  e->changed_at = clock_of(t.services).now();
  BrowserPin pin{e->browser, e->mode, e->extension_missing, false};
  if (store_route && !e->switched && desktop_kind(e->mode) && e->browser && find_browser(*e->browser) &&
      ready(t.services, *e->browser)) {
    base::log::info(kLogTarget, "korvel browser: task route {} moves to the extension that connected",
                    route_kind_text(e->mode));
    e->return_mode = e->mode;
    e->mode = RouteKind::extension;
    e->extension_fallback = true;
    pin.route = RouteKind::extension;
    pin.moved_to_extension = true;
  }
  return pin;
}

std::optional<RouteDecision> next_route(const std::optional<std::string>& viewer, const std::optional<std::string>& task,
                                        RouteKind failed) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Entry* e = find(t, viewer, task);
  if (!e) return std::nullopt;
  if (e->switched) {
    if (failed == e->mode) return std::nullopt;
    return decision_of(*e, t.services);
  }
  if (failed != e->mode) return std::nullopt;
  auto after_extension = [&]() -> RouteKind {
    if (e->fallback_browser && e->apple_events_allowed) {
      const BrowserDescriptor* row = find_browser(*e->fallback_browser);
      if (row && (row->id == BrowserId::safari || e->probed)) return RouteKind::apple_events;
    }
    return RouteKind::accessibility;
  };
  RouteKind next;
  switch (failed) {
    case RouteKind::extension: next = e->return_mode ? *e->return_mode : after_extension(); break;
    case RouteKind::korvel_profile: next = e->extension_fallback ? RouteKind::extension : after_extension(); break;
    case RouteKind::apple_events: next = RouteKind::accessibility; break;
    case RouteKind::accessibility: return std::nullopt;
  }
  base::log::info(kLogTarget, "korvel browser: task route {} failed, switching to {}", route_kind_text(failed),
                  route_kind_text(next));
  e->mode = next;
  e->switched = true;
  e->changed_at = clock_of(t.services).now();
  return decision_of(*e, t.services);
}

std::optional<RouteDecision> route_for_setup(const std::optional<std::string>& viewer, const std::string& task,
                                             const std::optional<std::string>& browser, bool extension_connected) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Entry* e = find(t, viewer, task);
  if (!e) return std::nullopt;
  if (browser && (!e->requested_browser || !ascii_equal_ignoring_case(*e->requested_browser, *browser)))
    return std::nullopt;
  const bool can_move = !e->switched && desktop_kind(e->mode) && e->browser && served_row(*e->browser) &&
                        ready(t.services, *e->browser);
  if (!extension_connected) return RouteDecision{e->browser, false, false, can_move ? RouteKind::extension : e->mode};
  bool moved = false;
  if (can_move) {
    base::log::info(kLogTarget, "korvel browser: task route {} moves to the extension that connected",
                    route_kind_text(e->mode));
    e->return_mode = e->mode;
    e->mode = RouteKind::extension;
    e->extension_fallback = true;
    moved = true;
  }
  e->changed_at = clock_of(t.services).now();
  RouteDecision d = decision_of(*e, t.services);
  d.moved_to_extension = moved;
  return d;
}

void note_extension_probe(const std::optional<std::string>& viewer, const std::optional<std::string>& task, bool probe) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Entry* e = find(t, viewer, task);
  if (e && !e->switched && e->mode == RouteKind::extension) e->probed = probe;
}

void note_profile_probe(const std::optional<std::string>& viewer, const std::optional<std::string>& task, bool from_host,
                        bool probe, const std::optional<std::string>& name) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Entry* e = find(t, viewer, task);
  if (!e || e->switched || e->mode != RouteKind::korvel_profile) return;
  e->extension_fallback = from_host;
  e->probed = probe;
  e->browser = name;
  e->fallback_browser = name;
}

std::string install_hint(const std::string& b, ExtensionState state) {
  std::string first, second;
  switch (state) {
    case ExtensionState::absent:
      first = "adding the Korvel extension to " + b + " makes browser work faster.";
      second = "Korvel sets it up from Connect on " + b +
               "'s row in Settings > Plugins > Connections > Browsers, and may offer it in a notice.";
      break;
    case ExtensionState::disabled:
      first = "the Korvel extension in " + b + " is off; turned back on in " + b +
              "'s extensions list, it makes browser work faster.";
      second = "Connect on " + b + "'s row in Settings > Plugins > Connections > Browsers walks them through it.";
      break;
    case ExtensionState::turned_off:
      first = "the Korvel extension is turned off in " + b + "'s extensions list; turned back on, it makes browser work faster.";
      second = "Connect on " + b + "'s row in Settings > Plugins > Connections > Browsers walks them through it.";
      break;
    case ExtensionState::on:
      first = "the Korvel extension in " + b + " is on but not connected, or out of date; connected, it makes browser work faster.";
      second = "Connect on " + b + "'s row in Settings > Plugins > Connections > Browsers checks it.";
      break;
  }
  return "Tell the user once: " + first + " " + second + " If they want it now, korvel_app connect_browser sets it up.";
}

boost::asio::awaitable<nlohmann::json> resolve_route(RouteDecision decision) {
  std::optional<ExtensionState> state;
  if (decision.browser && decision.needs_extension) {
    std::function<ExtensionState(const std::string&)> reader;
    {
      std::lock_guard lock(table().mutex);
      reader = table().services.extension_state;
    }
    const std::string browser = *decision.browser;
    auto read = [reader, browser] { return reader ? reader(browser) : ExtensionState::absent; };
    try {
      state = co_await base::async::run_blocking(std::move(read));
    } catch (...) {
      state = ExtensionState::absent;
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["route"] = route_kind_text(decision.kind);
  out["delegate"] = "desktop_interact";
  if (decision.browser) out["browser"] = *decision.browser;
  if (state) out["install_hint"] = install_hint(*decision.browser, *state);
  co_return out;
}

std::size_t route_count() {
  std::lock_guard lock(table().mutex);
  return table().entries.size();
}

void clear_routes() {
  std::lock_guard lock(table().mutex);
  table().entries.clear();
}

}  // namespace app_lib::companion_core::korvel_browser::route
