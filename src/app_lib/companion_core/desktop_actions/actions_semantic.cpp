// The semantic reading actions: a window read into a snapshot (with its placement on the
// displays), one element found by its label, many labels found in one read, and a search of a
// window's elements for alternative terms. The frame has checked the read consent and the owner.
#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_semantic_find.hpp"
#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_tree_read.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_read.hpp"
#include "app_lib/companion_core/desktop_snapshot.hpp"
#include "app_lib/windows_desktop_control.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;
namespace tree_read = desktop_semantics_tree_read;

namespace {

desktop_semantic_registry::SemanticSnapshotRegistry& registry_of(const Call& call) {
  return call.services.registry ? *call.services.registry : desktop_semantic_registry::SemanticSnapshotRegistry::global();
}

// The inspection over the installed reader, else the program's reader of this call's desktop.
tree_read::InspectionContext inspection_of(const Call& call) {
  tree_read::WindowReader reader = call.services.window_reader;
  if (!reader) reader = desktop_semantics_uia::window_reader([desktop = call.desktop] { return desktop; }, registry_of(call));
  return tree_read::InspectionContext{call.runtime, base::async::real_clock(), registry_of(call), std::move(reader)};
}

tree_read::ReadIdentity identity_of(const Call& call) {
  return tree_read::ReadIdentity{call.owner->execution_id, call.owner->cli_session_id};
}

awaitable<ActionResult> lookup_read(const Call& call, const std::string& window_id, std::optional<ScopeTarget> scope) {
  auto context = inspection_of(call);
  co_return co_await tree_read::read_window_for_lookup(context, identity_of(call), window_id, std::move(scope),
                                                       call.request.cancel_flag);
}

// "{} must be a boolean" for a present member that is not one; `fallback` when absent.
std::expected<bool, std::string> boolean_member(const json& params, const char* name, bool fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  if (!it->is_boolean()) return std::unexpected(std::string(name) + " must be a boolean");
  return it->get<bool>();
}

}  // namespace

awaitable<ActionResult> get_ui_tree(const Call& call) {
  auto params = parse_inspect_ui_tree_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto context = inspection_of(call);
  const ReadPurpose purpose = params->purpose;
  auto inspecting = tree_read::inspect_ui_tree(context, std::move(*params), identity_of(call), purpose,
                                               call.request.cancel_flag);
  auto read = co_await std::move(inspecting);
  if (!read) co_return read;
  if (!read->is_object() || !read->contains("window_id") || !(*read)["window_id"].is_string()) co_return read;
  // The window's place on the displays; a failed lookup leaves the answer as it is.
  struct Placement {
    std::optional<windows_desktop_control::WindowFrame> frame;
    std::vector<DesktopScreen> screens;
  };
  std::function<desktop_native::NativeResult<Placement>()> job = [desktop = call.desktop,
                                                                    id = (*read)["window_id"].get<std::string>()]() {
    Placement out;
    auto frame = windows_desktop_control::window_frame_by_id(*desktop, id);
    if (!frame) return desktop_native::NativeResult<Placement>(std::unexpected(frame.error()));
    out.frame = *frame;
    out.screens = desktop_snapshot::current_screens(*desktop);
    return desktop_native::NativeResult<Placement>(std::move(out));
  };
  auto placed = co_await blocking<Placement>(call, std::move(job));
  if (!placed || !placed->frame) co_return read;
  const Frame frame{placed->frame->x, placed->frame->y, placed->frame->width, placed->frame->height};
  (*read)["window"] = serialize_window_placement(display_for_frame_center(frame, placed->screens));
  co_return read;
}

awaitable<ActionResult> find_ui_element(const Call& call) {
  const json& raw = call.request.params;
  auto complete = boolean_member(raw, "require_complete", false);
  if (!complete) co_return std::unexpected(std::move(complete.error()));
  auto visible = boolean_member(raw, "require_visible", true);
  if (!visible) co_return std::unexpected(std::move(visible.error()));
  if (!*visible && !*complete) co_return std::unexpected(std::string("require_visible:false requires require_complete:true"));
  auto focused = boolean_member(raw, "focused", false);
  if (!focused) co_return std::unexpected(std::move(focused.error()));
  if (*focused) co_return std::unexpected(std::string("the control holding the caret is looked up on macOS only"));
  auto params = parse_find_ui_element_params(raw);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto read = co_await lookup_read(call, params->window_id, std::nullopt);
  if (!read) co_return read;
  if (!*complete)
    co_return desktop_semantic_find::find_ui_element(*read, params->window_id, params->title, params->role, params->passages);
  if (auto incomplete = check_lookup_complete(*read)) co_return std::unexpected(std::move(*incomplete));
  auto found = desktop_semantic_find::find_ui_element(*read, params->window_id, params->title, params->role, false);
  if (!found) co_return found;
  co_return std::unexpected(std::string("complete visible lookup evidence is unsupported on this platform"));
}

awaitable<ActionResult> find_ui_elements(const Call& call) {
  auto params = parse_find_ui_elements_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (auto count = check_target_count(*params)) co_return std::unexpected(std::move(*count));
  auto read = co_await lookup_read(call, params->window_id, std::nullopt);
  if (!read) co_return read;
  json found = json::array();
  for (const auto& target : params->targets) {
    auto one = desktop_semantic_find::find_ui_element(*read, params->window_id, target.title, target.role, target.passages);
    found.push_back(one ? std::move(*one) : json{{"status", "not_found"}, {"reason", one.error()}});
  }
  co_return json{{"status", "ok"}, {"found", std::move(found)}};
}

awaitable<ActionResult> search_ui_elements(const Call& call) {
  auto params = parse_search_ui_elements_params(call.request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto terms = desktop_semantic_search::validate_lookup_terms(*params);
  if (!terms) co_return std::unexpected(std::move(terms.error()));
  auto read = co_await lookup_read(call, params->window_id, params->scope);
  if (!read) co_return read;
  co_return desktop_semantic_search::search_ui_elements(*read, *params, *terms);
}

}  // namespace app_lib::companion_core::desktop_actions
