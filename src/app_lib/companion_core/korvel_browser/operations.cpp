#include "app_lib/companion_core/korvel_browser/operations.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/open.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "app_lib/companion_core/korvel_browser/window.hpp"

namespace app_lib::companion_core::korvel_browser {

namespace {

std::mutex services_mutex;
PageServices installed_services;

}  // namespace

void set_page_services(PageServices services) {
  std::lock_guard lock(services_mutex);
  installed_services = std::move(services);
}

PageServices page_services() {
  std::lock_guard lock(services_mutex);
  return installed_services;
}

}  // namespace app_lib::companion_core::korvel_browser

namespace app_lib::companion_core::korvel_browser::operations {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using tabs::TabRecord;

Reply fail(std::string text) { return std::unexpected(std::move(text)); }

std::string quoted(std::string_view text, std::size_t limit) { return json(tabs::clean_agent_text(text, limit)).dump(); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return std::string(text.substr(first, last - first + 1));
}

const TabRecord* find_tab(const std::vector<TabRecord>& list, std::int64_t id) {
  for (const auto& t : list)
    if (t.id == id) return &t;
  return nullptr;
}

// The designation a "tabs" list reads: its `tab` as one value or a list.
std::vector<json> designations(const json& params) {
  auto it = params.find("tab");
  if (it == params.end()) return {json(nullptr)};
  if (it->is_array()) return std::vector<json>(it->begin(), it->end());
  return {*it};
}

awaitable<Reply> list_tabs_result(std::shared_ptr<OperationContext> context) {
  auto reading = tabs::read_tab_list(context->hub, context);
  auto list = co_await std::move(reading);
  if (!list) co_return fail(list.error());
  co_return tabs::tab_list_answer(context->owner_key, *list);
}

awaitable<Reply> close_tabs(json params, std::shared_ptr<OperationContext> context, std::vector<TabRecord> list) {
  json ids = json::array();
  std::vector<std::int64_t> closed;
  for (const json& d : designations(params)) {
    auto tab = resolve_tab(list, d, context->owner_key);
    if (!tab) co_return fail(tab.error());
    if (tab->user_tab)
      co_return fail(fmt::format("{} is the user's own tab: Korvel closes only its own tabs; ask the user to close it",
                                 quoted(tab->title, 60)));
    ids.push_back(tab->id);
    closed.push_back(tab->id);
  }
  auto closing = send(context, "close_tabs", {{"ids", ids}});
  auto done = co_await std::move(closing);
  if (!done) co_return fail(done.error());
  forget_closed_tabs(context->owner_key, closed);
  auto listing = list_tabs_result(context);
  co_return co_await std::move(listing);
}

awaitable<Reply> switch_tab(json params, std::shared_ptr<OperationContext> context, std::vector<TabRecord> list) {
  auto it = params.find("tab");
  auto tab = resolve_tab(list, it == params.end() ? json(nullptr) : *it, context->owner_key);
  if (!tab) co_return fail(tab.error());
  if (tab->user_tab) {
    if (context->owner_key && tab_ids::taken_back_by_user(*context->owner_key, tab->id))
      co_return fail(fmt::format("tab_taken_back_by_user: tab {} is the user's again", tab->id));
    auto taking = take_users_tab(context, tab->id);
    auto taken = co_await std::move(taking);
    if (!taken) co_return fail(taken.error());
  }
  auto activating = send(context, "activate_tab", {{"id", tab->id}});
  auto activated = co_await std::move(activating);
  if (!activated) co_return fail(activated.error());
  remember_session_tab(context->owner_key, tab->id, tab->title, tab->url);
  TabState state = new_tab_state(*context);
  state.tab_id = tab->id;

  json result = json::object();
  if (auto front = params.find("front"); front != params.end() && front->is_boolean() && front->get<bool>()) {
    auto bringing = bring_forward(context, tab->id);
    result.update(co_await std::move(bringing));
  }
  if (auto read = params.find("read"); read != params.end() && read->is_boolean() && !read->get<bool>()) {
    finish(*context, state, result);
    co_return result;
  }
  auto settling = send(context, "settle", with_tab_id(state, {{"max_ms", 3000}}));
  auto settled = co_await std::move(settling);
  if (!settled) co_return fail(settled.error());
  page_view::read_page_document(state, std::move(*settled));

  auto services = page_services();
  std::optional<json> page;
  const bool looked = context->owner_key && services.has_last_view &&
                      services.has_last_view(*context->owner_key, tab->id, tab->url);
  if (looked) {
    auto snapping = send(context, "snapshot", with_tab_id(state, json::object()));
    auto snap = co_await std::move(snapping);
    if (!snap) co_return fail(snap.error());
    json rest = page_view::read_page_document(state, std::move(*snap));
    auto parsed = page_view::parse_page(rest);
    if (!parsed) co_return fail(parsed.error());
    if (services.since_last_view) page = services.since_last_view(*context->owner_key, tab->id, rest);
  }
  if (!page) {
    auto snapping = send(context, "snapshot", with_tab_id(state, {{"on_screen", true}}));
    auto snap = co_await std::move(snapping);
    if (!snap) co_return fail(snap.error());
    json rest = page_view::read_page_document(state, std::move(*snap));
    auto parsed = page_view::parse_page(rest);
    if (!parsed) co_return fail(parsed.error());
    page = page_view::render_page_view(*parsed, false);
  }
  auto relisting = tabs::read_tab_list(context->hub, context);
  auto again = co_await std::move(relisting);
  if (!again) co_return fail(again.error());
  result["tabs"] = tabs::agent_tab_entries(context->owner_key, *again);
  result["page"] = std::move(*page);
  finish(*context, state, result);
  co_return result;
}

}  // namespace

