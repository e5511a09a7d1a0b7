#pragma once
// The window grants and their resolution against the permission catalogue into the
// command-access table the shell consults.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace app_lib::lib {

// One permission a grant names: "core:default", "core:window:allow-close", "store:default", ...,
// optionally with a scope of its own (the URL lists of the opener).
struct PermissionRef {
  std::string identifier;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct Grant {
  std::string identifier;
  std::vector<std::string> windows;  // window-label patterns
  std::vector<PermissionRef> permissions;
};

// The main grant ("main", "display-*"), the pin grant ("pin-*") and the setup grant ("setup"),
// in this order; all for the program's own pages only.
std::vector<Grant> window_grants();

// Resolves the grants: one entry per grant for each command key it admits (in grant order),
// a command scope per scoped permission reference (numbered from 1 in grant order), and the
// facility-wide scopes of permissions that allow no command.
std::expected<shell::AccessTable, std::string> resolve_access_table(const shell::PermissionCatalogue& catalogue,
                                                                    const std::vector<Grant>& grants);

}  // namespace app_lib::lib
