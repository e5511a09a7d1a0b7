#pragma once
// Korvel's own web pages opened for the user, optionally in a named browser: the request is
// checked here and handed to the web UI as the event korvel://open-korvel-page, which opens it.
//
// Thread contract: the functions keep no state; the services are called on the caller's thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_id.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::korvel_pages {

inline constexpr std::string_view kOpenPageEvent = "korvel://open-korvel-page";
inline constexpr std::string_view kEmitFailed = "Korvel could not open its page.";

// Sends one event to the web UI.
using Emitter = std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::ordered_json&)>;
Emitter app_emitter(const shell::App& app);

// What the desktop action checks before it opens a page.
struct PageChecks {
  // The execution that owns the action, or the owner check's refusal.
  std::function<std::expected<std::string, std::string>()> owner;
  // Nothing, or the text that cursor control is paused or declined for the execution.
  std::function<std::expected<void, std::string>(std::string_view execution_id)> not_paused;
};

bool valid_page_slug(std::string_view page);

// Emits {"page", "browser_id"?}; "Korvel could not open its page." when the emission fails.
std::expected<void, std::string> emit_open_page(const Emitter& emit, std::string_view page,
                                                std::optional<korvel_browser::BrowserId> browser);

// The desktop action open_korvel_page: {"status": "opened", "page"} or the first refusal.
std::expected<nlohmann::json, std::string> open_korvel_page(const PageChecks& checks, const Emitter& emit,
                                                            const nlohmann::json& params);

}  // namespace app_lib::companion_core::korvel_pages
