#include "app_lib/companion_core/korvel_browser/browser_id.hpp"

#include <array>

#include "base/json/record.hpp"

namespace app_lib::companion_core::korvel_browser {
namespace {

constexpr auto kTextForms =
    base::json::choices("safari", "chrome", "chrome_beta", "chrome_dev", "chrome_canary", "chromium", "edge",
                        "edge_beta", "edge_dev", "edge_canary", "brave", "brave_beta", "brave_nightly", "arc", "dia");
constexpr std::array<std::string_view, kTextForms.size()> kLogForms = {
    "Safari", "Chrome", "ChromeBeta", "ChromeDev", "ChromeCanary", "Chromium", "Edge",        "EdgeBeta",
    "EdgeDev", "EdgeCanary", "Brave", "BraveBeta", "BraveNightly", "Arc",      "Dia"};

}  // namespace

constexpr auto json_choices(const BrowserId*) { return kTextForms; }
KORVEL_JSON_HOOKS(BrowserId)

std::string_view text_form(BrowserId id) { return kTextForms[static_cast<std::size_t>(id)]; }
std::string_view log_form(BrowserId id) { return kLogForms[static_cast<std::size_t>(id)]; }

std::optional<BrowserId> parse_browser_id(std::string_view text) {
  for (std::size_t i = 0; i < kTextForms.size(); ++i) {
    if (kTextForms[i] == text) return static_cast<BrowserId>(i);
  }
  return std::nullopt;
}

}  // namespace app_lib::companion_core::korvel_browser
