#include "app_lib/companion_core/korvel_browser/open.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "base/async/runtime.hpp"

namespace app_lib::companion_core::korvel_browser::open {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using tabs::TabRecord;
using Reply = std::expected<json, std::string>;
namespace ops = operations;

struct WebUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // explicit and not the default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  WebUrl out;
  out.scheme = lower_ascii(std::string(parsed->scheme()));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  if (!parsed->has_authority()) return std::nullopt;
  out.host = lower_ascii(parsed->host());
  if (parsed->has_port()) {
    const auto port = parsed->port_number();
    if (parsed->port().empty()) {
      // "host:" names no port.
    } else if (port == 0 && parsed->port() != "0") {
      return std::nullopt;  // beyond 65535
    } else if (port != (out.scheme == "https" ? 443 : 80)) {
      out.port = port;
    }
  }
  out.path = parsed->path();
  if (out.path.empty()) out.path = "/";
  if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out.fragment = std::string(parsed->encoded_fragment());
  return out;
}

std::string path_key_of(const WebUrl& url) {
  std::string key = url.path;
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (url.query && !url.query->empty()) key += "?" + *url.query;
  if (url.fragment && !url.fragment->empty()) key += "#" + *url.fragment;
  return key;
}

std::optional<std::string> site_key_of(const WebUrl& url) {
  if (url.host == "www.") return std::nullopt;
  std::string host = url.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "www.") return std::nullopt;
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty()) return std::nullopt;
  if (url.port) return fmt::format("{}:{}", host, *url.port);
  return host;
}

bool is_web_page(std::string_view url) { return parse_web_url(url).has_value(); }

Reply fail(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::int64_t> int_tab_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("tab_id");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// The result when the page did not answer its read in time.
json opened_but_unread(const OperationContext& context, const ops::TabState& state, const std::string& url,
                       json result) {
  ops::remember_session_tab(context.owner_key, state.tab_id, "", url);
  if (!result.contains("in_front")) result["in_front"] = false;
  result["url"] = url;
  result["still_loading"] = true;
  result["unread"] = kUnread;
  ops::finish(context, state, result);
  return result;
}

std::uint64_t settle_budget_ms(const OperationContext& context) {
  base::async::Clock& clock = context.clock ? *context.clock : base::async::real_clock();
  const auto now = clock.now();
  if (now >= context.deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline - now);
  if (left < std::chrono::seconds(10)) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>((left - std::chrono::seconds(10)).count()), 20000);
}

}  // namespace

std::optional<std::string> site_key(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  return site_key_of(*parsed);
}

std::optional<std::string> path_key(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  return path_key_of(*parsed);
}

std::optional<std::string> page_key(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  auto site = site_key_of(*parsed);
  if (!site) return std::nullopt;
  return *site + path_key_of(*parsed);
}

bool is_site_root(std::string_view url) {
  auto parsed = parse_web_url(url);
  return parsed && path_key_of(*parsed).empty();
}

bool same_page(std::string_view a, std::string_view b) {
  auto ka = page_key(a), kb = page_key(b);
  return ka && kb && *ka == *kb;
}

const TabRecord* find_site_tab(const std::vector<TabRecord>& list, std::string_view url, const ops::TabState& state) {
  const auto key = site_key(url);
  if (!key) return nullptr;
  std::vector<const TabRecord*> candidates;
  for (const auto& t : list) {
    const bool mine = state.tab_id && *state.tab_id == t.id;
    if (t.popup || (t.picked && !mine)) continue;
    if (site_key(t.url) == key) candidates.push_back(&t);
  }
  for (const TabRecord* t : candidates)
    if (state.tab_id && *state.tab_id == t->id) return t;
  for (const TabRecord* t : candidates)
    if (t->active) return t;
  return candidates.empty() ? nullptr : candidates.front();
}

bool session_tab_is_blank(const std::vector<TabRecord>& list, const ops::TabState& state) {
  if (!state.tab_id) return false;
  for (const auto& t : list)
    if (t.id == *state.tab_id) return !t.popup && !is_web_page(t.url);
  return false;
}

std::optional<std::string> tab_position(const std::vector<TabRecord>& list, const ops::TabState& state) {
  if (list.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool wanted = state.tab_id ? list[i].id == *state.tab_id : list[i].active;
    if (wanted) return fmt::format("{} of {}", i + 1, list.size());
  }
  return std::nullopt;
}

bool is_timeout_error(std::string_view text) {
  return text.starts_with("the browser did not answer within") || text.starts_with("out of time");
}

