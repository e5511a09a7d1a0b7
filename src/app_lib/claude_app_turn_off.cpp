#include "app_lib/claude_app_turn_off.hpp"

#include "base/fs/atomic_write.hpp"

namespace app_lib::claude_app_turn_off {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  return base::fs::write_file_atomically(path, bytes);
}

}  // namespace app_lib::claude_app_turn_off
