#include "app_lib/companion_core/image_content/account.hpp"

#include <openssl/crypto.h>

#include "app_lib/auth_token/auth_token.hpp"
#include "app_lib/companion_core/adapter_bridge_storage.hpp"
#include "app_lib/companion_core/image_content/cache.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/installer_handoff/installer_handoff.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::image_content {

namespace {

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<std::string> channel_service_addresses(const shell::App& app) {
  // The service's API origins per release channel (deployment settings).
  switch (installer_handoff::running_channel(app)) {
    case installer_handoff::ReleaseChannel::Preview:
      return {"https://api.preview.korvel.ai"};
    case installer_handoff::ReleaseChannel::LocalDev:
      return {"http://localhost:8000", "http://127.0.0.1:8000", "http://[::1]:8000"};
    case installer_handoff::ReleaseChannel::Production:
      break;
  }
  return {"https://api.korvel.ai"};
}

namespace {

std::shared_ptr<Services> common_services() {
  auto services = std::make_shared<Services>();
  services->store_root = []() -> std::optional<std::filesystem::path> {
    auto store = lifecycle::local_image_store();
    if (!store) return std::nullopt;
    return store->folder;
  };
  services->runtime_state_dir = [] { return adapter_bridge_storage::runtime_state_dir(); };
  services->fetch_identity = [](std::filesystem::path root, std::string api_base, std::string token) {
    return local_image_assets::identity::fetch_account_identity(std::move(root), std::move(api_base), std::move(token));
  };
  services->cache = process_image_cache();
  return services;
}

}  // namespace

std::shared_ptr<const Services> program_services(const shell::App& app) {
  auto services = common_services();
  services->load_token = [app]() { return auth_token::load_token(app); };
  services->service_addresses = channel_service_addresses(app);
  return services;
}

std::shared_ptr<const Services> program_services() {
  auto store = lifecycle::local_image_store();
  if (store) return program_services(store->app);
  auto services = common_services();
  services->load_token = []() -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; };
  return services;
}

std::string strip_api_suffix(std::string_view address) {
  std::string out(address);
  for (;;) {
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (!out.ends_with("/api/v1")) break;
    out.resize(out.size() - 7);
  }
  return out;
}

std::expected<void, std::string> check_session_token(const Services& services, std::string_view token) {
  if (!services.load_token) return std::unexpected(std::string(kSignIn));
  auto stored = services.load_token();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(std::string(kSignIn));
  if (!same_token(**stored, token)) return std::unexpected(std::string(kRetiredSession));
  return {};
}

std::expected<std::string, std::string> local_image_api_base(const Services& services, std::string_view api_url) {
  std::string address(api_url);
  if (address == "/") {
    if (services.service_addresses.empty()) return std::unexpected(std::string(kAddressMismatch));
    address = services.service_addresses.front();
  }
  address = strip_api_suffix(address);
  for (const auto& accepted : services.service_addresses)
    if (address == accepted) return address;
  return std::unexpected(std::string(kAddressMismatch));
}

std::expected<std::optional<std::string>, std::string> check_account_identity(const std::filesystem::path& root,
                                                                              std::string_view api_base,
                                                                              std::string_view token) {
  return local_image_assets::identity::read_identity_file(root, api_base, token);
}

}  // namespace app_lib::companion_core::image_content
