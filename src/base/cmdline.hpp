#pragma once
#include <string>
#include <vector>

namespace base {

// The process's arguments as given to main (program path first), stored once at entry so
// modules that read the command line need no argv of their own.
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

}  // namespace base
