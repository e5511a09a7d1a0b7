#pragma once

namespace app_lib::lib {

// Chooses the launch's role and runs it; returns the process's exit code.
int main(int argc, char** argv);

}  // namespace app_lib::lib
