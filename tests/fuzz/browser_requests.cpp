// What agents and extensions hand the browser operations: /browser bodies (decoded, their params
// read for a browser name and tab ids), the extension's tab lists (read, listed for an agent and
// for a run's start), page views (merged into a page context, read and rendered), profile
// preference entries, window replies (work areas, bounds, hello windows), addresses (page keys,
// the Korvel browser's start address) and error texts with moved or lost tabs. The input is
// cut at "\n--\n"; every piece goes to every reader. Invariants: nothing throws, a decoded body
// keeps its action, the params lose browser, window_id and snapshot_id, and tab lines stay short.
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/event_receiver_browser.hpp"
#include "app_lib/companion_core/korvel_browser/connections.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "app_lib/companion_core/korvel_browser/open.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/window.hpp"
#include "app_lib/companion_core/korvel_browser/page_view.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"
#include "fuzz_support.hpp"

namespace {

namespace kb = app_lib::companion_core::korvel_browser;
namespace erb = app_lib::companion_core::event_receiver_browser;
using nlohmann::json;

void value(const json& j) {
  json params = j;
  (void)erb::browser_choice(params);
  fuzz::check(!params.is_object() || !params.contains("browser"), "browser stayed in the params");
  (void)kb::tab_ids::resolve_tab_target(params, std::string("v"));
  fuzz::check(!params.is_object() || (!params.contains("window_id") && !params.contains("snapshot_id")),
              "a tab id stayed in the params");
  if (auto list = kb::tabs::parse_tab_list(j)) {
    (void)kb::tabs::agent_tab_entries(std::string("v@1:connection:1"), *list);
    if (auto lines = kb::tabs::tab_lines(*list)) fuzz::check(lines->size() < 21 * 400, "tab lines too long");
  }
  if (j.is_object()) (void)kb::entry_extension_state(j);
  kb::page_view::PageContext page_context;
  json page = kb::page_view::read_page_document(page_context, j);
  fuzz::check(!page.is_object() || (!page.contains("dialogs") && !page.contains("tab_id")), "an event key stayed");
  if (auto view = kb::page_view::parse_page(page)) {
    json rendered = kb::page_view::render_page_view(*view, true);
    fuzz::check(rendered.contains("elements") && !rendered.contains("document"), "a page rendered wrongly");
    for (const auto& frame : view->frames) (void)kb::page_view::frame_reloaded(frame, *view, *view);
  }
  for (const char* half : {"left", "right", "top", "bottom"}) {
    if (auto bounds = kb::window::half_bounds(j, half)) {
      json placed = {{"bounds", j}};
      (void)kb::window::check_placement(half, *bounds, placed);
    }
  }
  (void)kb::window::check_placement("left", {INT64_MIN, INT64_MAX, 0, -1}, j);
  const auto hello = kb::connections::read_hello_windows(j);
  fuzz::check(hello.size() <= 64, "more than 64 hello windows read");
  std::vector<kb::connections::WindowHashes> desktop;
  for (const auto& w : hello) desktop.push_back({"d", {}, w.left, w.top, w.width, w.height});
  fuzz::check(kb::connections::match_windows(hello, desktop, false).size() <= hello.size(), "a window matched twice");
  kb::TabState state;
  json reply = j;
  kb::requests::record_reply_marks(state, reply);
  fuzz::check(!reply.is_object() || (!reply.contains("user_picked") && !reply.contains("moved_to_window")),
              "a reply mark reached the agent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  base::log::set_sink({});
  for (std::string_view piece : fuzz::split(fuzz::text(data, size), "\n--\n")) {
    if (auto request = kb::requests::decode_browser_request(piece)) {
      (void)kb::tabs::clean_agent_text(request->action, 60);
      value(request->params);
    }
    try {
      value(json::parse(piece));
    } catch (const json::exception&) {
    }
    std::string error(piece);
    kb::TabState state;
    kb::requests::note_moved_to_window(state, error);
    fuzz::check(error.find("\nmoved_to_window: ") == std::string::npos, "the marker stayed in the text");
    (void)kb::tabs::url_host(piece);
    if (auto key = kb::open::page_key(piece)) fuzz::check(kb::open::same_page(piece, piece), "a page differs from itself");
    (void)kb::open::is_site_root(piece);
    if (kb::launch::allowed_start_address(piece, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}))
      fuzz::check(!piece.empty() && piece.front() != '-', "a switch passed as the start address");
    (void)kb::operations::rewrite_failure(std::nullopt, std::string(piece));
    (void)kb::tab_ids::page_reachable(piece);
  }
  if (kb::tab_ids::tab_record_count() > 512) kb::tab_ids::clear_tab_ids();
  return 0;
}
