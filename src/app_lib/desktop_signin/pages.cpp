// The two pages the browser gets back from the loopback callback: fixed, self-contained HTML (no
// script, nothing fetched from outside, nothing of the request written into them).
#include <fmt/format.h>

#include "app_lib/desktop_signin/desktop_signin.hpp"

namespace app_lib::desktop_signin {
namespace {

constexpr std::string_view kWordmark =
    R"(<svg class="wordmark" width="132" height="32" viewBox="0 0 132 32" role="img" aria-label="Korvel">)"
    R"(<rect x="0" y="4" width="24" height="24" rx="7" fill="#1d1d1f"/>)"
    R"(<path d="M8 10v12M8 16l8-6M10.5 14.5L16 22" stroke="#fbfaf8" stroke-width="2.4" fill="none" stroke-linecap="round"/>)"
    R"(<text x="32" y="23" font-family="system-ui,-apple-system,'Segoe UI',sans-serif" font-size="20" font-weight="600" fill="#1d1d1f">Korvel</text>)"
    R"(</svg>)";

constexpr std::string_view kStyle =
    "*{box-sizing:border-box}html,body{margin:0;height:100%}"
    "body{display:flex;align-items:center;justify-content:center;color:#1d1d1f;"
    "font:14px/1.5 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;"
    "background:#fbfaf8 linear-gradient(135deg,#fbfaf8 0%,#f1eee9 100%)}"
    ".card{width:calc(100% - 32px);max-width:430px;padding:36px 32px;border-radius:28px;text-align:center;"
    "background:rgba(255,255,255,.72);backdrop-filter:blur(24px);-webkit-backdrop-filter:blur(24px);"
    "box-shadow:0 20px 60px rgba(29,29,31,.08)}"
    ".mark{width:56px;height:56px;margin:28px auto 18px;border-radius:50%;display:flex;align-items:center;"
    "justify-content:center}.mark[data-state=success]{background:#3af88c}.mark[data-state=error]{background:#eeece9}"
    "h1{margin:0 0 8px;font-family:Satoshi,system-ui,sans-serif;font-weight:500;font-size:30px;line-height:1.2}"
    "p{margin:0;color:#535964}"
    "@media (max-width:480px){h1{font-size:28px}}"
    "@media (prefers-reduced-transparency:reduce){.card{background:#fff;backdrop-filter:none;-webkit-backdrop-filter:none}}"
    "@media (forced-colors:active){.card,.mark{border:1px solid CanvasText}}";

constexpr std::string_view kCheck =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5" stroke="#1d1d1f" stroke-width="2.6" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kCross =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true"><path d="M7 7l10 10M17 7L7 17" stroke="#1d1d1f" stroke-width="2.6" fill="none" stroke-linecap="round"/></svg>)";

std::string build(std::string_view title, std::string_view state, std::string_view glyph, std::string_view heading,
                  std::string_view text) {
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>{}</title><style>{}</style></head>"
      "<body><main class=\"card\">{}<div class=\"mark\" data-state=\"{}\">{}</div><h1>{}</h1><p>{}</p></main>"
      "</body></html>",
      title, kStyle, kWordmark, state, glyph, heading, text);
}

}  // namespace

const std::string& success_page() {
  static const std::string page = build("Signed in — Korvel", "success", kCheck, "Signed in",
                                        "You can close this tab and return to Korvel.");
  return page;
}

const std::string& failure_page() {
  static const std::string page =
      build("Sign-in failed — Korvel", "error", kCross, "Sign-in failed", "Return to Korvel and try again.");
  return page;
}

}  // namespace app_lib::desktop_signin
