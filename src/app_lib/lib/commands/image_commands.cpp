// The account-local image store and the companion image cache, as the web UI's commands.
#include "app_lib/companion_core/image_content/account.hpp"
#include "app_lib/companion_core/lifecycle.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/device_id.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/local_image_assets/commands.hpp"

namespace app_lib::lib::commands {

namespace {

namespace lia = local_image_assets;
namespace ic = companion_core::image_content;
using Task = boost::asio::awaitable<std::expected<void, std::string>>;

// The store's root is registered with the first companion start, sign-in or image command.
std::expected<void, std::string> register_store(const shell::App& app) {
  auto core = companion_core::lifecycle::companion_state(app);
  if (!core) return std::unexpected(std::string(lia::kStorageUnavailable));
  return companion_core::lifecycle::local_image_cache_dir(*core, app);
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> store_local_image(
    shell::App app, std::string api_url, std::string expected_account_id, std::string image_id, std::string data_url,
    std::optional<std::string> content_type) {
  if (auto ok = register_store(app); !ok) co_return std::unexpected(std::move(ok.error()));
  auto storing = lia::store_local_image(ic::program_services(app), [] { return load_or_create_device_id(); },
                                        std::move(api_url), std::move(expected_account_id), std::move(image_id),
                                        std::move(data_url), std::move(content_type));
  co_return co_await std::move(storing);
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_local_image(shell::App app, std::string api_url,
                                                                                std::string expected_account_id,
                                                                                std::string image_id) {
  if (auto ok = register_store(app); !ok) co_return std::unexpected(std::move(ok.error()));
  auto reading = lia::read_local_image(ic::program_services(app), std::move(api_url), std::move(expected_account_id),
                                       std::move(image_id));
  co_return co_await std::move(reading);
}

Task register_companion_image_cache(shell::App app, std::string image_id, std::string data_url,
                                    std::optional<std::string> content_type, std::optional<std::string> api_url) {
  auto registering = lia::register_companion_image_cache(ic::program_services(app), std::move(api_url),
                                                         std::move(image_id), std::move(data_url),
                                                         std::move(content_type));
  co_return co_await std::move(registering);
}

}  // namespace

void register_image_commands(CommandTable& table) {
  table.add(async("store_local_image", &store_local_image, AppHandle{}, Json<std::string>{"apiUrl"},
                  Json<std::string>{"expectedAccountId"}, Json<std::string>{"imageId"}, Json<std::string>{"dataUrl"},
                  Json<std::optional<std::string>>{"contentType"}));
  table.add(async("read_local_image", &read_local_image, AppHandle{}, Json<std::string>{"apiUrl"},
                  Json<std::string>{"expectedAccountId"}, Json<std::string>{"imageId"}));
  table.add(async("register_companion_image_cache", &register_companion_image_cache, AppHandle{},
                  Json<std::string>{"imageId"}, Json<std::string>{"dataUrl"},
                  Json<std::optional<std::string>>{"contentType"}, Json<std::optional<std::string>>{"apiUrl"}));
}

}  // namespace app_lib::lib::commands
