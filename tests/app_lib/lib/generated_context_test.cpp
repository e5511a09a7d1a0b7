#include <gtest/gtest.h>
#include <sodium.h>

#include "app_lib/lib/access_catalogue.hpp"
#include "app_lib/lib/access_table.hpp"
#include "app_lib/lib/generated_context.hpp"
#include "shell/app.hpp"

namespace {

using nlohmann::json;

shell::Context build() {
  shell::AssetTable assets;
  assets.assets["/index-desktop.html"] = {1, 2, 3};
  assets.csp_hashes = {"'sha256-abc='"};
  auto ctx = app_lib::lib::generated_context(std::move(assets));
  EXPECT_TRUE(ctx) << ctx.error();
  return std::move(*ctx);
}

TEST(GeneratedContext, ConfigurationRecord) {
  auto ctx = build();
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Korvel");
  EXPECT_EQ(c.version, "0.7.24");
  EXPECT_TRUE(c.identifier.ends_with(".desktop"));
  EXPECT_EQ(c.dev_url.text, "http://localhost:3012/index-desktop.html");
  EXPECT_EQ(c.dev_url.port, 3012);
  EXPECT_EQ(c.frontend_dist, std::filesystem::path("../dist"));
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/windows/32x32.png", "icons/windows/128x128.png",
                                                      "icons/windows/256x256.png", "icons/windows/icon.ico"}));
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.csp);
  EXPECT_FALSE(c.dev_csp);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.asset_protocol.enable);
  EXPECT_FALSE(c.with_global_api);
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins["deep-link"], json::parse(R"({"desktop":{"schemes":["korvel-app"]}})"));
  EXPECT_EQ(c.plugins["updater"].size(), 1u);  // the key only: no endpoint, no install settings

  const auto& p = ctx.package;
  EXPECT_EQ(p.name, "Korvel");
  EXPECT_EQ(p.version, (shell::SemVer{0, 7, 24, "", ""}));
  EXPECT_EQ(p.authors, "Korvel");
  EXPECT_EQ(p.description, "Korvel desktop app");
  EXPECT_EQ(p.package_name, "korvel-desktop");

  EXPECT_EQ(ctx.assets.find("/index-desktop.html")->size(), 3u);
  EXPECT_EQ(ctx.assets.csp_hashes, (std::vector<std::string>{"'sha256-abc='"}));
  EXPECT_EQ(ctx.default_window_icon.width, 16u);
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 1024u);
}