// ---- conventions ----

TabState new_tab_state(const OperationContext& context) {
  TabState state;
  auto [found, tab] = tab_notices::noted_tab_for_viewer(context.owner_key);
  if (found) state.tab_id = tab;
  return state;
}

json with_tab_id(const TabState& state, json params) {
  if (!params.is_object()) params = json::object();
  if (state.tab_id) params["tab_id"] = *state.tab_id;
  return params;
}

awaitable<Reply> send(std::shared_ptr<OperationContext> context, std::string action, json params) {
  auto hub = context->hub ? context->hub : hub::BrowserHub::instance();
  auto sending = requests::send_with_deadline(std::move(hub), std::move(action), std::move(params), std::move(context));
  co_return co_await std::move(sending);
}

void finish(const OperationContext& context, const TabState& state, json& result) {
  if (!result.is_object()) return;
  if (context.owner_key && state.tab_id) {
    std::optional<tab_ids::PageIdentity> identity;
    if (state.identity) identity = tab_ids::PageIdentity{state.identity->document, state.identity->numbering};
    tab_ids::assign_tab_ids(*context.owner_key, *state.tab_id, state.title, state.url, identity, result);
  }
  write_page_events(state, result);
}

std::string rewrite_failure(const std::optional<std::string>& viewer, std::string text) {
  if (text.starts_with("internal_page")) return std::string(kInternalPage);
  if (text.starts_with("minimized")) return std::string(kMinimized);
  if (text.starts_with("tab_closed_by_user") || text.starts_with("tab_taken_back_by_user"))
    return lost_tab_message(viewer, text);
  return text;
}

// ---- the session tab memory ----

void remember_session_tab(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab, std::string title,
                          std::string url) {
  if (!viewer || !tab) return;
  tab_notices::push_tab_notice({*viewer, std::move(title), std::move(url), *tab, nullptr});
}

void forget_closed_tabs(const std::optional<std::string>& viewer, const std::vector<std::int64_t>& closed) {
  tab_notices::forget_tabs(viewer, closed);
}

void forget_session_tab(const std::optional<std::string>& viewer) { tab_notices::take_tab_notice(viewer); }

bool is_lost_tab_error(std::string_view text) {
  return (text.size() > 17 && text.starts_with("tab_closed_by_user")) ||
         (text.size() > 21 && text.starts_with("tab_taken_back_by_user"));
}

std::string lost_tab_message(const std::optional<std::string>& viewer, std::string_view text) {
  // One record per viewer: the pop-up case is the viewer's record having an opener.
  auto record = tab_notices::take_tab_notice(viewer);
  if (record && record->opener && text.starts_with("tab_closed_by_user")) {
    tab_notices::TabNotice opener = *record->opener;
    const std::string url = opener.url;
    tab_notices::push_tab_notice(std::move(opener));
    return fmt::format(
        "{}: the pop-up you were working in closed itself, as a sign-in does once it is done; work goes on in the "
        "tab that opened it ({}): send the request again.",
        "popup_closed", quoted(url, 500));
  }
  const bool taken_back = text.size() > 21 && text.starts_with("tab_taken_back_by_user");
  const std::string_view reason = taken_back ? "tab_taken_back_by_user" : "tab_closed_by_user";
  const std::string_view what =
      taken_back ? "the user took back the tab you were working in" : "the tab you were working in was closed";
  std::string details;
  if (record) {
    if (!record->title.empty())
      details = fmt::format(" ({}, {})", quoted(record->title, 200), quoted(record->url, 500));
    else
      details = fmt::format(" ({})", quoted(record->url, 500));
  }
  return fmt::format("{}: {}{}. Stop this task and tell the user; do not open the page again unless they ask.", reason,
                     what, details);
}

