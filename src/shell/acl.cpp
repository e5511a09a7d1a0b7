#include "shell/acl.hpp"

#include "shell/glob.hpp"

namespace shell {
namespace {

bool entry_matches(const ResolvedCommand& e, Origin origin, std::string_view window, std::string_view webview) {
  if (e.origin != origin) return false;
  for (const auto& p : e.windows)
    if (glob_match(p, window)) return true;
  for (const auto& p : e.webviews)
    if (glob_match(p, webview)) return true;
  return false;
}

std::optional<std::string_view> string_field(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::vector<const ResolvedCommand*> admitted_entries(const AccessTable& table, std::string_view key,
                                                     Origin origin, std::string_view window_label,
                                                     std::string_view webview_label) {
  std::vector<const ResolvedCommand*> out;
  if (auto d = table.denied_commands.find(key); d != table.denied_commands.end()) {
    for (const auto& e : d->second)
      if (entry_matches(e, origin, window_label, webview_label)) return out;
  }
  auto it = table.allowed_commands.find(key);
  if (it == table.allowed_commands.end()) return out;
  for (const auto& e : it->second)
    if (entry_matches(e, origin, window_label, webview_label)) out.push_back(&e);
  return out;
}

ScopeLists operation_scope(const AccessTable& table, const std::vector<const ResolvedCommand*>& entries,
                           std::string_view facility) {
  ScopeLists out;
  auto add = [&](const ScopeLists& s) {
    out.allow.insert(out.allow.end(), s.allow.begin(), s.allow.end());
    out.deny.insert(out.deny.end(), s.deny.begin(), s.deny.end());
  };
  for (const auto* e : entries) {
    if (!e->scope_id) continue;
    if (auto it = table.command_scopes.find(*e->scope_id); it != table.command_scopes.end()) add(it->second);
  }
  if (auto it = table.global_scopes.find(facility); it != table.global_scopes.end()) add(it->second);
  return out;
}

bool url_admitted(const ScopeLists& scope, std::string_view url, const std::optional<std::string>& with) {
  for (const auto& d : scope.deny) {
    auto p = string_field(d, "url");
    if (p && glob_match(*p, url)) return false;
  }
  for (const auto& a : scope.allow) {
    auto p = string_field(a, "url");
    if (!p || !glob_match(*p, url)) continue;
    auto app = string_field(a, "app");
    if (!with) {
      if (!app) return true;
    } else if (app && *app == *with) {
      return true;
    }
  }
  return false;
}

std::string url_refusal(std::string_view url, const std::optional<std::string>& with) {
  std::string out = "Not allowed to open url " + std::string(url);
  if (with) out += " with " + *with;
  return out;
}

}  // namespace shell