TEST(GeneratedContext, UpdaterKeyIsAMinisignPublicKeyAndASetting) {
  auto ctx = build();
  std::string pubkey = ctx.config.plugins["updater"]["pubkey"];
  ASSERT_EQ(pubkey.size(), 152u);
  std::vector<unsigned char> file(pubkey.size());
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(file.data(), file.size(), pubkey.data(), pubkey.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::string text(file.begin(), file.begin() + len);
  ASSERT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  auto nl = text.find('\n');
  std::string key_line = text.substr(nl + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  EXPECT_EQ(key_line.size(), 56u);
  std::vector<unsigned char> raw(64);
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), key_line.data(), key_line.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');

  app_lib::lib::ContextSettings settings;
  settings.updater_pubkey = "other";
  auto other = app_lib::lib::generated_context({}, settings);
  EXPECT_EQ(other->config.plugins["updater"]["pubkey"], "other");
}

TEST(GeneratedContext, SameRecordOnEveryBuild) {
  auto a = build();
  auto b = build();
  EXPECT_EQ(a.config.plugins, b.config.plugins);
  EXPECT_EQ(a.access.allowed_commands.size(), b.access.allowed_commands.size());
  EXPECT_EQ(a.default_window_icon.rgba, b.default_window_icon.rgba);
  std::optional<std::expected<shell::Context, std::string>> slot;
  auto& filled = app_lib::lib::generated_context_into(slot, {});
  ASSERT_TRUE(filled && *filled);
  EXPECT_EQ((*filled)->package.version.to_string(), "0.7.24");
}

TEST(PermissionCatalogue, EighteenFacilitiesWithTheirCounts) {
  auto catalogue = app_lib::lib::permission_catalogue();
  struct Row {
    const char* key;
    std::size_t commands;
    std::size_t defaults;
  };
  const Row rows[] = {{"autostart", 3, 3},   {"clipboard-manager", 6, 0}, {"core", 0, 9},         {"core:app", 14, 7},
                      {"core:event", 4, 4},  {"core:image", 5, 5},        {"core:menu", 22, 22},  {"core:path", 8, 8},
                      {"core:resources", 1, 1}, {"core:tray", 11, 11},    {"core:webview", 18, 4}, {"core:window", 76, 26},
                      {"deep-link", 4, 1},   {"log", 1, 1},               {"opener", 3, 3},       {"shell", 5, 1},
                      {"store", 14, 14},     {"updater", 4, 4}};
  ASSERT_EQ(catalogue.size(), 18u);
  auto it = catalogue.begin();
  for (const auto& row : rows) {
    ASSERT_EQ(it->first, row.key);
    std::size_t allow = 0, deny = 0;
    for (const auto& [id, p] : it->second.permissions) {
      if (id.starts_with("allow-") && p.allow_commands.size() == 1) ++allow;
      if (id.starts_with("deny-") && p.deny_commands.size() == 1) ++deny;
    }
    EXPECT_EQ(allow, row.commands) << row.key;
    EXPECT_EQ(deny, row.commands) << row.key;
    EXPECT_EQ(it->second.default_set.identifier, "default");
    EXPECT_EQ(it->second.default_set.permissions.size(), row.defaults) << row.key;
    ++it;
  }
  EXPECT_EQ(app_lib::lib::allow_permission("start_resize_dragging"), "allow-start-resize-dragging");
  const auto& urls = catalogue["opener"].permissions["allow-default-urls"];
  EXPECT_TRUE(urls.allow_commands.empty());
  EXPECT_EQ(json(*urls.scope_allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(AccessTable, ResolvedShape) {
  auto ctx = build();
  const auto& t = ctx.access;
  EXPECT_FALSE(t.has_app_acl);
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_EQ(t.allowed_commands.size(), 119u);
  std::set<std::string> facilities;
  for (const auto& [key, entries] : t.allowed_commands) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    facilities.insert(key.substr(7, key.find('|') - 7));
    for (const auto& e : entries) {
      EXPECT_EQ(e.origin, shell::Origin::Local);
      EXPECT_TRUE(e.webviews.empty());
      if (key != "plugin:opener|open_url") {
        EXPECT_FALSE(e.scope_id) << key;
      }
    }
  }
  EXPECT_EQ(facilities.size(), 15u);
  EXPECT_FALSE(facilities.contains("log"));
  EXPECT_FALSE(facilities.contains("updater"));

  const auto& store = t.allowed_commands.at("plugin:store|get");
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0].windows, (std::vector<std::string>{"display-*", "main"}));

  const auto& open = t.allowed_commands.at("plugin:opener|open_url");
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].windows, (std::vector<std::string>{"display-*", "main"}));
  EXPECT_EQ(open[1].windows, (std::vector<std::string>{"pin-*"}));
  EXPECT_EQ(open[2].windows, (std::vector<std::string>{"setup"}));
  EXPECT_EQ(open[0].scope_id, 1u);
  EXPECT_EQ(open[1].scope_id, 2u);
  EXPECT_EQ(open[2].scope_id, 3u);
  EXPECT_EQ(t.command_scopes.at(1).allow.size(), 20u);  // the main list without host-named file URLs
  EXPECT_EQ(t.command_scopes.at(2).allow.size(), 3u);
  EXPECT_EQ(t.command_scopes.at(3).allow.size(), 12u);
  ASSERT_EQ(t.global_scopes.size(), 1u);
  EXPECT_EQ(t.global_scopes.at("opener").allow.size(), 4u);
}

TEST(AccessTable, UnknownPermissionFailsResolution) {
  auto r = app_lib::lib::resolve_access_table(app_lib::lib::permission_catalogue(),
                                              {{"g", {"main"}, {{"store:allow-nothing", {}, {}}}}});
  EXPECT_EQ(r.error(), "unknown permission `store:allow-nothing`");
}

TEST(GeneratedContext, ShellReportsNameAndVersion) {
  shell::App app(build());
  EXPECT_TRUE(app.window_labels().empty());  // the configuration opens no window
  shell::WindowOptions o;
  o.label = "main";
  app.create_window(o);
  EXPECT_EQ(app.invoke("main", "plugin:app|name", json::object()).get().value(), "Korvel");
  EXPECT_EQ(app.invoke("main", "plugin:app|version", json::object()).get().value(), "0.7.24");
}

}  // namespace
