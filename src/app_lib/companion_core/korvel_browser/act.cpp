#include "app_lib/companion_core/korvel_browser/act.hpp"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/front.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/page_changes.hpp"
#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "app_lib/companion_core/korvel_browser/reports.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/step_report.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "app_lib/companion_core/korvel_browser/uploads.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::korvel_browser::act {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using page_view::PageContext;
using page_view::PageView;
using tabs::TabRecord;
using namespace std::chrono_literals;

constexpr std::string_view kRefKeys[] = {"show",   "fill",   "check", "uncheck", "select", "click",    "double_click", "right_click",
                                         "hover",  "upload", "scroll", "drag",   "download", "on",    "to"};
constexpr std::string_view kOpenKeys[] = {"click", "double_click", "click_at", "press", "download"};

std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string text_at(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string_view before_colon(std::string_view document) { return document.substr(0, document.find(':')); }

bool is_fill_like(std::string_view kind) {
  return kind == "fill" || kind == "type" || kind == "check" || kind == "select" || kind == "uncheck";
}

bool verified_of(const std::vector<json>& results, std::initializer_list<std::string_view> kinds) {
  for (const json& r : results) {
    if (text_at(r, "status") != "verified") continue;
    const std::string kind = text_at(r, "kind");
    for (auto k : kinds)
      if (kind == k) return true;
  }
  return false;
}

bool listed(const std::vector<TabRecord>& list, std::int64_t id) {
  return std::any_of(list.begin(), list.end(), [id](const TabRecord& t) { return t.id == id; });
}

std::optional<tab_ids::PageIdentity> identity_of(const PageContext& context) {
  if (!context.identity) return std::nullopt;
  return tab_ids::PageIdentity{context.identity->document, context.identity->numbering};
}

// Everything the driver learned on one run, in the order it learned it.
struct ActRun {
  PageContext context;
  json steps;
  std::uint64_t step_count = 0;
  std::vector<std::uint64_t> refs;
  PageView before;
  bool stale = false;
  bool user_activity = false;
  bool watch_tabs = false;
  std::unordered_set<std::int64_t> tabs_before;
  json step_reply;
  std::vector<json> results;
  bool all_verified = true;
  std::unordered_set<std::uint64_t> quiet_refs;
  bool set_only = false;
  std::optional<std::int64_t> opener_tab;
  PageView after;
  std::vector<TabRecord> tabs_after;
  std::optional<json> changes;
  bool clicked = false;
  bool navigated = false;
};

awaitable<Reply> send(const ActServices& s, const std::shared_ptr<OperationContext>& op, std::string action, json params) {
  auto sending = requests::send_with_deadline(s.hub, std::move(action), std::move(params), op);
  co_return co_await std::move(sending);
}

json tab_params(const PageContext& context, json params = json::object()) {
  page_view::put_tab_id(context, params);
  return params;
}

// The page of a look merged into the context and parsed.
std::expected<PageView, std::string> take_look(PageContext& context, json reply) {
  json rest = page_view::read_page_document(context, std::move(reply));
  return page_view::parse_page(rest);
}

awaitable<std::optional<json>> read_main_text(const ActServices& s, const std::shared_ptr<OperationContext>& op,
                                              PageContext& context) {
  auto asking = send(s, op, "text", tab_params(context, {{"max_chars", 1200}, {"main", true}}));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::nullopt;
  json rest = page_view::read_page_document(context, std::move(*reply));
  if (!rest.is_object() || !rest.contains("text")) co_return std::nullopt;
  co_return rest["text"];
}

bool blank(const json& v) { return !v.is_string() || base::text::trim_white_space(v.get_ref<const std::string&>()).empty(); }

awaitable<bool> in_foreground(const ActServices& s, std::uint32_t pid) {
  if (!s.desktop) co_return false;
  auto desktop = s.desktop;
  auto looking = base::async::run_blocking([desktop, pid] { return browser_in_foreground(*desktop, pid); });
  co_return co_await std::move(looking);
}

json changes_of(const ActRun& run) {
  if (!run.changes) return json{{"page", page_view::render_page_view(run.after, false)}};
  if (!run.changes->empty()) return *run.changes;
  return run.set_only ? json(std::string(kOnlySet)) : json("none");
}

awaitable<json> compose_act_result(const ActServices& s, ActRun& run, std::shared_ptr<OperationContext> op,
                                   bool session_tab) {
  const auto& owner = op->owner_key;
  const auto tab = run.context.tab_id;
  json result = step_report::build_step_report(run.step_reply, run.before, !run.navigated);
  result["of"] = run.step_count;

  if (!run.navigated) {
    if (run.step_reply.is_object() && run.step_reply.contains("scrolled"))
      result["scrolled"] = scroll_position(run.step_reply["scrolled"]);
    if (run.after.url != run.before.url) result["address_changed"] = tabs::clean_agent_text(run.after.url, 500);
  }
  reports::add_value_notes(json(run.results), result);

  auto is_new = [&run](std::int64_t id) { return run.tabs_before.empty() || !run.tabs_before.contains(id); };
  std::optional<std::size_t> popup;
  for (std::size_t i = 0; i < run.tabs_after.size(); ++i)
    if (run.tabs_after[i].popup && run.tabs_after[i].active && is_new(run.tabs_after[i].id)) {
      popup = i;
      break;
    }
  json opened = json::array();
  std::optional<std::size_t> opened_index;
  json entries = tabs::agent_tab_entries(owner, run.tabs_after);
  if (entries.is_array()) {
    for (std::size_t i = 0; i < run.tabs_after.size() && i < entries.size(); ++i) {
      if (popup && i == *popup) {
        result["popup_tab"] = entries[i];
      } else if (is_new(run.tabs_after[i].id)) {
        opened.push_back(entries[i]);
        opened_index = i;
      }
    }
  }
  if (opened.size() == 1) {
    std::vector<const TabRecord*> new_tabs;
    for (const auto& t : run.tabs_after)
      if (!run.tabs_before.contains(t.id)) new_tabs.push_back(&t);
    bool shown = false;
    if (tab)
      for (const auto& t : run.tabs_after)
        if (t.id == *tab && t.shown) shown = true;
    if (new_tabs.size() == 1 && !run.tabs_after.empty() && tab && shown && front::front_tab_is(owner, tab)) {
      auto checking = in_foreground(s, op->browser_pid);
      const bool front = co_await std::move(checking);
      if (front) {
        json notes = json::object();
        auto bringing = front::bring_browser_forward(s.hub, s.desktop, new_tabs[0]->id, op, new_tabs[0]->title, notes);
        co_await std::move(bringing);
        if (opened[0].is_object())
          for (auto& [key, value] : notes.items()) opened[0][key] = value;
      }
    }
  }
  if (!opened.empty()) result["opened_tabs"] = std::move(opened);

  if (verified_of(run.results, {"click", "double_click", "click_at"}) && !run.navigated &&
      run.after.url != run.before.url && !page_changes::has_remembered_view(owner, tab, run.after.url)) {
    auto reading = read_main_text(s, op, run.context);
    auto text = co_await std::move(reading);
    if (text && !blank(*text)) result["text"] = std::move(*text);
  }

  if (!run.navigated && run.clicked) {
    json loaded = json::array();
    for (const auto& frame : reloaded_frames(run.before, run.after)) {
      json entry = {{"url", std::string(base::text::first_chars(frame.url, 150))}};
      auto asking = send(s, op, "text", tab_params(run.context, {{"frame", frame.id}, {"max_chars", 600}}));
      auto reply = co_await std::move(asking);
      if (reply) {
        if (reply->is_object()) {
          reply->erase("url");
          reply->erase("title");
        }
        json rest = page_view::read_page_document(run.context, std::move(*reply));
        if (rest.is_object())
          if (auto t = rest.find("text"); t != rest.end() && !blank(*t)) entry["text"] = *t;
      }
      loaded.push_back(std::move(entry));
    }
    if (!loaded.empty()) result["frames_loaded"] = std::move(loaded);
  }

  if (run.user_activity) result["user_activity"] = std::string(kUserActivity);

  if (run.navigated) {
    if (auto since = page_changes::since_last_view(owner, tab, run.after)) {
      result["navigated_to"] = std::move(*since);
    } else {
      page_changes::remember_view(owner, tab, run.after);
      json rendered = page_view::render_page_view(run.after, false);
      if (!run.stale) {
        auto reading = read_main_text(s, op, run.context);
        auto text = co_await std::move(reading);
        if (text) rendered["text"] = std::move(*text);
      }
      result["navigated_to"] = std::move(rendered);
    }
  } else {
    page_changes::remember_view(owner, tab, run.after);
    result["changes"] = changes_of(run);
  }

  if (session_tab && tab) {
    if (popup)
      tab_notices::note_popup_tab(owner, run.tabs_after[*popup].id, tab, run.after.title, run.after.url);
    else
      operations::remember_session_tab(owner, *tab, run.after.title, run.after.url);
  }
  if (owner && tab)
    tab_ids::assign_tab_ids(*owner, *tab, run.context.title, run.context.url, identity_of(run.context), result);
  operations::write_page_events(run.context, result);
  co_return result;
}

awaitable<Reply> closed_report(const ActServices& s, ActRun& run, std::shared_ptr<OperationContext> op, bool session_tab) {
  json report = step_report_with_count(run.step_reply, run.before, run.step_count);
  auto reporting = reports::closed_tab_report(s.hub, run.context, run.opener_tab, op, std::move(report), session_tab);
  co_return co_await std::move(reporting);
}

bool stopped_for_page(const json& reply) {
  if (!reply.is_object()) return false;
  auto stopped = reply.find("stopped");
  return stopped != reply.end() && text_at(*stopped, "because") == "page_changed";
}

void compare(ActRun& run) {
  if (same_page(run.before, run.after))
    run.changes = page_changes::diff_page_views(run.before, run.after, run.quiet_refs);
  else
    run.changes.reset();
}

}  // namespace

