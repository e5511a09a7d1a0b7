#pragma once
// Decisions of the command-access table and the URL-opening scopes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell {

// "Command <key> not allowed by ACL"
std::string acl_refusal(std::string_view key);

// The table entries that admit `key` for a page of `origin` in the window `window_label`
// (webview label `webview_label`). Empty: the call is refused. A matching denied entry refuses
// the call whatever the allowed entries say.
std::vector<const ResolvedCommand*> admitted_entries(const AccessTable& table, std::string_view key,
                                                     Origin origin, std::string_view window_label,
                                                     std::string_view webview_label);

// The scope an admitted operation receives: the command scopes of its entries, in entry order,
// followed by the global scope of its facility.
ScopeLists operation_scope(const AccessTable& table, const std::vector<const ResolvedCommand*>& entries,
                           std::string_view facility);

// URL opening: U is admitted when an allow entry's `url` pattern matches it and the entry
// admits the program W (an entry without "app" admits only requests without W), and no deny
// entry matches likewise.
bool url_admitted(const ScopeLists& scope, std::string_view url, const std::optional<std::string>& with);

// "Not allowed to open url <U>" [+ " with <W>"]
std::string url_refusal(std::string_view url, const std::optional<std::string>& with);

}  // namespace shell
