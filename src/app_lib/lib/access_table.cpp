#include "app_lib/lib/access_table.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "app_lib/lib/url_scope.hpp"

namespace app_lib::lib {
namespace {

std::vector<nlohmann::json> url_entries(const std::vector<std::string>& patterns) {
  std::vector<nlohmann::json> out;
  for (const auto& p : patterns) out.push_back(nlohmann::json{{"url", p}});
  return out;
}

PermissionRef ref(std::string id) { return {std::move(id), std::nullopt, std::nullopt}; }

struct Resolved {
  std::string facility;  // catalogue key
  const shell::Permission* permission;
};

// Expands a permission or set identifier ("core:window:allow-close", "store:default",
// "core:default") into the permissions it names.
std::expected<void, std::string> expand(const shell::PermissionCatalogue& catalogue, const std::string& identifier,
                                        std::vector<Resolved>& out, int depth = 0) {
  if (depth > 8) return std::unexpected(fmt::format("permission set `{}` nests too deeply", identifier));
  auto colon = identifier.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("permission `{}` names no facility", identifier));
  std::string facility = identifier.substr(0, colon);
  std::string name = identifier.substr(colon + 1);
  auto m = catalogue.find(facility);
  if (m == catalogue.end()) return std::unexpected(fmt::format("unknown facility `{}` in `{}`", facility, identifier));
  if (name == m->second.default_set.identifier) {
    for (const auto& member : m->second.default_set.permissions) {
      // Members of a default set are the facility's own permissions or, qualified, other sets.
      std::string qualified = member.find(':') == std::string::npos ? facility + ":" + member : member;
      if (auto r = expand(catalogue, qualified, out, depth + 1); !r) return r;
    }
    return {};
  }
  auto p = m->second.permissions.find(name);
  if (p == m->second.permissions.end()) return std::unexpected(fmt::format("unknown permission `{}`", identifier));
  out.push_back({facility, &p->second});
  return {};
}

std::string plugin_name(const std::string& facility) {
  return facility.starts_with("core:") ? facility.substr(5) : facility;
}

std::string command_key(const std::string& facility, const std::string& command) {
  return "plugin:" + plugin_name(facility) + "|" + command;
}

}  // namespace

std::vector<Grant> window_grants() {
  auto scoped_open_url = [](const std::vector<std::string>& patterns) {
    return PermissionRef{"opener:allow-open-url", url_entries(patterns), std::vector<nlohmann::json>{}};
  };
  Grant main{"korvel-desktop-main",
             {"main", "display-*"},
             {ref("core:default"), ref("core:window:allow-start-dragging"), ref("core:window:allow-close"),
              ref("core:window:allow-set-focus"), ref("core:window:allow-minimize"),
              ref("core:window:allow-toggle-maximize"), ref("autostart:default"), ref("deep-link:default"),
              ref("clipboard-manager:allow-read-image"), ref("clipboard-manager:allow-read-text"),
              ref("clipboard-manager:allow-write-text"), scoped_open_url(main_url_patterns()),
              ref("opener:allow-reveal-item-in-dir"), ref("opener:allow-default-urls"), ref("shell:allow-execute"),
              ref("store:default")}};
  Grant pin{"korvel-desktop-pin",
            {"pin-*"},
            {ref("core:default"), ref("core:window:allow-start-dragging"),
             ref("core:window:allow-start-resize-dragging"), ref("clipboard-manager:allow-read-image"),
             ref("clipboard-manager:allow-read-text"), ref("clipboard-manager:allow-write-text"),
             scoped_open_url(pin_url_patterns()), ref("opener:allow-default-urls")}};
  Grant setup{"korvel-desktop-setup",
              {"setup"},
              {ref("core:default"), ref("core:window:allow-start-dragging"), ref("core:window:allow-close"),
               ref("core:window:allow-set-focus"), ref("core:window:allow-show"), ref("autostart:default"),
               ref("deep-link:default"), scoped_open_url(setup_url_patterns()), ref("opener:allow-default-urls")}};
  return {std::move(main), std::move(pin), std::move(setup)};
}

std::expected<shell::AccessTable, std::string> resolve_access_table(const shell::PermissionCatalogue& catalogue,
                                                                    const std::vector<Grant>& grants) {
  shell::AccessTable table;
  table.has_app_acl = false;
  std::uint32_t next_scope = 1;
  std::set<std::pair<std::string, std::string>> global_done;

  for (const auto& grant : grants) {
    std::vector<std::string> windows = grant.windows;
    std::sort(windows.begin(), windows.end());
    // Keys this grant admits or refuses, with the scope of each admitted key.
    std::map<std::string, std::optional<std::uint32_t>> allowed;
    std::set<std::string> denied;

    for (const auto& r : grant.permissions) {
      std::vector<Resolved> permissions;
      if (auto e = expand(catalogue, r.identifier, permissions); !e) return std::unexpected(e.error());
      std::optional<std::uint32_t> scope;
      if (r.scope_allow || r.scope_deny) {
        scope = next_scope++;
        table.command_scopes[*scope] = {r.scope_allow.value_or(std::vector<nlohmann::json>{}),
                                        r.scope_deny.value_or(std::vector<nlohmann::json>{})};
      }
      for (const auto& [facility, p] : permissions) {
        for (const auto& c : p->allow_commands) {
          auto& slot = allowed[command_key(facility, c)];
          if (scope) slot = scope;
        }
        for (const auto& c : p->deny_commands) denied.insert(command_key(facility, c));
        // A scope without commands applies to every call of the facility.
        bool has_scope = p->scope_allow || p->scope_deny;
        if (has_scope && p->allow_commands.empty() && p->deny_commands.empty() &&
            global_done.insert({facility, p->identifier}).second) {
          auto& g = table.global_scopes[plugin_name(facility)];
          if (p->scope_allow) g.allow.insert(g.allow.end(), p->scope_allow->begin(), p->scope_allow->end());
          if (p->scope_deny) g.deny.insert(g.deny.end(), p->scope_deny->begin(), p->scope_deny->end());
        }
      }
    }
    for (const auto& [key, scope] : allowed)
      table.allowed_commands[key].push_back({shell::Origin::Local, windows, {}, scope});
    for (const auto& key : denied) table.denied_commands[key].push_back({shell::Origin::Local, windows, {}, std::nullopt});
  }
  return table;
}

}  // namespace app_lib::lib