void write_page_events(const TabState& state, json& result) {
  if (!result.is_object()) return;
  auto put = [&result](const std::vector<json>& list, const char* key, const char* field, std::size_t limit) {
    if (list.empty()) return;
    json out = json::array();
    for (json item : list) {
      if (item.is_object()) {
        auto it = item.find(field);
        if (it != item.end() && it->is_string()) *it = tabs::clean_agent_text(it->get_ref<const std::string&>(), limit);
      }
      out.push_back(std::move(item));
    }
    result[key] = std::move(out);
  };
  put(state.dialogs, "dialogs", "message", 1000);
  put(state.downloads, "downloads", "file", 500);
}

// ---- "tabs" ----

std::expected<TabRecord, std::string> resolve_tab(const std::vector<TabRecord>& list, const json& designation,
                                                  const std::optional<std::string>& viewer) {
  if (designation.is_string()) {
    const std::string& text = designation.get_ref<const std::string&>();
    if (text.starts_with("browser:")) {
      if (viewer) {
        if (auto id = tab_ids::tab_for_window_id(*viewer, text))
          if (const TabRecord* t = find_tab(list, *id)) return *t;
      }
      return std::unexpected(
          fmt::format("the tab {} is no longer open: list the tabs (look what:'state', include:['tabs'])", text));
    }
    const std::string needle = lower_ascii(trim_white(text));
    std::vector<std::size_t> matches;
    if (!needle.empty()) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (lower_ascii(list[i].title).find(needle) != std::string::npos ||
            lower_ascii(list[i].url).find(needle) != std::string::npos)
          matches.push_back(i);
      }
    }
    if (matches.size() == 1) return list[matches.front()];
    if (matches.empty())
      return std::unexpected(fmt::format(
          "no tab's title or address has \"{}\"; list the tabs (look what:'state', include:['tabs'])", text));
    std::string named;
    for (std::size_t i : matches) {
      if (!named.empty()) named += ", ";
      named += fmt::format("{} {}", i + 1, quoted(list[i].title, 60));
    }
    return std::unexpected(
        fmt::format("{} tabs match \"{}\": {}; switch to one by its number", matches.size(), text, named));
  }
  std::optional<std::uint64_t> position;
  if (designation.is_number_unsigned()) position = designation.get<std::uint64_t>();
  else if (designation.is_number_integer() && designation.get<std::int64_t>() > 0)
    position = static_cast<std::uint64_t>(designation.get<std::int64_t>());
  if (!position || *position == 0) return std::unexpected(std::string("tab must be a tab number from the list"));
  if (*position > list.size())
    return std::unexpected(fmt::format("there is no tab {}; the browser has {}", *position, list.size()));
  const TabRecord& t = list[*position - 1];
  if (t.user_tab)
    return std::unexpected(fmt::format("tab {} {}", *position,
                                       "is the user's own: name it by its window_id or words of its title - its "
                                       "number moves as the user goes from tab to tab"));
  return t;
}

awaitable<Reply> tabs_operation(json params, std::shared_ptr<OperationContext> context) {
  std::string action = "list";
  if (auto it = params.find("action"); it != params.end() && !it->is_null()) {
    if (!it->is_string() || (*it != "list" && *it != "switch" && *it != "close"))
      co_return fail("action must be list, switch or close");
    action = it->get<std::string>();
  }
  auto reading = tabs::read_tab_list(context->hub, context);
  auto list = co_await std::move(reading);
  if (!list) co_return fail(list.error());
  if (action == "list") co_return tabs::tab_list_answer(context->owner_key, *list);
  if (action == "close") {
    auto closing = close_tabs(std::move(params), context, std::move(*list));
    co_return co_await std::move(closing);
  }
  auto switching = switch_tab(std::move(params), context, std::move(*list));
  co_return co_await std::move(switching);
}

// ---- pictures and reads ----

awaitable<Reply> snapshot_operation(json params, std::shared_ptr<OperationContext> context) {
  TabState state = new_tab_state(*context);
  json request = json::object();
  if (auto it = params.find("limit"); it != params.end() && !it->is_null()) request["limit"] = *it;
  auto asking = send(context, "snapshot", with_tab_id(state, std::move(request)));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  json rest = page_view::read_page_document(state, std::move(*reply));
  auto page = page_view::parse_page(rest);
  if (!page) co_return fail(page.error());
  if (state.new_window) co_return fail(std::string(kPagesGone));
  auto services = page_services();
  if (context->owner_key && state.tab_id && services.record_last_view)
    services.record_last_view(*context->owner_key, *state.tab_id, rest);
  remember_session_tab(context->owner_key, state.tab_id, page->title, page->url);
  auto links = params.find("links");
  json result = page_view::render_page_view(*page, links != params.end() && links->is_boolean() && links->get<bool>());
  if (context->owner_key && state.tab_id && services.changed_since_last_look &&
      services.changed_since_last_look(*context->owner_key, *state.tab_id, page->document))
    result["user_activity"] = kUserActivity;
  finish(*context, state, result);
  co_return result;
}

