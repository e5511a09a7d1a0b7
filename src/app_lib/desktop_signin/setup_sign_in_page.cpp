#include "app_lib/desktop_signin/setup_sign_in_page.hpp"

#include <optional>

#include "app_lib/lib/setup_runs.hpp"
#include "base/net/url.hpp"
#include "shell/app.hpp"

namespace app_lib::desktop_signin {
namespace {

bool web_address(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F || c == '"') return false;
  auto url = base::net::parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

}  // namespace

std::expected<void, std::string> open_setup_sign_in_page(shell::App& app, std::string_view run_id) {
  if (auto checked = lib::check_setup_session_id(run_id); !checked) return checked;
  std::optional<std::string> page;
  lib::setup_run_registry().with_run(std::string(run_id), [&](lib::SetupRunHandle& run) { page = run.sign_in_page; });
  if (!page) return std::unexpected(std::string(kNoSignInPage));
  if (!web_address(*page)) return std::unexpected(std::string(kNotAWebPage));
  if (auto opened = app.open_url(*page); !opened)
    return std::unexpected("failed to open the sign-in page: " + opened.error());
  close_setup_sign_in_window(app, run_id);
  return {};
}

void close_setup_sign_in_window(shell::App& app, std::string_view run_id) {
  const std::string label = "claude-sign-in-" + std::string(run_id);
  if (app.window(label)) (void)app.close_window(label);
}

}  // namespace app_lib::desktop_signin
