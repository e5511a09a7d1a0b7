#include "app_lib/desktop_native/open_link.hpp"

#include "app_lib/desktop_app_links/link_policy.hpp"

namespace app_lib::desktop_native {

LinkServices LinkServices::system() {
  LinkServices services;
  services.desktop = platform::desktop::system_desktop();
  services.launcher = desktop_paths::system_launcher();
  services.scheme_handler = [](std::string_view scheme) {
    return desktop_paths::handler_for_extension(scheme, desktop_paths::AssociationFolders::from_environment());
  };
  return services;
}

std::expected<AppLinkOpened, std::string> open_app_link_task(const std::string& link, const LinkServices& services) {
  if (auto opened = desktop_paths::shell_open_path(link, services.launcher); !opened)
    return std::unexpected(opened.error());
  AppLinkOpened out;
  if (const auto colon = link.find(':'); colon != std::string::npos && services.scheme_handler)
    out.handler_app = services.scheme_handler(std::string_view(link).substr(0, colon));
  return out;
}

boost::asio::awaitable<std::expected<OpenLinkResult, std::string>> open_link(OpenLinkRequest request,
                                                                             LinkServices services) {
  using Result = std::expected<OpenLinkResult, std::string>;
  auto& runtime = services.runtime != nullptr ? *services.runtime : base::async::default_runtime();
  if (desktop_app_links::is_allowed_web_url(request.url)) {
    // The window is not placed at a frame here: the browser opening reports placed false.
    std::function<NativeResult<windows_browser::OpenLinkOutcome>()> job = [url = request.url,
                                                                           browser = request.browser, services]() {
      return windows_browser::open_link_in_browser(url, browser, *services.desktop, services.browser_opener);
    };
    auto opened = co_await run_blocking(std::move(job), kWindowCallFailed, runtime);
    if (!opened) co_return Result(std::unexpected(opened.error()));
    co_return Result(WebOpened{std::move(*opened)});
  }
  const auto link = desktop_app_links::normalize_app_link(request.url);
  if (!link) co_return Result(std::unexpected(desktop_app_links::app_link_refusal(request.url)));
  if (request.browser || request.page_steps)
    co_return Result(std::unexpected(std::string(
        "app_link_refused: an app link opens in its own app, so browser and page steps do not apply; send "
        "open:{url} alone.")));
  std::function<NativeResult<AppLinkOpened>()> job = [link = *link, services]() {
    return open_app_link_task(link, services);
  };
  auto opened = co_await run_blocking(std::move(job), "opening the link stopped: ", runtime);
  if (!opened) co_return Result(std::unexpected(opened.error()));
  co_return Result(*opened);
}

}  // namespace app_lib::desktop_native