std::vector<std::uint64_t> collect_step_refs(const json& steps) {
  std::vector<std::uint64_t> refs;
  if (!steps.is_array()) return refs;
  for (const json& step : steps) {
    if (!step.is_object()) continue;
    for (auto key : kRefKeys)
      if (auto it = step.find(key); it != step.end())
        if (auto n = non_negative(*it)) refs.push_back(*n);
  }
  return refs;
}

bool may_open_tab(const json& steps) {
  if (!steps.is_array()) return false;
  for (const json& step : steps)
    if (step.is_object())
      for (auto key : kOpenKeys)
        if (step.contains(key)) return true;
  return false;
}

bool same_page(const PageView& a, const PageView& b) {
  return a.numbering == b.numbering && before_colon(a.document) == before_colon(b.document);
}

bool document_was_seen(const std::optional<std::string>& owner, std::optional<std::int64_t> tab, const std::string& document) {
  if (!owner || !tab) return true;
  for (const auto& seen : tab_ids::seen_documents(*owner, *tab))
    if (seen == before_colon(document)) return true;
  return false;
}

bool seen_other_document(const std::optional<std::string>& owner, std::optional<std::int64_t> tab,
                         const std::string& document) {
  if (!owner || !tab) return false;
  auto seen = tab_ids::seen_documents(*owner, *tab);
  return !seen.empty() && seen.front() != before_colon(document);
}

