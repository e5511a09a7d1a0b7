#include "app_lib/release_channel/release_channel.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/net/http_server.hpp"
#include "base/net/url.hpp"
#include "platform/known_folders.hpp"
#include "app_lib/release_channel/restore.hpp"
#include "app_lib/release_channel/version.hpp"
#include "shell/app.hpp"
#include "shell/key_value_store.hpp"

namespace app_lib::release_channel {
namespace {

constexpr std::string_view kLog = "app_lib::release_channel";

// A deployment's origin setting: an https origin, or http on the loopback host; nothing else.
std::optional<std::string> origin_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  auto url = base::net::parse_url(value);
  if (!url || url->has_userinfo || url->target != "/" || std::string_view(value).find('?') != std::string_view::npos)
    return std::nullopt;
  if (url->scheme != "https" && !(url->scheme == "http" && base::net::is_loopback_host(url->host))) return std::nullopt;
  return url->origin();
}

}  // namespace

std::string_view channel_text(Channel channel) {
  switch (channel) {
    case Channel::Production: return "production";
    case Channel::Preview: return "preview";
    case Channel::Local: return "local";
  }
  return "production";
}

std::optional<Channel> parse_channel(std::string_view text) {
  if (text == "production") return Channel::Production;
  if (text == "preview") return Channel::Preview;
  if (text == "local") return Channel::Local;
  return std::nullopt;
}

std::string api_origin(Channel channel) {
  switch (channel) {
    case Channel::Production:
      return origin_setting("KORVEL_SERVICE_ORIGIN").value_or(std::string(kDefaultProductionOrigin));
    case Channel::Preview:
      return origin_setting("KORVEL_PREVIEW_SERVICE_ORIGIN").value_or(std::string(kDefaultPreviewOrigin));
    case Channel::Local: return std::string(kLocalOrigin);
  }
  return std::string(kDefaultProductionOrigin);
}

std::expected<std::filesystem::path, std::string> store_path(const shell::App& app) {
  auto folder = platform::known_folders().app_data_dir(app.config().identifier);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / kStoreName;
}

Channel load_channel(const shell::App& app) {
  const std::string& id = app.config().identifier;
  if (id.ends_with(kLocalDevSuffix)) return Channel::Local;
  auto path = store_path(app);
  auto store = path ? shell::key_value_stores(app).open(*path)
                    : std::expected<std::shared_ptr<shell::KeyValueStore>, std::string>(std::unexpected(path.error()));
  if (!store) {
    base::log::warn(kLog, "release channel: store unavailable, using production: {}", store.error());
    return Channel::Production;
  }
  auto value = (*store)->get("channel");
  if (value && value->is_string() && value->get_ref<const std::string&>() == "preview") return Channel::Preview;
  return Channel::Production;
}

Channel current_channel(const shell::App& app) {
  static std::once_flag once;
  static Channel channel = Channel::Production;
  std::call_once(once, [&] { channel = load_channel(app); });
  return channel;
}

std::optional<std::string> read_preview_version(const shell::App& app) {
  if (current_channel(app) != Channel::Preview) return std::nullopt;
  auto path = store_path(app);
  if (!path) return std::nullopt;
  auto store = shell::key_value_stores(app).open(*path);
  if (!store) return std::nullopt;
  auto value = (*store)->get("preview_version");
  if (!value || !value->is_string() || !parse_version(value->get_ref<const std::string&>())) return std::nullopt;
  return value->get<std::string>();
}

std::expected<std::filesystem::path, std::string> channel_storage_dir(const shell::App& app) {
  auto folder = platform::known_folders().app_data_dir(app.config().identifier);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / "channel-storage";
}

namespace {

// The page global: compact, keys in ascending byte order ("id" before "launch" in "restore").
std::string page_global(Channel channel, const std::optional<restore::PendingRestore>& pending) {
  nlohmann::json global = nlohmann::json::object();  // keys in ascending byte order
  global["apiOrigin"] = api_origin(channel);
  global["channel"] = channel_text(channel);
  global["debug"] = channel != Channel::Production;
  global["restore"] = pending ? nlohmann::json{{"id", pending->marker_id}, {"launch", pending->launch_id}}
                              : nlohmann::json(nullptr);
  return global.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string channel_init_script(const shell::App& app) {
  const Channel channel = current_channel(app);
  const auto pending = restore::pending_restore(app, channel);
  nlohmann::json origins = nlohmann::json::array();
  for (std::string_view origin : kShellOrigins) origins.push_back(origin);
  std::string script = "window.__KORVEL_CHANNEL__=Object.freeze(" + page_global(channel, pending) + ");";
  if (pending) script += restore::restore_script(*pending);
  return "if(" + origins.dump() + ".indexOf(window.location.origin)!==-1){" + script + "}";
}

}  // namespace app_lib::release_channel
