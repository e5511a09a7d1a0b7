#include "base/cmdline.hpp"

namespace base {
namespace {
std::vector<std::string>& storage() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_process_args(int argc, char** argv) {
  std::vector<std::string> args;
  if (argv != nullptr) {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  }
  storage() = std::move(args);
}

const std::vector<std::string>& process_args() { return storage(); }

}  // namespace base