awaitable<Reply> open_operation(json params, std::shared_ptr<OperationContext> context) {
  auto url_it = params.find("url");
  if (url_it == params.end() || !url_it->is_string()) co_return fail("url is required");
  const std::string url = url_it->get<std::string>();
  const std::string scheme = lower_ascii(url.substr(0, url.find(':')));
  if (scheme != "http" && scheme != "https") co_return fail("only http and https pages can be opened");
  std::optional<bool> new_tab;
  if (auto it = params.find("new_tab"); it != params.end() && it->is_boolean()) new_tab = it->get<bool>();
  auto front_it = params.find("front");
  const bool front = front_it != params.end() && front_it->is_boolean() && front_it->get<bool>();

  ops::TabState state = ops::new_tab_state(*context);
  bool already_open = false;
  // 1. The tab.
  if (new_tab == true) {
    state.tab_id.reset();
    auto creating = ops::send(context, "new_tab", json::object());
    auto created = co_await std::move(creating);
    if (!created) co_return fail(created.error());
    page_view::read_page_document(state, std::move(*created));
  } else if (!new_tab) {
    auto listing = tabs::tabs_field(context->hub, context);
    auto list = co_await std::move(listing);
    if (!list) co_return fail(list.error());
    if (const TabRecord* found = find_site_tab(*list, url, state)) {
      if (!found->active) {
        auto activating = ops::send(context, "activate_tab", {{"id", found->id}});
        auto activated = co_await std::move(activating);
        if (!activated) co_return fail(activated.error());
      }
      state.tab_id = found->id;
      already_open = is_site_root(url) || same_page(found->url, url);
    } else {
      auto taking = ops::send(context, "take_users_tab", {{"url", url}, {"any_page", is_site_root(url)}});
      auto taken = co_await std::move(taking);
      if (!taken) co_return fail(taken.error());
      if (auto handed = int_tab_of(*taken)) {
        state.tab_id = *handed;
        already_open = true;
      } else if (!session_tab_is_blank(*list, state)) {
        state.tab_id.reset();
        auto creating = ops::send(context, "new_tab", json::object());
        auto created = co_await std::move(creating);
        if (!created) co_return fail(created.error());
        page_view::read_page_document(state, std::move(*created));
      }
    }
  }
  // 2. In front now, when the tab is known.
  json result = json::object();
  if (front && state.tab_id) {
    auto bringing = ops::bring_forward(context, *state.tab_id);
    result.update(co_await std::move(bringing));
  }
  // 3. The page.
  if (!already_open) {
    json navigate = json{{"url", url}};
    auto policy = [p = std::move(navigate)]() mutable { return popups::popup_policy(std::move(p)); };
    navigate = co_await base::async::run_blocking(std::move(policy));
    auto going = ops::send(context, "navigate", ops::with_tab_id(state, navigate));
    auto went = co_await std::move(going);
    if (!went && ops::is_lost_tab_error(went.error()) && new_tab != true && state.tab_id) {
      ops::forget_session_tab(context->owner_key);
      state.tab_id.reset();
      result = json::object();
      auto again = ops::send(context, "navigate", navigate);
      went = co_await std::move(again);
    }
    if (!went) co_return fail(went.error());
    page_view::read_page_document(state, std::move(*went));
  }
  // 4. In front, when that waited for the tab.
  if (front && result.empty() && state.tab_id) {
    auto bringing = ops::bring_forward(context, *state.tab_id);
    result.update(co_await std::move(bringing));
  }
  // 5. Settled.
  json settle = {{"max_ms", settle_budget_ms(*context)}, {"leave_blank", true}};
  auto settling = ops::send(context, "settle", ops::with_tab_id(state, std::move(settle)));
  auto settled = co_await std::move(settling);
  if (!settled) co_return fail(settled.error());
  json settle_reply = page_view::read_page_document(state, std::move(*settled));
  // 6-8. Read once.
  auto snapping = ops::send(context, "snapshot", ops::with_tab_id(state, json::object()));
  auto snap = co_await std::move(snapping);
  if (!snap) {
    if (state.tab_id && is_timeout_error(snap.error())) co_return opened_but_unread(*context, state, url, std::move(result));
    co_return fail(snap.error());
  }
  // 9. The page view.
  json rest = page_view::read_page_document(state, std::move(*snap));
  auto page = page_view::parse_page(rest);
  if (!page) co_return fail(page.error());
  auto services = page_services();
  std::optional<json> view;
  if (context->owner_key && state.tab_id && services.since_last_view)
    view = services.since_last_view(*context->owner_key, *state.tab_id, rest);
  if (!view) {
    if (context->owner_key && state.tab_id && services.record_last_view)
      services.record_last_view(*context->owner_key, *state.tab_id, rest);
    view = page_view::render_page_view(*page, false);
  }
  ops::remember_session_tab(context->owner_key, state.tab_id, page->title, page->url);
  for (auto& [key, value] : result.items()) (*view)[key] = value;
  result = std::move(*view);
  // 10. Where the tab stands.
  auto relisting = tabs::tabs_field(context->hub, context);
  auto again = co_await std::move(relisting);
  if (again)
    if (auto position = tab_position(*again, state)) result["tab"] = *position;
  // 11.
  if (already_open) result["already_open"] = true;
  ops::finish(*context, state, result);
  const auto settled_flag = settle_reply.is_object() ? settle_reply.find("settled") : settle_reply.end();
  if (settled_flag == settle_reply.end() || *settled_flag != true) result["still_loading"] = true;
  co_return result;
}

}  // namespace app_lib::companion_core::korvel_browser::open
