#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_lib/companion_core/korvel_browser/settings.hpp"
#include "base/fs/file.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::korvel_browser {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kMarker = "extension-connected";

bool is_true(const json& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

std::optional<fs::path> korvel_browser_dir() {
  auto dir = settings::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "korvel-browser";
}

bool extension_connected_recorded() {
  auto dir = korvel_browser_dir();
  if (!dir) return false;
  std::error_code ec;
  return fs::is_regular_file(*dir / kMarker, ec);
}

namespace hub_hello {

void on_host_message(const hub::HostRegistration& registration, bool korvel_profile, const json& message,
                     std::uint64_t frame_size) {
  if (korvel_profile && is_true(message, "hello")) {
    auto consent = message.find("consent_given");
    const bool refused = consent != message.end() && consent->is_boolean() && !consent->get<bool>();
    auto dir = korvel_browser_dir();
    if (!refused && dir && !extension_connected_recorded()) {
      const fs::path marker = *dir / kMarker;
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        base::log::warn(kBridgeLogTarget, "korvel browser: record set-up: {}", base::fs::system_error_text(errno));
      } else {
        ::close(fd);
      }
    }
  }
  if (registration.hub()) registration.hub()->handle_host_message(registration.host_id(), message, frame_size);
}

bool consent_given(const hub::BrowserHub& hub, const hub::BrowserHostInfo& host) {
  auto hello = hub.host_hello(hub::HostSelector::Host(host.host_id));
  if (!hello || !hello->is_object()) return true;
  auto consent = hello->find("consent_given");
  if (consent == hello->end() || !consent->is_boolean()) return true;
  return consent->get<bool>();
}

boost::asio::awaitable<bool> refresh_hello(std::shared_ptr<hub::BrowserHub> hub, hub::Duration timeout,
                                           std::uint64_t host_id) {
  auto asking = hub::request(hub, timeout, json::object(), hub::HostSelector::Host(host_id), "hello");
  auto answer = co_await std::move(asking);
  if (!answer || !is_true(*answer, "hello")) co_return false;
  co_return hub->record_hello(host_id, *answer).has_value();
}

}  // namespace hub_hello
}  // namespace app_lib::companion_core::korvel_browser
