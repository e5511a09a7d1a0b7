// The stages before the name dispatch: Korvel's own pages, the browser extension setup, the
// browser connection, outcome routing and the native field reads.
#include "app_lib/companion_core/browser_extension_setup/setup.hpp"
#include "app_lib/companion_core/desktop_actions/browser_tabs.hpp"
#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_actions/media_params.hpp"
#include "app_lib/companion_core/desktop_actions/outcome.hpp"
#include "app_lib/companion_core/desktop_execution_targets.hpp"
#include "app_lib/companion_core/desktop_field_text.hpp"
#include "app_lib/companion_core/desktop_native_reads.hpp"
#include "app_lib/companion_core/desktop_outcome_prepare_windows.hpp"
#include "app_lib/companion_core/desktop_outcome_router.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_pages/korvel_pages.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;
namespace kb = korvel_browser;
namespace setup = browser_extension_setup;

namespace {

const std::shared_ptr<cursor_control::CursorControlState>& cursor_of(const Call& call) {
  return call.services.cursor ? call.services.cursor : cursor_control::process_state();
}

korvel_pages::Emitter emitter_of(const Call& call) {
  if (!call.app) return {};
  return korvel_pages::app_emitter(*call.app);
}

struct BrowserPresence {
  bool installed = false;
  bool connected = false;
};

// Whether a browser of the kind is installed here (a browser that takes no extension never is),
// and whether the hub has a host of it. Blocking: the installed-browser scan reads the disk.
BrowserPresence check_browser_presence(const kb::BrowserDescriptor& row, const std::shared_ptr<kb::hub::BrowserHub>& hub) {
  BrowserPresence out;
  if (row.id != kb::BrowserId::safari)
    for (const auto* installed : kb::installed_browsers())
      if (installed->id == row.id) out.installed = true;
  if (hub)
    for (const auto& host : hub->list_hosts())
      if (kb::ascii_equal_ignoring_case(host.browser, row.app_name) || kb::ascii_equal_ignoring_case(host.browser, row.short_name))
        out.connected = true;
  return out;
}

std::string fill(std::string_view text, std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "{}") {
      out += name;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

awaitable<ActionResult> open_korvel_page(const Call& call) {
  korvel_pages::PageChecks checks;
  checks.owner = [&call]() { return check_action_owner(call.request); };
  checks.not_paused = [&call](std::string_view id) { return cursor_of(call)->check_execution_not_paused(id); };
  co_return korvel_pages::open_korvel_page(checks, emitter_of(call), call.request.params);
}

awaitable<ActionResult> cancel_browser_extension_setup(const Call& call) {
  if (auto owner = check_action_owner(call.request); !owner) co_return std::unexpected(std::move(owner.error()));
  auto params = parse_extension_cancel_params(call.request.params);
  if (!params) co_return std::unexpected(std::string("Invalid browser extension setup request."));
  if (auto cancelled = setup::cancel_setup(params->setup_id); !cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return json{{"status", "cancelled"}};
}

awaitable<ActionResult> setup_browser_extension(const Call& call) {
  auto owner = check_action_owner(call.request);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto paused = cursor_of(call)->check_execution_not_paused(*owner); !paused)
    co_return std::unexpected(std::move(paused.error()));
  auto params = parse_extension_setup_params(call.request.params);
  if (!params) co_return std::unexpected(std::string("Invalid browser extension setup request."));
  if (!base::text::is_uuid(params->setup_id)) co_return std::unexpected(std::string(setup::kInvalidSetup));
  auto id = kb::find_browser_by_name(params->browser);
  if (!id) co_return std::unexpected("Korvel does not know a browser called " + params->browser + " on this computer.");
  const kb::BrowserDescriptor& row = kb::descriptor(*id);
  if (!call.app) co_return std::unexpected(std::string("The browser could not be checked."));
  auto services = setup::app_services(*call.app);

  std::function<desktop_native::NativeResult<BrowserPresence>()> job = [&row, hub = services.hub]() {
    return desktop_native::NativeResult<BrowserPresence>(check_browser_presence(row, hub));
  };
  auto presence = co_await blocking<BrowserPresence>(call, std::move(job));
  if (!presence) co_return std::unexpected(std::string("The browser could not be checked."));
  const std::string name(row.short_name);
  if (row.id == kb::BrowserId::safari || !presence->installed) {
    if (auto emitted = korvel_pages::emit_open_page(emitter_of(call), "connections", row.id); !emitted)
      co_return std::unexpected(std::move(emitted.error()));
    const bool no_extension = row.id == kb::BrowserId::safari;
    co_return json{{"status", "settings_opened"},
                   {"reason", no_extension ? "apple_events" : "setup_unavailable"},
                   {"message", fill(no_extension ? "{} takes no Korvel extension; Korvel opened Settings \u203a Connections on "
                                                   "{}'s row, where the user connects it."
                                                 : "Korvel cannot set up its extension in {} here; it opened Settings \u203a "
                                                   "Connections on {}'s row for the user.",
                                    name)}};
  }
  if (presence->connected) {
    if (!kb::is_served(row)) co_return std::unexpected(std::string("The Korvel extension does not serve this browser."));
    // A fresh hello from the first host of the browser that gives one.
    for (const auto& host : services.hub->list_hosts()) {
      if (!kb::ascii_equal_ignoring_case(host.browser, row.app_name) && !kb::ascii_equal_ignoring_case(host.browser, row.short_name))
        continue;
      auto refreshing = kb::hub_hello::refresh_hello(services.hub, std::chrono::seconds(5), host.host_id);
      if (co_await std::move(refreshing)) break;
    }
  }
  services.execution_paused = [cursor = cursor_of(call)](const std::string& execution) {
    return !cursor->check_execution_not_paused(execution);
  };
  auto running = setup::run_agent_setup(std::move(services), params->setup_id, *owner, *id, false);
  auto result = co_await std::move(running);
  auto answer = setup::agent_setup_answer(result, name);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  json out = sorted(*answer);
  if (out.value("status", "") == "fail") out["status"] = "failed";  // the desktop action's word
  co_return out;
}

awaitable<ActionResult> get_browser_connection(const Call& call) {
  if (!call.owner) co_return std::unexpected(std::string("execution_id is required for browser connection inspection"));
  auto window_id = check_browser_connection_params(call.request.params);
  if (!window_id) co_return std::unexpected(std::move(window_id.error()));
  co_return unsupported_browser_connection(*window_id);
}

awaitable<ActionResult> get_outcome_capabilities(const Call&) { co_return desktop_outcome_router::outcome_capabilities(); }

awaitable<ActionResult> route_outcome(const Call& call) {
  auto outcome = parse_outcome(call.request.params);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!call.owner) co_return std::unexpected(std::string("execution_id is required for outcome routing"));
  // Routing an outcome prepares a press, text or scroll in another application: the input consent
  // first.
  if (auto refused = input_access_denied(call.app)) co_return std::unexpected(std::move(*refused));
  auto* registry = call.services.registry ? call.services.registry : &desktop_semantic_registry::SemanticSnapshotRegistry::global();
  const desktop_semantic_registry::Owner owner{call.owner->execution_id, call.owner->cli_session_id};
  // The preparation reads the display list and takes the cursor-control and registry locks.
  std::function<desktop_native::NativeResult<json>()> job = [cursor = cursor_of(call), registry, desktop = call.desktop,
                                                            owner, routed = std::move(*outcome)]() {
    return desktop_outcome_prepare_windows::prepare_outcome({*cursor, *registry, *desktop}, owner, routed);
  };
  auto prepared = co_await blocking<json>(call, std::move(job), "outcome routing worker failed: ");
  if (!prepared) co_return prepared;
  const json result = prepared->is_object() && prepared->contains("result") ? (*prepared)["result"] : json(nullptr);
  desktop_execution_targets::record_execution_target(call.request.execution_id, call.request.action, result);
  co_return prepared;
}

awaitable<std::optional<ActionResult>> native_reads(const Call& call) {
  const std::string& action = call.request.action;
  if (action != "get_field_text" && action != "select_text") co_return std::nullopt;
  // Reading a field's text needs the read consent, selecting in it the control consent.
  auto refused = action == "get_field_text" ? read_access_denied(call.app) : input_access_denied(call.app);
  if (refused) co_return ActionResult(std::unexpected(std::move(*refused)));
  auto* registry = call.services.registry ? call.services.registry : &desktop_semantic_registry::SemanticSnapshotRegistry::global();
  desktop_field_text::TextActionContext context{{*call.desktop, *registry}, call.runtime};
  std::optional<desktop_semantic_registry::Owner> owner;
  if (call.owner) owner = desktop_semantic_registry::Owner{call.owner->execution_id, call.owner->cli_session_id};
  auto reading = desktop_native_reads::run_native_read(context, desktop_execution_targets::ExecutionTargetTable::global(), action,
                                                       call.request.params, std::move(owner), call.request.cancel_flag);
  auto read = co_await std::move(reading);
  if (std::holds_alternative<desktop_native_reads::NotHandled>(read)) co_return std::nullopt;
  if (auto* text = std::get_if<std::string>(&read)) co_return ActionResult(std::unexpected(std::move(*text)));
  co_return ActionResult(std::move(std::get<json>(read)));
}

}  // namespace app_lib::companion_core::desktop_actions
