#include "app_lib/release_channel/preview_version.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app_lib/desktop_update/update_commands.hpp"
#include "app_lib/desktop_update/updater.hpp"
#include "app_lib/release_channel/version.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "shell/app.hpp"
#include "shell/key_value_store.hpp"

namespace app_lib::release_channel::preview_version {

struct VersionDocument {
  std::vector<lib::PreviewVersion> versions;
};
constexpr auto json_record(const VersionDocument*) {
  namespace j = base::json;
  return j::record<VersionDocument>("VersionDocument", j::field<&VersionDocument::versions>("versions"));
}
KORVEL_JSON_HOOKS(VersionDocument)

struct ProductionManifest {
  std::string version;
};
constexpr auto json_record(const ProductionManifest*) {
  namespace j = base::json;
  return j::record<ProductionManifest>("ProductionManifest", j::field<&ProductionManifest::version>("version"));
}
KORVEL_JSON_HOOKS(ProductionManifest)

namespace {

using boost::asio::awaitable;
constexpr std::string_view kLog = "app_lib::release_channel::preview_version";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

struct Fetched {
  unsigned status = 0;
  std::string body;
};

// One document of the update server: 404 is an answer; other error statuses, transport failures
// and a body over the limit are failures.
awaitable<std::expected<Fetched, std::string>> fetch_document(std::string url) {
  base::net::RequestOptions options;
  options.timeout = std::chrono::seconds(20);
  options.max_body_bytes = kMaxDocumentBytes;
  options.max_redirects = 0;
  auto asking = base::net::request("GET", url, {{"Accept", "application/json"}}, {}, options);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().kind == base::net::ErrorKind::TooLarge) co_return fail(kTooLarge);
    co_return std::unexpected(answer.error().text());
  }
  if (answer->status == 404) co_return Fetched{404, {}};
  if (answer->status >= 400)
    co_return std::unexpected(fmt::format("HTTP status client error ({} {}) for url ({})", answer->status,
                                          base::net::status_reason(answer->status), url));
  if (answer->body.size() > kMaxDocumentBytes) co_return fail(kTooLarge);
  co_return Fetched{answer->status, std::move(answer->body)};
}

std::expected<std::shared_ptr<shell::KeyValueStore>, std::string> open_store(const shell::App& app) {
  auto path = store_path(app);
  if (!path) return std::unexpected(path.error());
  return shell::key_value_stores(app).open(*path);
}

}  // namespace

std::string update_server() {
  if (const char* set = std::getenv("KORVEL_UPDATE_SERVER")) {
    std::string_view text(set);
    auto url = base::net::parse_url(text);
    const bool loopback = url && url->scheme == "http" &&
                          (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "::1");
    if (url && text.ends_with('/') && (url->scheme == "https" || loopback)) return std::string(text);
  }
  return std::string(kDefaultUpdateServer);
}

std::string versions_url(bool platform) {
  return update_server() + "preview/" + (platform ? std::string(kPlatformSegment) : "") + "versions.json";
}

std::string manifest_url(Channel channel, bool platform) {
  const std::string segment = platform ? std::string(kPlatformSegment) : "";
  if (channel == Channel::Preview) return update_server() + "preview/" + segment + "latest-unified.json";
  return update_server() + segment + "latest-models.json";
}