json page_changed_reply(const json& steps) {
  json results = json::array();
  if (steps.is_array())
    for (std::size_t i = 0; i < steps.size(); ++i) results.push_back(step_report::describe_step(steps[i], i + 1));
  return {{"results", std::move(results)}, {"stopped", {{"step", 1}, {"because", "page_changed"}}}};
}

json step_report_with_count(const json& reply, const PageView& before, std::uint64_t count) {
  json report = step_report::build_step_report(reply, before, false);
  report["of"] = count;
  return report;
}

json scroll_position(const json& scrolled) {
  auto number = [&scrolled](const char* key) {
    if (!scrolled.is_object()) return 0.0;
    auto it = scrolled.find(key);
    return it != scrolled.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  const double top = number("top"), range = number("height") - number("client");
  json out = json::object();
  if (range <= 1)
    out["at"] = "everything is in view";
  else if (top <= 1)
    out["at"] = "top";
  else if (top >= range - 1)
    out["at"] = "bottom";
  else
    out["at"] = fmt::format("{}% down", std::round(top / range * 100));  // halves away from zero
  if (scrolled.is_object())
    if (auto it = scrolled.find("showing"); it != scrolled.end()) out["showing"] = *it;
  return out;
}

std::vector<page_view::FrameView> reloaded_frames(const PageView& before, const PageView& after) {
  std::vector<page_view::FrameView> out;
  for (const auto& frame : after.frames) {
    if (out.size() == 2) break;
    if (page_view::frame_reloaded(frame, after, before)) out.push_back(frame);
  }
  return out;
}

bool browser_in_foreground(platform::desktop::Desktop& desktop, std::uint32_t pid) {
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return false;
  return std::any_of(windows->begin(), windows->end(), [pid](const auto& w) { return w.pid == pid && w.is_foreground; });
}

PageContext new_operation_state(const OperationContext& context) {
  PageContext state;
  auto [found, tab] = tab_notices::noted_tab_for_viewer(context.owner_key);
  if (found) state.tab_id = tab;
  return state;
}

awaitable<Reply> drive_page_operation(ActServices s, PageContext context, json steps,
                                      std::shared_ptr<OperationContext> op, bool session_tab) {
  ActRun run;
  run.context = std::move(context);
  run.steps = std::move(steps);
  run.step_count = run.steps.is_array() ? run.steps.size() : 0;
  run.refs = collect_step_refs(run.steps);
  const auto& owner = op->owner_key;

  // First look.
  json look = json::object();
  if (!run.refs.empty()) look["refs"] = run.refs;
  page_view::put_tab_id(run.context, look);
  auto looking = send(s, op, "snapshot", std::move(look));
  auto first = co_await std::move(looking);
  if (!first) co_return std::unexpected(first.error());
  run.stale = first->is_object() && first->contains("page_changed") && (*first)["page_changed"] == true;
  const std::size_t dialogs = run.context.dialogs.size();
  auto before = take_look(run.context, std::move(*first));
  if (!before) co_return std::unexpected(before.error());
  run.before = std::move(*before);
  // What the page showed before the steps is no news to the agent; its downloads are.
  run.context.dialogs.resize(dialogs);
  if (run.context.new_window) co_return std::unexpected(std::string(kPagesGone));

  // Checks.
  if (!run.stale && !run.refs.empty()) run.stale = !document_was_seen(owner, run.context.tab_id, run.before.document);
  if (!run.stale) {
    run.user_activity = seen_other_document(owner, run.context.tab_id, run.before.document);
    run.watch_tabs = may_open_tab(run.steps);
    if (run.watch_tabs) {
      auto listing = tabs::tabs_field(s.hub, op);
      auto list = co_await std::move(listing);
      if (!list) co_return std::unexpected(list.error());
      for (const auto& t : *list) run.tabs_before.insert(t.id);
    }
  }

  // Steps.
  if (!run.stale) {
    json params = {{"steps", run.steps}};
    auto policy = [p = std::move(params)]() mutable { return popups::popup_policy(std::move(p)); };
    auto policing = base::async::run_blocking(std::move(policy));
    params = co_await std::move(policing);
    page_view::put_tab_id(run.context, params);
    auto stepping = send(s, op, "steps", std::move(params));
    auto reply = co_await std::move(stepping);
    if (!reply) co_return std::unexpected(reply.error());
    run.step_reply = page_view::read_page_document(run.context, std::move(*reply));
  } else {
    run.step_reply = page_changed_reply(run.steps);
  }

  // Results.
  if (run.step_reply.is_object())
    if (auto r = run.step_reply.find("results"); r != run.step_reply.end() && r->is_array())
      run.results.assign(r->begin(), r->end());
  run.set_only = !run.results.empty();
  for (const json& r : run.results) {
    const bool ok = text_at(r, "status") == "verified";
    const std::string kind = text_at(r, "kind");
    run.all_verified = run.all_verified && ok;
    if (ok && is_fill_like(kind) && r.is_object())
      if (auto ref = r.find("ref"); ref != r.end())
        if (auto n = non_negative(*ref)) run.quiet_refs.insert(*n);
    if (!ok || !is_fill_like(kind) || !r.is_object() || r.contains("set") || r.contains("reformatted") || r.contains("now"))
      run.set_only = false;
  }

  // Opener tab.
  if (run.step_reply.is_object())
    if (auto o = run.step_reply.find("opener_tab"); o != run.step_reply.end()) run.opener_tab = signed_integer(*o);
  if (!run.opener_tab) run.opener_tab = tab_notices::noted_opener_tab(owner, run.context.tab_id);

  // The steps closed their own tab.
  if (run.step_reply.is_object() && run.step_reply.contains("closed") && run.step_reply["closed"] == true) {
    auto reporting = closed_report(s, run, op, session_tab);
    co_return co_await std::move(reporting);
  }

  // Second look.
  if (run.stale) {
    run.after = run.before;
  } else {
    auto again = send(s, op, "snapshot", tab_params(run.context));
    auto second = co_await std::move(again);
    if (!second) {
      auto listing = tabs::tabs_field(s.hub, op);
      auto list = co_await std::move(listing);
      if (!list) co_return std::unexpected(list.error());
      if (run.context.tab_id && listed(*list, *run.context.tab_id)) co_return std::unexpected(second.error());
      auto reporting = closed_report(s, run, op, session_tab);
      co_return co_await std::move(reporting);
    }
    auto after = take_look(run.context, std::move(*second));
    if (!after) co_return std::unexpected(after.error());
    run.after = std::move(*after);
    if (run.watch_tabs) {
      auto listing = tabs::tabs_field(s.hub, op);
      auto list = co_await std::move(listing);
      if (!list) co_return std::unexpected(list.error());
      run.tabs_after = std::move(*list);
    }
  }

  // Compare, and settle once when a click or hover seems to have done nothing yet.
  compare(run);
  run.clicked = verified_of(run.results, {"click", "double_click", "click_at", "press"});
  const bool hovered = verified_of(run.results, {"drag", "hover", "hover_at", "scroll_at"});
  const bool no_new_tab =
      run.tabs_after.empty() ||
      (!run.tabs_before.empty() && std::all_of(run.tabs_after.begin(), run.tabs_after.end(),
                                               [&run](const TabRecord& t) { return run.tabs_before.contains(t.id); }));
  bool frame_lost = false;
  if (run.clicked && same_page(run.before, run.after))
    for (const auto& f : run.before.frames)
      if (std::none_of(run.after.frames.begin(), run.after.frames.end(), [&f](const auto& g) { return g.id == f.id; }))
        frame_lost = true;
  if ((run.clicked || hovered) && run.all_verified && no_new_tab && ((run.changes && run.changes->empty()) || frame_lost)) {
    auto pausing = requests::sleep_within_deadline(800ms, op);
    co_await std::move(pausing);
    auto third = send(s, op, "snapshot", tab_params(run.context));
    auto settled = co_await std::move(third);
    if (settled) {
      auto after = take_look(run.context, std::move(*settled));
      if (!after) co_return std::unexpected(after.error());
      run.after = std::move(*after);
      compare(run);
    }
  }
  run.navigated = run.changes || same_page(run.before, run.after) ? stopped_for_page(run.step_reply) : true;

  auto composing = compose_act_result(s, run, op, session_tab);
  co_return co_await std::move(composing);
}

awaitable<Reply> run_act(ActServices s, std::shared_ptr<OperationContext> op, json params) {
  const json* given = params.is_object() && params.contains("steps") ? &params["steps"] : nullptr;
  if (!given || !given->is_array() || given->empty()) co_return std::unexpected(std::string("steps must be a non-empty list"));
  json steps = *given;

  // Preparation: every upload's files checked, in step order.
  std::size_t n = 0;
  for (json& step : steps) {
    ++n;
    if (!step.is_object() || !step.contains("upload")) continue;
    std::vector<std::string> paths;
    if (auto files = step.find("files"); files != step.end() && files->is_array()) {
      for (const json& f : *files) {
        if (!f.is_string()) co_return std::unexpected(fmt::format("step {}: files must be file paths", n));
        paths.push_back(f.get<std::string>());
      }
    }
    auto preparing = base::async::run_blocking([paths] { return uploads::prepare_upload(paths); });
    auto checked = co_await std::move(preparing);
    if (!checked) co_return std::unexpected(fmt::format("step {}: {}", n, checked.error()));
    step["files"] = *checked;
  }
  // Sending ahead, to extensions that take files in parts.
  if (op->protocol >= 12) {
    for (json& step : steps) {
      if (!step.is_object() || !step.contains("upload")) continue;
      auto sending = uploads::send_upload_files(s.hub, op, step["files"].get<std::vector<std::string>>());
      auto records = co_await std::move(sending);
      if (!records) co_return std::unexpected(records.error());
      step["files"] = std::move(*records);
    }
  }

  const json tab = params.value("tab", json());
  if (tab.is_null()) {
    auto driving = drive_page_operation(s, new_operation_state(*op), std::move(steps), op, true);
    co_return co_await std::move(driving);
  }
  const auto t = signed_integer(tab);
  if (!t || *t < 1) co_return std::unexpected(std::string("tab must be a tab number from the list"));

  auto listing = tabs::read_tab_list(s.hub, op);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(list.error());
  const std::size_t c = list->size();
  if (static_cast<std::uint64_t>(*t) > c) co_return std::unexpected(fmt::format("there is no tab {}; the browser has {}", *t, c));
  const TabRecord chosen = (*list)[static_cast<std::size_t>(*t - 1)];
  if (chosen.user_tab)
    co_return std::unexpected(fmt::format("tab {} is the user's own: name it by its window_id or words of its title - its "
                                          "number moves as the user goes from tab to tab",
                                          *t));

  // From here on the tab that was in front is re-activated at the end, whatever happens.
  std::optional<std::int64_t> restore;
  Reply result;
  auto active = std::find_if(list->begin(), list->end(), [](const TabRecord& r) { return r.active; });
  bool failed = false;
  if (active != list->end() && active->id != chosen.id) {
    restore = active->id;
    auto activating = send(s, op, "activate_tab", {{"id", chosen.id}});
    auto activated = co_await std::move(activating);
    if (!activated) {
      result = std::unexpected(activated.error());
      failed = true;
    }
  }
  PageContext state;
  state.tab_id = chosen.id;
  if (!failed && chosen.loading) {
    auto settling = send(s, op, "settle", {{"max_ms", 10000}, {"leave_blank", true}, {"tab_id", chosen.id}});
    auto settled = co_await std::move(settling);
    if (!settled) {
      result = std::unexpected(settled.error());
      failed = true;
    } else {
      const std::size_t dialogs = state.dialogs.size();
      page_view::read_page_document(state, std::move(*settled));
      state.dialogs.resize(dialogs);
    }
  }
  if (!failed) {
    auto driving = drive_page_operation(s, std::move(state), std::move(steps), op, false);
    result = co_await std::move(driving);
    if (result && c >= 2 && result->is_object() && !result->contains("closed"))
      (*result)["tab"] = fmt::format("{} of {}", *t, c);
  }
  if (restore) s.hub->send_to_host(hub::HostSelector::Host(op->host_id), "activate_tab", {{"id", *restore}});
  co_return result;
}

}  // namespace app_lib::companion_core::korvel_browser::act
