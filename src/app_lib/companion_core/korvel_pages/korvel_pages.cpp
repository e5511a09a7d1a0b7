#include "app_lib/companion_core/korvel_pages/korvel_pages.hpp"

#include "app_lib/companion_core/desktop_actions/window_params.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::korvel_pages {

Emitter app_emitter(const shell::App& app) {
  return [app](std::string_view event, const nlohmann::ordered_json& payload) {
    return shell::App(app).emit(event, payload);
  };
}

bool valid_page_slug(std::string_view page) {
  if (page.empty() || page.size() > 40) return false;
  for (char c : page)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

std::expected<void, std::string> emit_open_page(const Emitter& emit, std::string_view page,
                                                std::optional<korvel_browser::BrowserId> browser) {
  nlohmann::ordered_json payload = {{"page", page}};
  if (browser) payload["browser_id"] = korvel_browser::text_form(*browser);
  if (!emit || !emit(kOpenPageEvent, payload)) return std::unexpected(std::string(kEmitFailed));
  return {};
}

std::expected<nlohmann::json, std::string> open_korvel_page(const PageChecks& checks, const Emitter& emit,
                                                            const nlohmann::json& params) {
  if (!checks.owner) return std::unexpected(std::string("the action has no owner check"));
  auto owner = checks.owner();
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (checks.not_paused)
    if (auto paused = checks.not_paused(*owner); !paused) return std::unexpected(std::move(paused.error()));
  auto request = desktop_actions::parse_open_page_params(params);
  if (!request) return std::unexpected(std::string("Invalid Korvel page request."));
  if (!valid_page_slug(request->page)) return std::unexpected(std::string("Invalid Korvel page."));
  std::optional<korvel_browser::BrowserId> browser;
  if (request->browser) {
    browser = korvel_browser::find_browser_by_name(*request->browser);
    if (!browser)
      return std::unexpected("Korvel does not know a browser called " + *request->browser + " on this computer.");
  }
  if (auto emitted = emit_open_page(emit, request->page, browser); !emitted) return std::unexpected(emitted.error());
  return nlohmann::json{{"status", "opened"}, {"page", request->page}};
}

}  // namespace app_lib::companion_core::korvel_pages
