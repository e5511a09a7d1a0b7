#include "app_lib/lib/url_scope.hpp"

#include <fmt/format.h>

namespace app_lib::lib {
namespace {

std::string https_site(std::string_view host) { return fmt::format("https://{}/**", host); }

// The product's site under both names, the service's web application (production, preview)
// and its local development server.
std::vector<std::string> product_and_service_sites() {
  return {https_site(kProductSiteHost), https_site(kProductSiteSecondHost), https_site(kServiceWebHost),
          https_site(kPreviewWebHost), fmt::format("http://{}/**", kLocalServiceWebHost)};
}

// Deep links that hand a task to the desktop coding apps.
constexpr const char* kCodexThread = "codex://threads/*";
constexpr const char* kClaudeResume = "claude://resume[?]session=*";
constexpr const char* kOpenCodeProject = "opencode://open-project[?]directory=*";

}  // namespace

std::vector<std::string> service_web_origins() {
  return {fmt::format("https://{}", kServiceWebHost), fmt::format("https://{}", kPreviewWebHost),
          fmt::format("http://{}", kLocalServiceWebHost)};
}

std::vector<std::string> common_url_patterns() { return {"mailto:*", "tel:*", "http://*", "https://*"}; }

std::vector<std::string> main_url_patterns() {
  std::vector<std::string> out = {"x-apple.systempreferences:*",
                                  // Local files only: a file URL that names a host (a network
                                  // share) is not opened.
                                  "file:///**"};
  auto sites = product_and_service_sites();
  out.insert(out.end(), sites.begin(), sites.end());
  out.insert(out.end(), {"mailto:*", kCodexThread, kClaudeResume, "claude://hotkey", kOpenCodeProject,
                         https_site("checkout.stripe.com"), https_site("billing.stripe.com"),
                         https_site("invoice.stripe.com"), https_site("buy.stripe.com"),
                         https_site("www.linkedin.com"), https_site("docs.claude.com"), https_site("opencode.ai"),
                         https_site("github.com")});
  return out;
}

std::vector<std::string> pin_url_patterns() { return {kCodexThread, kClaudeResume, kOpenCodeProject}; }

std::vector<std::string> setup_url_patterns() {
  std::vector<std::string> out = product_and_service_sites();
  out.insert(out.end(), {"https://docs.anthropic.com/en/docs/claude-code", "https://help.openai.com/en/articles/11096431",
                         "https://opencode.ai/docs", "https://opencode.ai/auth", "https://openrouter.ai/settings/keys",
                         "x-apple.systempreferences:*", "ms-settings:*"});
  return out;
}

}  // namespace app_lib::lib
