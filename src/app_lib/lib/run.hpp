#pragma once
// The application role: the launch instant, the generated context, the assembly of the shell
// (plugins, listeners, shared state, dispatcher, setup) and its event loop.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "shell/single_instance.hpp"

namespace shell {
class App;
struct Invoke;
}  // namespace shell

namespace app_lib::lib {

class Registrar;

// Runs the application role: builds the generated context and the shell, then runs the
// shell's loop on the calling (main) thread. Returns the process's exit code.
int run();

// The launch instant: milliseconds since 1970-01-01 UTC when the application role started
// (0 when the clock reads earlier). Fixed once per process.
std::uint64_t fix_launch_instant();
std::uint64_t launch_instant_ms();
// The launch instant that a clock reading gives.
std::uint64_t launch_instant_from(std::chrono::system_clock::time_point now);

// The plugins in registration order (the shell's names).
inline constexpr std::array<std::string_view, 9> kPluginOrder = {
    "single-instance", "korvel-webview-recovery", "shell",     "store",  "deep-link",
    "opener",          "clipboard-manager",       "autostart", "updater"};

struct AssemblyOptions {
  std::filesystem::path instance_folder;  // where the single-instance socket lives
  shell::Launch launch;                   // this launch's arguments and working folder
};

struct Assembly {
  // Another instance runs and took this launch: nothing else was registered; the launch ends.
  bool forwarded = false;
  // This process's place as the running instance; keep it while the loop runs.
  std::unique_ptr<shell::SingleInstance> instance;
};

// Registers, in order: the plugins (single instance first, handing later launches to
// `on_second_instance`), the file-drop listener, the shared state objects with the command
// dispatcher at its place, and the setup sequence.
Assembly assemble(Registrar& registrar, const AssemblyOptions& options);

// The program's command dispatcher: answers the commands it knows and reports the others as not
// handled, which the shell answers with "Command <name> not found".
bool invoke_handler(shell::Invoke call);

}  // namespace app_lib::lib
