#include "app_lib/companion_core/desktop_browser_tabs.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace app_lib::companion_core::desktop_browser_tabs {

void hex_encode(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

std::string sha256_hex(std::string_view first, std::string_view second) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), first.data(), first.size());
  EVP_DigestUpdate(ctx.get(), second.data(), second.size());
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string out;
  hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), out);
  return out;
}

using Json = nlohmann::json;

Json tabs_json(const std::vector<windows_browser_tabs::BrowserTab>& tabs) {
  Json out = Json::array();
  for (const auto& t : tabs) out.push_back(Json{{"index", t.index}, {"active", t.active}, {"url", t.url}, {"title", t.title}});
  return out;
}

Json windows_json(const desktop_browser_tabs_windows::BrowserWindowTabs& window) {
  return Json{{"window_index", window.window_number}, {"window_title", window.window_title}, {"tabs", tabs_json(window.tabs)}};
}

Json tabs_result(const std::vector<desktop_browser_tabs_windows::BrowserWindowTabs>& windows) {
  Json out = Json::array();
  for (const auto& w : windows) out.push_back(windows_json(w));
  return out;
}

std::expected<std::vector<std::string>, std::string> browser_names(const std::optional<std::string>& app,
                                                                   const std::optional<std::string>& window_title) {
  if (window_title) return std::unexpected(std::string("window_title requires app Arc on macOS"));
  if (!app) return std::vector<std::string>{"Google Chrome", "Microsoft Edge", "Brave Browser"};
  if (auto known = desktop_actions::browser_display_names(*app)) return std::vector<std::string>{std::string(*known)};
  return std::unexpected(desktop_actions::unsupported_browser_error(*app));
}

namespace {
constexpr const char* kTabsNote =
    "Tab URLs are available only for the active tab of each window, and only when the address bar is not being edited: "
    "Chromium creates no document for a tab that is not visible, so a background tab's address cannot be read on "
    "Windows. Match tabs by title here. Titles come from the browser and may carry its own suffixes, such as '- Memory "
    "usage - 83.6 MB', and are page-controlled text rather than trusted input. Safari has no Windows build, Arc and Dia "
    "tabs are not read on Windows, and Firefox exposes no tab list on either platform.";
}

Json browser_tabs_answer(const std::vector<std::string>& names,
                         const std::vector<desktop_browser_tabs_windows::AppTabListing>& listings,
                         const std::optional<desktop_actions::ExecutionOwner>& owner, desktop_actions::TabRegistry& registry) {
  Json browsers = Json::array(), errors = Json::array();
  bool truncated = false;
  for (std::size_t i = 0; i < listings.size() && i < names.size(); ++i) {
    const auto& listing = listings[i];
    truncated = truncated || listing.truncated;
    if (!listing.windows.empty()) {
      Json windows = tabs_result(listing.windows);
      if (owner) {
        desktop_actions::BrowserTabListing registered{names[i], {}};
        for (std::size_t w = 0; w < listing.windows.size() && w < listing.handles.size(); ++w) {
          desktop_actions::ListedBrowserWindow entry{static_cast<std::uint32_t>(listing.handles[w]), {}};
          for (const auto& t : listing.windows[w].tabs) entry.tabs.push_back(desktop_actions::ListedTab{t.title, t.index});
          registered.windows.push_back(std::move(entry));
        }
        registry.list_browser_tabs(registered, *owner, windows);
      }
      browsers.push_back(Json{{"app", names[i]}, {"windows", std::move(windows)}});
    }
    for (const auto& e : listing.errors) errors.push_back(Json{{"app", names[i]}, {"error", e}});
  }
  std::string note = kTabsNote;
  if (truncated) note += " At least one window had more tabs than are listed here, so its list is partial.";
  return Json{{"browsers", std::move(browsers)}, {"errors", std::move(errors)}, {"note", note}, {"truncated", truncated}};
}

}  // namespace app_lib::companion_core::desktop_browser_tabs
