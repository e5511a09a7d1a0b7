#pragma once
// The agent's open_url: a secure web page or a page on this computer opens in a browser (the
// named one, else the default); a link of one of the app-link schemes goes to the desktop's
// handler for its scheme; anything else is refused before anything is opened. The blocking work
// runs on the native runner; an abandoned call leaves what it opened open.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/desktop_native/native_runner.hpp"
#include "app_lib/desktop_paths/associations.hpp"
#include "app_lib/desktop_paths/open_reveal.hpp"
#include "app_lib/windows_browser/open_url.hpp"
#include "shell/opener.hpp"

namespace app_lib::desktop_native {

struct OpenLinkRequest {
  std::string url;
  std::optional<WindowFrame> frame;
  std::optional<std::string> browser;
  bool page_steps = false;
  std::optional<std::string> execution_id;
};

// An app link handed to the desktop: the display name of the application for its scheme.
struct AppLinkOpened {
  std::optional<std::string> handler_app;
};
// A web page opened in a browser: which browser, whether as a tab or a window, and its window.
struct WebOpened {
  windows_browser::OpenLinkOutcome outcome;
};
using OpenLinkResult = std::variant<WebOpened, AppLinkOpened>;

// What the opening works with; tests give their own.
struct LinkServices {
  std::shared_ptr<platform::desktop::Desktop> desktop;
  shell::UrlOpener browser_opener = &shell::open_with_desktop;
  desktop_paths::Launcher launcher;  // the app links' opener (xdg-open, else gio open)
  std::function<std::optional<std::string>(std::string_view scheme)> scheme_handler;
  base::async::Runtime* runtime = nullptr;  // default_runtime() when none
  static LinkServices system();
};

// The blocking job of an app link: the link opened, then its scheme's handler named.
std::expected<AppLinkOpened, std::string> open_app_link_task(const std::string& link, const LinkServices& services);

boost::asio::awaitable<std::expected<OpenLinkResult, std::string>> open_link(OpenLinkRequest request,
                                                                             LinkServices services);

}  // namespace app_lib::desktop_native
