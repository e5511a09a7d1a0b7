#pragma once
// Bringing a desktop window back from the task bar: by the user (shown, unminimised and focused)
// or by Korvel itself (unminimised without taking the focus from what the user is doing).
#include <expected>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "shell/app.hpp"

namespace app_lib::window_restore {

enum class WindowOpener { User, Korvel };
constexpr auto json_choices(const WindowOpener*) { return base::json::choices("user", "korvel"); }

// Body of "restore_desktop_window": the caller must be an overlay window ("main" or
// "display-<n>"); the window restored is the caller's own.
std::expected<void, std::string> restore_desktop_window(shell::App& app, std::string_view caller, WindowOpener opener);

}  // namespace app_lib::window_restore