awaitable<Reply> read_operation(json params, std::shared_ptr<OperationContext> context) {
  TabState state = new_tab_state(*context);
  json request = json::object();
  if (auto it = params.find("max_chars"); it != params.end() && !it->is_null()) request["max_chars"] = *it;
  bool by_ref = false;
  if (auto it = params.find("element"); it != params.end() && !it->is_null()) {
    request["ref"] = *it;
    by_ref = true;
  }
  auto all = params.find("all");
  const bool whole = all != params.end() && all->is_boolean() && all->get<bool>();
  if (!whole && !by_ref) request["main"] = true;
  auto asking = send(context, "text", with_tab_id(state, std::move(request)));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  json result = page_view::read_page_document(state, std::move(*reply));
  if (state.new_window) co_return fail(std::string(kPagesGone));
  if (result.is_object()) {
    if (auto part = result.find("part"); part != result.end() && *part == "main") *part = kMainPart;
    finish(*context, state, result);
  }
  co_return result;
}

awaitable<Reply> screenshot_operation(json, std::shared_ptr<OperationContext> context) {
  TabState state = new_tab_state(*context);
  auto asking = send(context, "screenshot", with_tab_id(state, json::object()));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(reply.error());
  if (reply->is_object()) reply->erase("tab_id");
  co_return std::move(*reply);
}

awaitable<std::expected<void, std::string>> take_users_tab(std::shared_ptr<OperationContext> context,
                                                          std::int64_t tab) {
  auto services = page_services();
  if (services.take_users_tab) {
    auto taking = services.take_users_tab(context, tab);
    co_return co_await std::move(taking);
  }
  auto asking = send(context, "take_users_tab", {{"tab_id", tab}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  auto id = reply->is_object() ? reply->find("tab_id") : reply->end();
  if (id == reply->end() || !id->is_number_integer() || id->get<std::int64_t>() != tab)
    co_return std::unexpected(std::string(
        "That tab of the user's is closed now, or Korvel cannot work in it (a private window, a browser page); list "
        "the tabs again."));
  if (context->owner_key) tab_ids::mark_taken_over(*context->owner_key, tab);
  co_return std::expected<void, std::string>{};
}

awaitable<json> bring_forward(std::shared_ptr<OperationContext> context, std::int64_t tab) {
  auto services = page_services();
  if (services.bring_forward) {
    auto bringing = services.bring_forward(context, tab);
    co_return co_await std::move(bringing);
  }
  auto activating = send(context, "activate_tab", {{"id", tab}});
  auto activated = co_await std::move(activating);
  if (activated) {
    auto focusing = send(context, "window", {{"focused", true}, {"tab_id", tab}});
    activated = co_await std::move(focusing);
  }
  if (!activated) co_return json{{"not_in_front", "bringing the browser forward failed: " + activated.error()}};
  co_return json{{"in_front", true}};
}

}  // namespace app_lib::companion_core::korvel_browser::operations

namespace app_lib::companion_core::korvel_browser {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_browser_operation(
    std::string name, std::shared_ptr<OperationContext> context, nlohmann::json params) {
  using operations::Reply;
  if (!params.is_object()) params = nlohmann::json::object();
  if (!context->hub) context->hub = hub::BrowserHub::instance();
  Reply result = std::unexpected(fmt::format("unknown browser operation: {}", name));
  if (name == "act") {
    auto services = page_services();
    if (services.act) {
      auto acting = services.act(std::move(params), context);
      result = co_await std::move(acting);
    } else {
      result = std::unexpected(std::string("the act operation is not available in this version"));
    }
  } else if (name == "open") {
    auto running = open::open_operation(std::move(params), context);
    result = co_await std::move(running);
  } else if (name == "read") {
    auto running = operations::read_operation(std::move(params), context);
    result = co_await std::move(running);
  } else if (name == "snapshot") {
    auto running = operations::snapshot_operation(std::move(params), context);
    result = co_await std::move(running);
  } else if (name == "screenshot") {
    auto running = operations::screenshot_operation(std::move(params), context);
    result = co_await std::move(running);
  } else if (name == "tabs") {
    auto running = operations::tabs_operation(std::move(params), context);
    result = co_await std::move(running);
  } else if (name == "window") {
    auto running = window::window_operation(std::move(params), context);
    result = co_await std::move(running);
  }
  if (!result) co_return std::unexpected(operations::rewrite_failure(context->owner_key, std::move(result.error())));
  co_return result;
}

}  // namespace app_lib::companion_core::korvel_browser