std::vector<lib::PreviewVersion> order_versions(std::vector<lib::PreviewVersion> list,
                                                std::optional<Version> lower_bound) {
  std::vector<std::pair<Version, lib::PreviewVersion>> kept;
  for (auto& entry : list) {
    auto v = parse_version(entry.version);
    if (!v || (lower_bound && *v < *lower_bound)) continue;
    kept.emplace_back(*v, std::move(entry));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<lib::PreviewVersion> out;
  for (auto& [v, entry] : kept) out.push_back(std::move(entry));
  return out;
}

awaitable<std::expected<std::vector<lib::PreviewVersion>, std::string>> list_preview_versions(bool platform) {
  auto listing = fetch_document(versions_url(platform));
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(list.error());
  if (list->status == 404) co_return fail(kNonePublished);
  auto document = base::json::read_text<VersionDocument>(list->body);
  if (!document) co_return std::unexpected(document.error());

  auto manifesting = fetch_document(manifest_url(Channel::Production, platform));
  auto manifest = co_await std::move(manifesting);
  if (!manifest) co_return std::unexpected(manifest.error());
  std::optional<Version> lower_bound;
  if (manifest->status != 404) {
    auto production = base::json::read_text<ProductionManifest>(manifest->body);
    if (!production) co_return std::unexpected(production.error());
    lower_bound = parse_version(production->version);
  }
  co_return order_versions(std::move(document->versions), lower_bound);
}

void clear_pin(shell::App& app) {
  if (auto store = open_store(app)) {
    (*store)->remove("preview_version");
    if (auto saved = (*store)->save(); !saved)
      base::log::warn(kLog, "preview version: could not let the pick go: {}", saved.error());
  }
  desktop_update::forget_update(app);
}

awaitable<std::expected<lib::PreviewVersionList, std::string>> preview_versions(shell::App app) {
  if (current_channel(app) != Channel::Preview) co_return fail(kOnlyPreviewLists);
  auto listing = list_preview_versions(true);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(list.error());
  co_return lib::PreviewVersionList{std::move(*list), read_preview_version(app)};
}

awaitable<std::expected<void, std::string>> preview_version_pin(shell::App app, std::optional<std::string> version) {
  const Channel channel = current_channel(app);
  auto pinning = pin_version(std::move(app), channel, std::move(version));
  co_return co_await std::move(pinning);
}

awaitable<std::expected<void, std::string>> pin_version(shell::App app, Channel channel,
                                                         std::optional<std::string> version) {
  if (channel != Channel::Preview) co_return fail(kOnlyPreviewPins);
  if (version) {
    if (!parse_version(*version)) {
      clear_pin(app);
      co_return fail(kCannotInstall);
    }
    auto listing = list_preview_versions(true);
    auto list = co_await std::move(listing);
    if (!list) co_return std::unexpected(list.error());
    if (std::none_of(list->begin(), list->end(), [&](const auto& e) { return e.version == *version; })) {
      clear_pin(app);
      co_return fail(kCannotInstall);
    }
  }
  auto store = open_store(app);
  if (!store) co_return std::unexpected(store.error());
  auto& s = **store;
  const auto before = s.get("preview_version");
  if (version)
    s.set("preview_version", *version);
  else
    s.remove("preview_version");
  if (auto saved = s.save(); !saved) {
    if (before && before->is_string())
      s.set("preview_version", *before);
    else
      s.remove("preview_version");
    co_return std::unexpected("Could not keep the version choice: " + saved.error());
  }
  desktop_update::forget_update(app);
  co_return std::expected<void, std::string>{};
}

awaitable<std::expected<std::optional<desktop_update::Update>, std::string>> check_update(
    shell::App app, Channel channel, std::optional<std::string> pin, bool platform) {
  desktop_update::updater::Settings settings;
  settings.running_version = app.package_info().version.to_string();
  settings.timeout = std::chrono::seconds(30);
  bool pinned = false;
  if (pin) {
    auto listing = list_preview_versions(platform);
    auto list = co_await std::move(listing);
    if (!list) co_return std::unexpected(list.error());
    if (std::any_of(list->begin(), list->end(), [&](const auto& e) { return e.version == *pin; })) {
      pinned = true;
      settings.endpoint = desktop_update::pinned_feed_url(update_server(), *pin, platform);
      settings.rule = [p = *pin](std::string_view running, std::string_view candidate) {
        return desktop_update::pinned_version_rule(p, running, candidate);
      };
    } else {
      base::log::warn(kLog, "preview version: {} may no longer be installed, following the latest", *pin);
      clear_pin(app);
    }
  }
  if (!pinned) {
    if (channel == Channel::Local) co_return fail(kNoSelfUpdate);
    settings.endpoint = manifest_url(channel, platform);
  }
  if (auto url = base::net::parse_url(settings.endpoint); !url) co_return std::unexpected(url.error());
  auto checking = desktop_update::updater::check(std::move(settings));
  co_return co_await std::move(checking);
}

awaitable<std::expected<std::optional<desktop_update::Update>, std::string>> check_channel_update(shell::App app,
                                                                                                 bool platform) {
  const Channel channel = current_channel(app);
  auto pin = read_preview_version(app);
  auto checking = check_update(std::move(app), channel, std::move(pin), platform);
  co_return co_await std::move(checking);
}

}  // namespace app_lib::release_channel::preview_version
