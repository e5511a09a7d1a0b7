#pragma once
// The shell's own facilities and the plugins it carries, reached by pages as
// "plugin:<name>|<operation>" once the access table admits the call.
#include <vector>

#include "shell/app.hpp"

namespace shell {

// The version the shell reports as its own.
inline constexpr const char* kShellVersion = "1.0.0";

// "app", "event", "window", "opener", "deep-link" and "shell" (the program runner).
std::vector<Plugin> builtin_plugins();

}  // namespace shell
