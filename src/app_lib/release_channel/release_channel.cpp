#include "app_lib/release_channel/release_channel.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs/file.hpp"
#include "base/log.hpp"
#include "base/net/http_server.hpp"
#include "base/net/url.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"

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
  std::expected<std::string, std::string> text = path ? std::expected<std::string, std::string>()
                                                      : std::unexpected(path.error());
  if (path) {
    auto read = base::fs::read_file(*path, 1024 * 1024);
    if (read) {
      text = std::move(*read);
    } else if (read.error().kind == base::fs::ReadFailure::Kind::NotFound) {
      return Channel::Production;  // a fresh installation
    } else {
      text = std::unexpected(read.error().message);
    }
  }
  nlohmann::json doc;
  if (text) {
    doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) text = std::unexpected(std::string("the store is not a JSON object"));
  }
  if (!text) {
    base::log::warn(kLog, "release channel: store unavailable, using production: {}", text.error());
    return Channel::Production;
  }
  const auto it = doc.find("channel");
  if (it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "preview") return Channel::Preview;
  return Channel::Production;
}

Channel current_channel(const shell::App& app) {
  static std::once_flag once;
  static Channel channel = Channel::Production;
  std::call_once(once, [&] { channel = load_channel(app); });
  return channel;
}

}  // namespace app_lib::release_channel
