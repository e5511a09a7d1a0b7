#pragma once

namespace app_lib::lib {

// Runs the application role: builds the generated context and the shell, then runs the
// shell's loop on the calling (main) thread. Returns the process's exit code.
int run();

}  // namespace app_lib::lib
