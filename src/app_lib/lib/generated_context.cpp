#include "app_lib/lib/generated_context.hpp"

#include <cmath>

#include "app_lib/lib/access_catalogue.hpp"
#include "app_lib/lib/access_table.hpp"

namespace app_lib::lib {

shell::Icon default_window_icon() {
  // A filled disc in the product colour on a transparent ground, with a soft edge.
  constexpr std::uint32_t kSide = 16;
  shell::Icon icon{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4, 0)};
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x) {
      double dx = x + 0.5 - kSide / 2.0, dy = y + 0.5 - kSide / 2.0;
      double coverage = std::clamp(7.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      std::uint8_t* px = &icon.rgba[(y * kSide + x) * 4];
      px[0] = 0x4F;
      px[1] = 0x46;
      px[2] = 0xE5;
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  return icon;
}

std::expected<shell::Context, std::string> generated_context(shell::AssetTable assets,
                                                             const ContextSettings& settings) {
  shell::Context ctx;
  shell::Config& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  auto dev_url = shell::parse_url("http://localhost:3012/index-desktop.html");
  if (!dev_url) return std::unexpected(dev_url.error());
  c.dev_url = std::move(*dev_url);
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/windows/32x32.png", "icons/windows/128x128.png", "icons/windows/256x256.png",
                    "icons/windows/icon.ico"};
  c.windows = {};
  c.csp = std::nullopt;
  c.dev_csp = std::nullopt;
  c.freeze_prototype = false;
  c.asset_protocol = {false, {}};
  c.with_global_api = false;
  c.plugins = nlohmann::json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
  c.plugins["updater"] = {{"pubkey", settings.updater_pubkey}};

  auto version = shell::parse_semver(kVersion);
  if (!version) return std::unexpected(version.error());
  ctx.package = {c.product_name, std::move(*version), "Korvel", "Korvel desktop app", "korvel-desktop"};

  ctx.catalogue = permission_catalogue();
  auto table = resolve_access_table(ctx.catalogue, window_grants());
  if (!table) return std::unexpected(table.error());
  ctx.access = std::move(*table);
  ctx.default_window_icon = default_window_icon();
  ctx.assets = std::move(assets);
  return ctx;
}

std::optional<std::expected<shell::Context, std::string>>& generated_context_into(
    std::optional<std::expected<shell::Context, std::string>>& slot, shell::AssetTable assets) {
  slot.emplace(generated_context(std::move(assets)));
  return slot;
}

}  // namespace app_lib::lib
