#include "app_lib/companion_core/cli_runner/storage_key.hpp"

namespace app_lib::companion_core::cli_runner {

bool valid_runtime_storage_key(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() < 'a' || text.front() > 'z') return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace app_lib::companion_core::cli_runner
