#pragma once
#include <cstdint>

namespace shell {
class App;
struct RunEvent;
}  // namespace shell

namespace app_lib::lib {

// Runs the application role: builds the generated context and the shell, then runs the
// shell's loop on the calling (main) thread. Returns the process's exit code.
int run();

// The launch instant: milliseconds since 1970-01-01 UTC when the application role started
// (0 when the clock reads earlier). Fixed once per process.
std::uint64_t fix_launch_instant();
std::uint64_t launch_instant_ms();

// The run-event handler of the shell's loop.
void on_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace app_lib::lib
